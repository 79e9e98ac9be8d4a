/*
 * Acts as an electricity meter: command bytes and a time go in, reply bytes come out. handle()
 * ignores commands while the meter is silent, lets execute() branch on the first two bytes and
 * passes the result through the dialect. Measurements run from the load through sensor error,
 * calibration and noise to packed integers, and corrections change that calibration, so later
 * readings show them. Radio downlinks enter execute() directly and so share relay, registers and
 * calibration with the serial side. No clock is kept here: callers pass now_ms, and all calls must
 * use the same time base.
 */
#include "sim/meter/virtual_meter.h"

#include <QVariantMap>
#include <cmath>
#include <cstring>

#include "logging/trace.h"
#include "meter/DLMS_obis_pack.h"

namespace {

struct obis_of {
    quint8 c;
    quint8 e;
};

// OBIS value groups C and E (A = 1, B = 0, D = 7, F = 255) of each quantity.
const obis_of kObis[kQuantityCount] = {
    {32, 0},  {52, 0},  {72, 0},  // UA UB UC
    {31, 1},  {51, 1},  {71, 1},  // IA IB IC
    {91, 0},  {14, 0},            // IN F
    {81, 10}, {81, 21},           // A21 A32
    {21, 0},  {41, 0},  {61, 0},  // PA PB PC
    {23, 0},  {43, 0},  {63, 0},  // QA QB QC
};

// Compared with the address part alone, so their lengths must match what ed_command() cuts off:
// six bytes for ED40, four for EDE0.
const QByteArray kRelay = QByteArray::fromHex("ED4060030A03");
const QByteArray kTelesignal0 = QByteArray::fromHex("EDE03802");
const QByteArray kTelesignal1 = QByteArray::fromHex("EDE03902");
constexpr quint8 kRelayClosed = 0x01;
constexpr quint8 kRelayOpen = 0x02;
constexpr quint8 kTagUnsigned = 0x11;
constexpr quint8 kTagDoubleLongUnsigned = 0x06;
constexpr int kRadioRecordSize = 52;
constexpr int kMaxRadioPayload = 200;
// Same scale as software_number(): a low byte of 0x5B gives 5 * 100 + 11 = 511.
constexpr int kSoftwareNeedsUnlock = 511;  // 5.11

void put_be32(QByteArray* b, quint32 v) {
    for (int i = 3; i >= 0; --i) {
        b->append(char((v >> (8 * i)) & 0xFF));
    }
}

// Overwrites in place, lowest byte first, so the buffer must already reach at + size; 0x1234 with
// size 2 is stored as 34 12.
void put_le(QByteArray* b, int at, quint32 v, int size) {
    for (int i = 0; i < size; ++i) {
        (*b)[at + i] = char((v >> (8 * i)) & 0xFF);
    }
}

// Plain char may be signed: 0xEF would then be -17 and match no case label. Callers check the size
// first.
quint8 byte_at(const QByteArray& b, int i) {
    return quint8(b[i]);
}

// Returned by value, so a made-up family needs no storage elsewhere. An unknown code 0x13 would
// get one phase and, being odd, a second current channel; an unknown 0x31 would get three phases.
bench_family family_for(int code) {
    if (const bench_family* f = bench_family::find(code)) {
        return *f;
    }
    // A code outside the known families still answers, shaped by its phase count.
    bench_family f;
    f.code = code;
    f.phases = code >= 0x30 ? 3 : 1;
    f.second_current = f.phases == 1 && (code & 1) != 0;
    f.name = "unknown";
    return f;
}

// Splits a quantity into calibration channel and coefficient kind. The subtractions rely on A, B
// and C being neighbours in the enum: PB gives channel 1. Neutral current is channel 3. Frequency
// and angles have no calibration, so they give false and leave the outputs untouched.
bool phase_of(meter_quantity q, int* phase, calib_table::coefficient* c) {
    switch (q) {
        case meter_quantity::UA:
        case meter_quantity::UB:
        case meter_quantity::UC:
            *phase = int(q) - int(meter_quantity::UA);
            *c = calib_table::coef_v;
            return true;
        case meter_quantity::IA:
        case meter_quantity::IB:
        case meter_quantity::IC:
            *phase = int(q) - int(meter_quantity::IA);
            *c = calib_table::coef_i;
            return true;
        case meter_quantity::IN:
            *phase = 3;
            *c = calib_table::coef_i;
            return true;
        case meter_quantity::PA:
        case meter_quantity::PB:
        case meter_quantity::PC:
            *phase = int(q) - int(meter_quantity::PA);
            *c = calib_table::coef_w;
            return true;
        case meter_quantity::QA:
        case meter_quantity::QB:
        case meter_quantity::QC:
            *phase = int(q) - int(meter_quantity::QA);
            *c = calib_table::coef_var;
            return true;
        default:
            return false;
    }
}

}  // namespace

