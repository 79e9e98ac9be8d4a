// Arbitrary meter replies to a calibration run started at one of its steps, on a virtual clock that
// moves by hand: the steps decode what the meters answer (identity, records, values, relay states,
// module and radio reports) and act on it. The input names the step and the two meters, then gives
// the replies in the order the commands go out: <length byte> <reply>; where it runs out the meters
// fall silent and the run ends by its time-outs.
#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "async/step_runner.h"
#include "async/virtual_clock.h"
#include "calibration/calib_params.h"
#include "calibration/calib_sequence.h"
#include "calibration/calib_step.h"
#include "logging/trace.h"
#include "meter/device_calib.h"

namespace {

// The steps a run may start at once the meters are found and prepared.
constexpr calib_step kSteps[] = {
    calib_step::start,       calib_step::check_reference, calib_step::initial_calibration,
    calib_step::measure,     calib_step::analyse,         calib_step::relay_test,
    calib_step::radio_check, calib_step::finish,          calib_step::module_test};
// Hardware codes of the families, and an unknown one.
constexpr int kCodes[] = {0x10, 0x11, 0x13, 0x19, 0x31, 0x32, 0x33, 0x34, 0x36, 0x39, 0x77};
// How far the clock may move and how many times, so that a run that waits for the operator ends too.
constexpr qint64 kBudgetMs = 600000;
constexpr int kMoves = 4000;

// The replies of the input, one per command of either meter, in order.
struct replies {
    const uint8_t* data;
    size_t size;
    size_t pos = 0;
    bool next(QByteArray* out) {
        if (pos >= size) {
            return false;
        }
        const size_t n = data[pos++];
        const size_t take = n < size - pos ? n : size - pos;
        *out = QByteArray(reinterpret_cast<const char*>(data + pos), static_cast<int>(take));
        pos += take;
        return true;
    }
};

// A meter found and prepared: identity, role and software, as the search leaves it.
void found(device_calib* dev, uint32_t modem, int code, int rev, bool reference, int software) {
    identity who = dev->id();
    who.modem = modem;
    who.hw_code = code;
    who.hw_rev = rev;
    who.sw_version = QStringLiteral("0.0.%1.%2").arg(software / 100).arg(software % 100);
    dev->set_id(who);
    dev->identity_pending = false;
    dev->is_ready = true;
    dev->is_reference = reference;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    debug_level = 0;
    static QCoreApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) {
        return 0;
    }
    const calib_step first = kSteps[data[0] % (sizeof kSteps / sizeof kSteps[0])];
    const int code = kCodes[data[1] % (sizeof kCodes / sizeof kCodes[0])];
    const int rev = (data[2] & 0x0F) << 4;
    const bool with_reference = (data[2] & 0x80) != 0;
    const int software = (data[3] & 1) ? 607 : 511;
    replies input{data + 4, size - 4};

    virtual_clock clock;
    clock.set_manual(true);
    {
        auto seq = std::make_unique<calib_sequence>(nullptr);
        calib_params p;
        p.probe_interval_ms = 200;
        p.mode_read_ms = 100;
        p.command_ms = 300;
        p.relay_ms = 300;
        p.meter_retry_pause_ms = 50;
        seq->set_params(p);
        seq->runner()->set_clock(&clock);
        found(seq->device_1(), 1000002, code, rev, false, software);
        if (with_reference) {
            found(seq->device_2(), 1000001, data[1] & 1 ? 0x31 : 0x10, 0x40, true, 607);
        }
        QObject replies_on_way;
        for (device_calib* dev : {seq->device_1(), seq->device_2()}) {
            QObject::connect(dev, &device_calib::signal_vudodiv5_to_device, &replies_on_way,
                             [&input, &clock, &replies_on_way, dev](QByteArray) {
                                 QByteArray reply;
                                 if (!input.next(&reply) || reply.isEmpty()) {
                                     return;
                                 }
                                 clock_timer* t = clock.make_timer(&replies_on_way);
                                 QObject::connect(t, &clock_timer::signal_due, &replies_on_way,
                                                  [t, dev, reply] {
                                                      t->deleteLater();
                                                      dev->slot_vudodiv5_from_device(reply);
                                                  });
                                 t->start(10);
                             });
        }
        seq->go_to(int(first));
        for (int move = 0; move < kMoves && clock.now_ms() < kBudgetMs; ++move) {
            for (int i = 0; i < 4; ++i) {
                QCoreApplication::processEvents();
            }
            const qint64 due = clock.next_due_ms();
            if (due < 0) {
                break;
            }
            clock.advance(due - clock.now_ms());
        }
        // The stop destroys the run wherever it waits, as the operator's stop does.
        seq.reset();
    }
    QCoreApplication::processEvents();
    // What went with deleteLater() on the way goes now, not at the end of the whole run.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return 0;
}
