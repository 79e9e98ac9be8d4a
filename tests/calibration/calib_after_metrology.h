#pragma once

#include <QCheckBox>

#include "calib_station.h"
#include "sequence_drive.h"

namespace station_test {

// Settings a prepared meter already holds, so that the search writes nothing to it.
inline const char kPreparedSettings[] =
    R"("settings": {"ED4060030A04": "1107", "EF17": "018150C3E803", "EF12": "FD04"})";

// The pair of the calibration tests: a single-phase reference and the meter under calibration 1000002,
// whose own keys (hardware, software, stations, faults, module ...) come in `muc_keys`.
inline QByteArray pair_with(const QByteArray& muc_keys) {
    return QByteArray(R"([{"name": "etalon", "reference": true, "hardware": "0x10", "modem": 1000001, )") +
           kPreparedSettings + R"(},
           {"name": "muc", "modem": 1000002, )" +
           kPreparedSettings + (muc_keys.isEmpty() ? QByteArray() : ", " + muc_keys) + "}]";
}

// Every wait a small part of the station's own.
inline calib_params short_test_params() {
    calib_params p;
    p.probe_interval_ms = 200;
    p.mode_read_ms = 200;
    p.command_ms = 300;
    p.relay_ms = 300;
    p.meter_retry_pause_ms = 50;
    p.relay_pause_ms = 200;
    p.current_settle_ms = 300;
    p.module_poll_pause_ms = 50;
    return p;
}

// A station whose search has found and prepared the pair; the tests enter the sequence after the
// metrology (step 7) from here.
struct metrology_done {
    calib_station st;
    device_calib* muc = nullptr;
    int view_before = 0;
    int muc_commands_before = 0;
    int muc_server_lines_before = 0;
    // What the station sent to the meter under calibration since start(), as upper-case hexadecimal
    // (commands sent without a wait included, also when the ports close right after them).
    QByteArrayList sent;
    int sent_before = 0;

    bool start(const QByteArray& muc_keys, const QVariantMap& extra = {},
               const calib_params& params = short_test_params()) {
        if (!st.start(pair_with(muc_keys), QStringLiteral(TARVEL_CALIB_SEEDS "/calib.json"), extra, params)) {
            return false;
        }
        // The steps of the start and the metrology would follow at once: the tests enter after them.
        st.hold_at(2);
        st.link->click_pushButton();
        if (!wait_until([this] { return st.requested_steps.contains(2); }, 30000)) {
            qWarning() << "the pair was not prepared:" << st.view_lines();
            return false;
        }
        muc = st.seq->get_other();
        if (!muc || muc->id().modem != 1000002) {
            return false;
        }
        QObject::connect(muc, &device_calib::signal_vudodiv5_to_device, muc,
                         [this](const QByteArray& m) { sent << m.toHex().toUpper(); });
        return true;
    }

    // Switches the connection panel's module settings on and hands them to the sequence, as the panel
    // does at a connect (the run is under way already).
    void module_on() {
        st.link->findChild<QCheckBox*>(QStringLiteral("checkBox_module"))->setChecked(true);
        operator_choices chosen;
        chosen.module = st.link->get_module();
        st.seq->set_choices(chosen);
    }

    // Writes the connection panel's module settings into the meter, as the initial calibration does. The
    // held run has ended: the meter object writes them outside any run.
    bool apply_module() {
        muc->set_scope(nullptr);
        return run_to_end(st.seq->set_module(muc, st.link->get_module()));
    }

    // Marks where the steps under test begin and runs step 7 (the rest follows on the event loop).
    void enter(int step = 7) {
        mark();
        st.seq->go_to(step);
    }
    void mark() {
        if (!wait_until([this] { return st.outbox->pending() == 0; }, 15000)) {
            qWarning() << "lines of the search not delivered";
        }
        view_before = st.view_lines().size();
        muc_commands_before = st.commands_of(QStringLiteral("muc")).size();
        sent_before = sent.size();
        muc_server_lines_before = st.server->store().calib_logs(1000002).size();
    }

    QByteArrayList sent_since() const { return sent.mid(sent_before); }
    QStringList view_since() const { return st.view_lines().mid(view_before); }
    QByteArrayList muc_commands_since() const {
        return st.commands_of(QStringLiteral("muc")).mid(muc_commands_before);
    }
    // The texts shown for the meter under calibration since enter().
    QStringList muc_view_since() const {
        QStringList out;
        const QString prefix = QStringLiteral("1000002 ");
        for (const QString& l : view_since()) {
            if (l.startsWith(prefix)) {
                out << l.mid(prefix.size());
            }
        }
        return out;
    }
    // The plain texts the server got for the meter under calibration since enter(), once delivered.
    QStringList muc_server_since() const {
        if (!wait_until([this] { return st.outbox->pending() == 0; }, 15000)) {
            qWarning() << "lines not delivered:" << st.outbox->pending();
        }
        QStringList out;
        const QJsonArray all = st.server->store().calib_logs(1000002);
        for (int i = muc_server_lines_before; i < all.size(); ++i) {
            out << all[i].toObject().value(QStringLiteral("log")).toString();
        }
        return out;
    }
};

}  // namespace station_test