// Starting state is layered: the family's nominal record, then a record from the options, then the
// gains on top of either. The load stays a pointer and is read at each measurement, so it must
// outlive the meter, and changes to it show in the next reading.
virtual_meter::virtual_meter(const meter_options& options, const bench_load* load)
    : options_(options),
      family_(family_for(options.hardware)),
      load_(load),
      calib_(family_.nominal_record(options.revision_code())),
      module_(options.module),
      rng_(options.seed),
      relay_closed_(options.relay_closed) {
    if (!options_.calib_record.isEmpty()) {
        calib_.write(options_.calib_record);
    }
    for (int i = 0; i < kQuantityCount; ++i) {
        int channel = 0;
        calib_table::coefficient c = calib_table::coef_i;
        // Gains for quantities this family does not report, or that have no calibration, are
        // passed over.
        if (options_.gains[i] != 1.0 && calibration_of(meter_quantity(i), &channel, &c)) {
            calib_.apply_ratio(channel, c, options_.gains[i]);
        }
    }
    // Factory settings, unlike the ones the stations want, so that their writes show.
    registers_.insert(QByteArray::fromHex("ED4060030A04"), QByteArray::fromHex("1100"));
    registers_.insert(QByteArray::fromHex("EDE01402"), QByteArray::fromHex("1207E6"));
    registers_.insert(QByteArray::fromHex("EF17"), QByteArray::fromHex("000000000000"));
    registers_.insert(QByteArray::fromHex("EF12"), QByteArray::fromHex("0000"));
    registers_.insert(QByteArray::fromHex("EF48"), QByteArray::fromHex("00000000"));
    registers_.insert(QByteArray::fromHex("EF49"), QByteArray::fromHex("00"));
    // Runs after the factory values, because insert() replaces the value of a key already present.
    for (auto it = options_.registers.cbegin(); it != options_.registers.cend(); ++it) {
        registers_.insert(it.key(), it.value());
    }
    telesignal_[0] = options_.telesignal[0];
    telesignal_[1] = options_.telesignal[1];
}

// The end of a restart is exclusive: a reboot at 10000 with restart_ms 4000 is silent up to 13999
// and answers at 14000.
bool virtual_meter::silent(qint64 now_ms) const {
    return dead_ || now_ms < up_at_ms_;
}

// The no_current fault wins over everything; current_relay_open lets current through even while
// the relay reports open.
bool virtual_meter::passes_current() const {
    if (options_.faults.has(meter_fault::no_current)) {
        return false;
    }
    return relay_closed_ || options_.faults.has(meter_fault::current_relay_open);
}

bool virtual_meter::current_flows() const {
    return passes_current() && circuit_closed_;
}

// The default software byte 0x67 counts as 607, so such a meter starts locked. correction() asks
// this before it applies a ratio, and reboot() locks the meter again.
bool virtual_meter::locked() const {
    return options_.software_number() >= kSoftwareNeedsUnlock && !unlocked_;
}

int virtual_meter::module_state(qint64 now_ms) const {
    return module_.state(now_ms, options_.faults.has(meter_fault::module_stuck));
}

QByteArray virtual_meter::handle(const QByteArray& command, qint64 now_ms) {
    if (options_.faults.has(meter_fault::no_answer) || silent(now_ms)) {
        return {};
    }
    const QByteArray reply = dialect().reply(command, execute(command, now_ms));
    // An empty result does not count, so unsolicited_frame() goes by replies really given.
    if (!reply.isEmpty()) {
        ++replies_;
    }
    return reply;
}

