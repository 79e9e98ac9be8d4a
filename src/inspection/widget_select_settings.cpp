/*
 * Fills the preset box and passes on each change of the current item. The change slot is where
 * everything meets: it runs for the operator's choice and for select_name alike, emits the name
 * with its items, then stores the name if a config file is set.
 */
#include "inspection/widget_select_settings.h"

#include <QJsonDocument>

#include "config/station_config_file.h"
#include "logging/trace.h"
#include "ui_widget_select_settings.h"

widget_select_settings::widget_select_settings(station_config_file* config_, QWidget* parent)
    : QWidget(parent), ui(new Ui_widget_select_settings) {
    ui->setupUi(this);
    ui->comboBox->addItem(QString(), QVariantList());
    // Only now: the first item's change during construction stores nothing.
    config = config_;
}

widget_select_settings::~widget_select_settings() {
    delete ui;
}

// QVariantMap iterates in key order, which gives the sorted list. Items are appended, so a second
// call with the same presets lists them twice.
void widget_select_settings::add_settings(QVariantMap presets) {
    TRACE_EXC << "add_settings" << QJsonDocument::fromVariant(presets).toJson(QJsonDocument::Compact);
    for (auto it = presets.cbegin(); it != presets.cend(); ++it) {
        ui->comboBox->addItem(it.key(), it.value().toList());
    }
}

void widget_select_settings::select_name(QString name) {
    // An unknown name gives -1, and the slot then passes on an empty name and an empty list.
    ui->comboBox->setCurrentIndex(ui->comboBox->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive));
}

void widget_select_settings::on_comboBox_currentIndexChanged(int index) {
    const QString name = index < 0 ? QString() : ui->comboBox->itemText(index);
    const QVariantList items = index < 0 ? QVariantList() : ui->comboBox->itemData(index).toList();
    emit signal_select_settings(name, items);
    // The file's owner writes only when the name differs and never over a file it cannot read.
    if (config && config->config().set_settings != name) {
        config->store_set_settings(name);
    }
}
