// The generic-plugin entry that puts the probe into the station (QT_QPA_GENERIC_PLUGINS=tarvel_loop_gap).
#include <QGenericPlugin>

#include "loop_gap_probe.h"

class loop_gap_plugin : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "loop_gap_plugin.json")

public:
    QObject* create(const QString& key, const QString&) override {
        return key == QLatin1String("tarvel_loop_gap") ? new loop_gap_probe : nullptr;
    }
};

#include "loop_gap_plugin.moc"