QByteArray virtual_meter::execute(const QByteArray& command, qint64 now_ms) {
    // The second byte selects the command, so anything shorter cannot be dispatched.
    if (command.size() < 2) {
        return {};
    }
    switch (byte_at(command, 0)) {
        case 0xEF:
            return ef_command(command, now_ms);
        case 0xED:
            return ed_command(command);
        default:
            return {};
    }
}

// For many of these commands the two bytes alone read and anything after them writes; the reply is
// built after the write and shows the resulting state. A wrong length for a fixed-size command
// gives an empty reply.
QByteArray virtual_meter::ef_command(const QByteArray& cmd, qint64 now_ms) {
    const int n = cmd.size();
    switch (byte_at(cmd, 1)) {
        case 0x06:
            return n == 2 ? identity_reply() : QByteArray();
        case 0x09:
            // Writes are taken whole or not at all; the reply is the record the meter now holds.
            if (n > 2 && !calib_.write(cmd)) {
                TRACE_EXC << "meter" << options_.name << "refused a calibration record of" << n << "bytes";
            }
            return calib_.record();
        case 0x0A:
            if (n != 3) {
                return {};
            }
            // Other arguments get the seven header bytes without values, and the frame index does
            // not advance for them.
            if (byte_at(cmd, 2) == 0x07) {
                return measurement_reply(now_ms);
            } else {
                QByteArray empty;
                empty.append(char(0x40)).append(char(frame_index_)).append(char(0));
                put_be32(&empty, quint32(now_ms / 1000));
                return empty;
            }
        case 0x0F:
            return archive_pointer(cmd, now_ms);
        case 0x10:
            // The two bytes after the archive number form one value, high byte first: 01 02 is
            // 258.
            return n == 5 ? archive_.records_reply(byte_at(cmd, 2),
                                                   quint16((byte_at(cmd, 3) << 8) | byte_at(cmd, 4)))
                          : QByteArray();
        case 0x1F:
            return correction(cmd);
        case 0x41:
            if (n > 2) {
                // A downlink can be longer than a reply frame may be; the register holds what fits.
                radio_payload_ = cmd.mid(2, kMaxRadioPayload);
            }
            // A bare EF41 skips the store above and reads back the payload kept from earlier.
            return cmd.left(2) + radio_payload_;
        case 0x46:
            // Tested before the write, so settings sent to a silent module are lost as well as
            // unanswered.
            if (options_.faults.has(meter_fault::module_silent)) {
                return {};
            }
            if (n > 2) {
                module_.write_settings(cmd.mid(2), now_ms);
            }
            return module_.type_reply();
        case 0x47:
            if (options_.faults.has(meter_fault::module_silent)) {
                return {};
            }
            return n == 2 ? module_.state_reply(now_ms, options_.faults.has(meter_fault::module_stuck))
                          : QByteArray();
        case 0x4A:
            return n == 2 ? radio_status(now_ms) : QByteArray();
        case 0x82:
            return reboot(cmd, now_ms);
        case 0x85:
            if (n == 4 && cmd.mid(2) == options_.unlock_key) {
                unlocked_ = true;
            }
            // Reports the state, not the verdict on this key: once unlocked, a wrong key still
            // gets 1.
            return cmd.left(2) + char(unlocked_ ? 1 : 0);
        default:
            // Any other second byte names a register: EF17 alone reads it, EF17 with more bytes
            // writes it.
            return setting_register(cmd.left(2), cmd.mid(2));
    }
}

