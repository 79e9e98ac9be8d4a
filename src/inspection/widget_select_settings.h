#pragma once

#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QWidget>

class station_config_file;
class Ui_widget_select_settings;

// The settings selector: a combo box of the server's presets (an empty first item, then the presets
// by name). Every change of choice goes to the inspection panel and is kept in the station settings
// file.
class widget_select_settings : public QWidget {
    Q_OBJECT

public:
    // config may be null (the choice is then not stored); it must outlive the selector.
    explicit widget_select_settings(station_config_file* config, QWidget* parent = nullptr);
    ~widget_select_settings() override;

    // One item per preset, in ascending name order; the current item does not change.
    void add_settings(QVariantMap presets);
    // The item of exactly this name becomes current; none (index -1) when there is no such item.
    void select_name(QString name);

signals:
    void signal_select_settings(QString name, QVariantList lsettings);

private slots:
    void on_comboBox_currentIndexChanged(int index);

private:
    station_config_file* config = nullptr;
    Ui_widget_select_settings* ui = nullptr;
};
