#pragma once

#include <QByteArray>
#include <QObject>
#include <QVariant>
#include <QVariantMap>

// Carries VUDODIV5 messages through a DLMS association: each message becomes the value of a
// Set-Request on the tunnel object, and the meter's answer comes back as data of the Set-Response.
// Also drives the association: the link's UA brings the AARQ, the AARE brings "EF06".
// The VUDODIV5 slot and signal match the meter object's signal and slot.
class pdu_worker : public QObject {
    Q_OBJECT

public:
    explicit pdu_worker(QObject* parent = nullptr);

    // The association request sent on the link's UA.
    static QVariantMap association_request();

signals:
    void signal_PDU_to_device(QVariant vpdu);
    void signal_vudodiv5_from_device(QByteArray arr);

public slots:
    void slot_PDU_from_device(QVariant vpdu);
    void slot_vudodiv5_to_device(QByteArray arr);
};