// The second byte fixes where the address ends and the value begins: EDE014021207E6 splits into
// address EDE01402 and value 1207E6. Other spaces and truncated addresses get an empty reply.
QByteArray virtual_meter::ed_command(const QByteArray& cmd) {
    const quint8 space = byte_at(cmd, 1);
    const int address_size = space == 0x40 ? 6 : (space == 0xE0 ? 4 : 0);
    if (address_size == 0 || cmd.size() < address_size) {
        return {};
    }
    const QByteArray address = cmd.left(address_size);
    const QByteArray value = cmd.mid(address_size);
    if (address == kRelay) {
        // A write needs the tag and one known state byte. Anything else, including a write to a
        // stuck relay, falls through to the reply below, which gives the state actually held.
        if (value.size() == 2 && byte_at(value, 0) == kTagUnsigned &&
            !options_.faults.has(meter_fault::relay_stuck)) {
            if (byte_at(value, 1) == kRelayClosed) {
                relay_closed_ = true;
            } else if (byte_at(value, 1) == kRelayOpen) {
                relay_closed_ = false;
            }
        }
        QByteArray out = address;
        out.append(char(kTagUnsigned)).append(char(relay_closed_ ? kRelayClosed : kRelayOpen));
        return out;
    }
    // Read-only over this path: a value sent along is ignored. trigger_event() changes the first
    // word.
    if (address == kTelesignal0 || address == kTelesignal1) {
        QByteArray out = address;
        out.append(char(kTagDoubleLongUnsigned));
        put_be32(&out, telesignal_[address == kTelesignal0 ? 0 : 1]);
        return out;
    }
    QByteArray out = setting_register(address, value);
    if (out.size() == address_size) {
        out.append('\0');  // null-data for a register never written
    }
    return out;
}

QByteArray virtual_meter::setting_register(const QByteArray& address, const QByteArray& value) {
    if (!value.isEmpty()) {
        if (options_.faults.has(meter_fault::wrong_setting_reply)) {
            TRACE_EXC << "meter" << options_.name << "drops the setting" << address.toHex().toUpper();
        } else {
            registers_.insert(address, value);
        }
    }
    // Echoes what is stored, not what was sent, so under the wrong_setting_reply fault the sender
    // sees the old value. A register never written adds nothing after its address.
    return address + registers_.value(address);
}

meter_dialect virtual_meter::dialect() const {
    return options_.dialect.with(options_.faults);
}

QByteArray virtual_meter::unsolicited_frame() const {
    const meter_dialect d = dialect();
    // With unsolicited_every at 3 this yields a frame after replies 3, 6 and 9. Zero is tested
    // separately because 0 % n is 0 and would yield one before the first reply.
    if (replies_ == 0 || replies_ % d.unsolicited_every != 0) {
        return {};
    }
    return d.unsolicited_identity ? identity_reply() : d.unsolicited;
}

// Ten bytes: EE 00, hardware, revision, two software bytes and the modem number, high byte first.
QByteArray virtual_meter::identity_reply() const {
    QByteArray out;
    out.append(char(0xEE)).append(char(0x00));
    out.append(char(options_.hardware & 0xFF)).append(char(options_.revision_code() & 0xFF));
    out.append(char(options_.software_hi)).append(char(options_.software_lo));
    put_be32(&out, options_.modem);
    return out;
}

// Decides which values appear in the measurement reply and which can be calibrated. A single-phase
// meter has one voltage, so UB stays out even with a second current channel.
bool virtual_meter::reports(meter_quantity q) const {
    if (family_.phases == 3) {
        return true;
    }
    switch (q) {
        case meter_quantity::UA:
        case meter_quantity::IA:
        case meter_quantity::F:
        case meter_quantity::PA:
        case meter_quantity::QA:
            return true;
        case meter_quantity::IB:
        case meter_quantity::PB:
        case meter_quantity::QB:
            return family_.second_current;
        default:
            return false;
    }
}

bool virtual_meter::calibration_of(meter_quantity q, int* channel, calib_table::coefficient* c) const {
    if (!reports(q)) {
        return false;
    }
    // A single-phase meter's phase-B values are those of its second current channel.
    return phase_of(q, channel, c);
}

// Works backwards from an OBIS C code: the remainder modulo 20 gives the kind, the twenties give
// the channel. C = 52 has remainder 12, a voltage, and (52 - 12 - 20) / 20 = channel 1; C = 91 has
// remainder 11, a current, on channel 3, the neutral.
bool virtual_meter::calibration_of_code(int obis_c, int* channel, calib_table::coefficient* c) const {
    if (obis_c < 21 || obis_c > 92) {
        return false;
    }
    const int r = obis_c % 20;
    switch (r) {
        case 12:
            *c = calib_table::coef_v;
            break;
        case 11:
            *c = calib_table::coef_i;
            break;
        case 1:
            *c = calib_table::coef_w;
            break;
        case 3:
            *c = calib_table::coef_var;
            break;
        case 2:
            // The power correction of the self-calibration is active power, of the others reactive.
            *c = family_.self_calibrated ? calib_table::coef_w : calib_table::coef_var;
            break;
        default:
            return false;
    }
    *channel = (obis_c - r - 20) / 20;
    return *channel >= 0 && *channel <= 3;
}

// What the load delivers, before any meter error. When no current flows, currents and powers are
// zero while voltages, frequency and angles remain.
double virtual_meter::true_value(meter_quantity q) const {
    const bool flows = current_flows();
    // A single-phase meter sees phase A on both of its channels.
    const bool three = family_.phases == 3;
    auto phase = [three](int index) { return three ? index : 0; };
    switch (q) {
        case meter_quantity::UA:
        case meter_quantity::UB:
        case meter_quantity::UC:
            return load_->phases[phase(int(q) - int(meter_quantity::UA))].voltage;
        case meter_quantity::IA:
        case meter_quantity::IB:
        case meter_quantity::IC:
            return flows ? load_->phases[phase(int(q) - int(meter_quantity::IA))].current : 0.0;
        case meter_quantity::IN:
            return flows ? load_->neutral_current() : 0.0;
        case meter_quantity::F:
            return load_->frequency;
        case meter_quantity::A21:
            return load_->angle21;
        case meter_quantity::A32:
            return load_->angle32;
        case meter_quantity::PA:
        case meter_quantity::PB:
        case meter_quantity::PC:
            return flows ? load_->active_power(phase(int(q) - int(meter_quantity::PA))) : 0.0;
        case meter_quantity::QA:
        case meter_quantity::QB:
        case meter_quantity::QC:
            return flows ? load_->reactive_power(phase(int(q) - int(meter_quantity::QA))) : 0.0;
    }
    return 0.0;
}

// Sensor error, calibration and noise multiply in turn: 230 V with an error of 0.01 and a scale of
// 1 reads 232.3 before noise. A zero value therefore stays zero. A quantity the family lacks gives
// -1.
double virtual_meter::reading(meter_quantity q) {
    if (!reports(q)) {
        return -1.0;
    }
    double value = true_value(q) * (1.0 + options_.errors[int(q)]);
    int channel = 0;
    calib_table::coefficient c = calib_table::coef_i;
    if (calibration_of(q, &channel, &c)) {
        value *= calib_.scale(channel, c);
    }
    if (load_->noise > 0.0 && q != meter_quantity::A21 && q != meter_quantity::A32) {
        // The noise setting is a relative standard deviation: 0.001 spreads readings by about 0.1
        // percent. Each draw advances rng_, so the number and order of readings affect later
        // values.
        std::normal_distribution<double> gauss(0.0, load_->noise);
        value *= 1.0 + gauss(rng_);
    }
    return value;
}

QByteArray virtual_meter::measurement_reply(qint64 now_ms) {
    QByteArray out;
    out.append(char(0x40)).append(char(frame_index_)).append(char(0));
    put_be32(&out, quint32(now_ms / 1000));
    // Advanced after use, so this reply carries the old index; 255 is followed by 0.
    frame_index_ = quint8(frame_index_ + 1);
    for (int i = 0; i < kQuantityCount; ++i) {
        const meter_quantity q = meter_quantity(i);
        // Left out entirely rather than sent as a placeholder, so the reply's length depends on
        // the family and each value is identified by its code.
        if (!reports(q)) {
            continue;
        }
        OBIS_obj code;
        code.A = 1;
        code.B = 0;
        code.C = kObis[i].c;
        code.D = 7;
        code.E = kObis[i].e;
        code.F = 255;
        uint8_t packed[6];
        const int size = ElectroAdd_OBIS(packed, &code);
        out.append(reinterpret_cast<const char*>(packed), size);
        // Signed values: volts, amperes and hertz in thousandths, angles in thousandths of a
        // degree, powers in whole watts and vars.
        const bool milli = code.C % 20 > 4 || code.C == 81;
        // The test on C works because powers leave remainder 1 or 3, while voltages, currents and
        // frequency leave 11, 12 or 14; angles leave 1 and need the explicit 81. So 230.1 V goes
        // out as 230100 and 1500.4 W as 1500.
        const double scaled = std::round(reading(q) * (milli ? 1000.0 : 1.0));
        // Converting a double outside the range of qint32 is undefined, so it is limited first.
        // Negative values go out in two's complement: -1 is FF FF FF FF.
        const double clamped =
            scaled > 2147483647.0 ? 2147483647.0 : (scaled < -2147483648.0 ? -2147483648.0 : scaled);
        put_be32(&out, quint32(qint32(clamped)));
    }
    return out;
}

// Multiplies one calibration coefficient by a ratio from the station. The reply adds a status to
// the command bytes: 0 applied, 1 locked, 2 for a malformed code or a refused ratio. The format is
// checked first, so a malformed command gets 2 even on a locked meter.
QByteArray virtual_meter::correction(const QByteArray& cmd) {
    QByteArray reply = cmd.left(2);
    // The code takes whatever lies between the two command bytes and the four ratio bytes: a
    // ten-byte command leaves four for it.
    const int code_size = cmd.size() - 2 - 4;
    OBIS_obj code;
    const int taken = code_size > 0 ? ElectroGet_OBIS(reinterpret_cast<const uint8_t*>(cmd.constData()) + 2,
                                                      code_size, &code)
                                    : 0;
    // taken is tested first, so the fields of code are not read when nothing was parsed. A code
    // that ends before the ratio starts is rejected too.
    if (taken == 0 || taken != code_size || code.A != 1 || code.B != 0 || code.D != 7 || code.E != 0) {
        return reply + char(2);
    }
    const int at = 2 + code_size;
    // The ratio is a 32-bit float sent lowest byte first: 00 00 80 3F gives 0x3F800000, which is
    // 1.0.
    const quint32 bits = quint32(byte_at(cmd, at)) | (quint32(byte_at(cmd, at + 1)) << 8) |
                         (quint32(byte_at(cmd, at + 2)) << 16) | (quint32(byte_at(cmd, at + 3)) << 24);
    float ratio = 0.0f;
    // Copies the bit pattern; a cast would convert the integer's value instead.
    std::memcpy(&ratio, &bits, sizeof ratio);
    if (locked()) {
        TRACE_EXC << "meter" << options_.name << "is locked, correction ignored";
        return reply + char(1);
    }
    int channel = 0;
    calib_table::coefficient c = calib_table::coef_i;
    if (!calibration_of_code(code.C, &channel, &c) || !calib_.apply_ratio(channel, c, double(ratio))) {
        return reply + char(2);
    }
    TRACE_DBG << "meter" << options_.name << "correction C" << code.C << "ratio" << ratio;
    return reply + char(0);
}

QByteArray virtual_meter::archive_pointer(const QByteArray& cmd, qint64 now_ms) {
    if (cmd.size() != 3) {
        return {};
    }
    const quint8 archive = byte_at(cmd, 2);
    if (archive == event_archive::kArchive) {
        // Counted before the comparison, so a step numbered 1 fires on the first read, and its
        // event is in the archive before pointer_reply() runs. A reboot resets the count, and the
        // steps can fire again.
        ++archive_polls_;
        for (const auto& step : options_.events_on_poll) {
            if (step.first == archive_polls_) {
                trigger_event(step.second, now_ms);
            }
        }
    }
    return archive_.pointer_reply(archive);
}

// Fills a zeroed record at fixed offsets, low byte first; offsets not written stay zero. The
// signal figures come from the first station alone, or from the defaults when none is listed.
QByteArray virtual_meter::radio_status(qint64 now_ms) const {
    QByteArray record(kRadioRecordSize, '\0');
    const radio_station first = options_.stations.isEmpty() ? radio_station() : options_.stations.first();
    put_le(&record, 0, options_.modem, 4);
    put_le(&record, 4, quint32(now_ms / 60000), 4);  // uplinks: one a minute
    put_le(&record, 8, downlinks_, 4);
    put_le(&record, 12, last_downlink_station_, 4);
    // Keeps the low two bytes of the signed value: -70 is stored as BA FF.
    put_le(&record, 16, quint32(qint32(std::lround(first.aver_dl_rssi))), 2);
    put_le(&record, 18, quint32(first.aver_dl_nsnr), 2);
    put_le(&record, 40, last_downlink_s_, 4);
    put_le(&record, 44, quint32(now_ms / 1000), 4);
    QByteArray out("\xEF\x4A", 2);
    out.append(char(kRadioRecordSize));
    return out + record;
}

// Needs exactly the command and the two key bytes. An accepted reboot returns nothing, while a
// refused one answers with 0. Registers, calibration, relay state and archive are left as they
// were; unlocking, frame index and poll count start over.
QByteArray virtual_meter::reboot(const QByteArray& cmd, qint64 now_ms) {
    if (cmd.size() != 4 || cmd.mid(2) != options_.reboot_key) {
        return cmd.left(2) + char(0);  // refused; nothing happens
    }
    TRACE_EXC << "meter" << options_.name << "restarts for" << options_.restart_ms << "ms";
    up_at_ms_ = now_ms + options_.restart_ms;
    dead_ = options_.faults.has(meter_fault::silent_after_reboot);
    unlocked_ = false;
    frame_index_ = 1;
    archive_polls_ = 0;
    // The module is given the end of the meter's restart, not the present time, so up_at_ms_ must
    // be set first.
    module_.restart(up_at_ms_);
    return {};
}

bool virtual_meter::deliver_downlink(const QByteArray& payload, quint32 station_id, qint64 now_ms) {
    if (options_.faults.has(meter_fault::no_downlink)) {
        TRACE_EXC << "meter" << options_.name << "missed a downlink";
        return false;
    }
    last_downlink_s_ = quint32(now_ms / 1000);
    last_downlink_station_ = station_id;
    ++downlinks_;
    // The reply is dropped and not counted in replies_, as a downlink has no serial answer. True
    // therefore means the payload arrived, not that the command was accepted.
    execute(payload, now_ms);
    return true;
}

QVariantList virtual_meter::base_station_records(qint64 now_ms) const {
    QVariantList out;
    if (options_.faults.has(meter_fault::no_uplink)) {
        return out;
    }
    const QVector<radio_station> stations =
        options_.stations.isEmpty() ? QVector<radio_station>{radio_station()} : options_.stations;
    // Stands in for stations with bs_id 0. The downlink count decides, so the configured station
    // holds until a first downlink has come in.
    const quint32 default_station = downlinks_ > 0 ? last_downlink_station_ : options_.station_id;
    for (const radio_station& s : stations) {
        QVariantMap m;
        m.insert(QStringLiteral("bs_id"), qlonglong(s.bs_id != 0 ? s.bs_id : default_station));
        // Whole seconds: at now_ms 100000 with an age of 30 the value is 70.
        m.insert(QStringLiteral("last_hb_ts"), qlonglong(now_ms / 1000 - s.age_s));
        m.insert(QStringLiteral("f_offset"), s.f_offset);
        m.insert(QStringLiteral("aver_snr"), s.aver_snr);
        m.insert(QStringLiteral("aver_dl_nsnr"), s.aver_dl_nsnr);
        m.insert(QStringLiteral("aver_rssi"), s.aver_rssi);
        m.insert(QStringLiteral("aver_dl_rssi"), s.aver_dl_rssi);
        out.append(m);
    }
    return out;
}

// Archives each event and mirrors a few in the first telesignal word. Codes 3 and 4 set bits 1 and
// 2, and the same codes with 0x80 added clear them; codes 1 and 2 set and clear bit 4. From 0, the
// codes 3, 1 and 0x83 give 1, 5 and 4. Other codes leave the word alone.
void virtual_meter::trigger_event(quint8 code, qint64 now_ms) {
    archive_.add(code, quint32(now_ms / 1000));
    const quint32 bit = (code & 0x7F) == 3 ? 1u : ((code & 0x7F) == 4 ? 2u : 0u);
    if (bit != 0) {
        telesignal_[0] = (code & 0x80) ? (telesignal_[0] & ~bit) : (telesignal_[0] | bit);
    } else if (code == 1) {
        telesignal_[0] |= 4u;
    } else if (code == 2) {
        telesignal_[0] &= ~4u;
    }
    TRACE_EXC << "meter" << options_.name << "event" << code;
}
