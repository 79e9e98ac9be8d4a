#pragma once

#include <QByteArray>
#include <QVector>

// The calibration record of a virtual meter ("EF09" and 17-byte channel entries: channel, then the
// coefficients i, v, w, var as 32-bit little-endian numbers) and what it does to the readings.
//
// A coefficient whose factory value is a gain (0x10000 to 0x7FFFFFFF) scales its reading by
// stored / factory value, and a correction multiplies the stored value. Other factory values
// (phase and offset words of the newer firmware) are kept as written; their reading is scaled by
// a trim inside the meter, which a correction multiplies and a record write resets to 1.
class calib_table {
public:
    enum coefficient { coef_i = 0, coef_v = 1, coef_w = 2, coef_var = 3 };

    calib_table() = default;
    // The factory record is also the first stored record.
    explicit calib_table(const QByteArray& factory_record);

    // "EF09" and the stored entries in the order they were written.
    QByteArray record() const;

    // Stores a record (the bytes of an "EF09" write). False, and nothing changes, unless it is
    // "EF09" followed by one or more whole entries.
    bool write(const QByteArray& record);

    // Factor between the meter's reading and a perfect sensor's; 0 when the channel is not stored.
    double scale(int channel, coefficient c) const;

    // Multiplies the calibration of one coefficient by ratio (a correction, or the deviation of a
    // meter from the factory). False when the channel is not stored or the ratio is not positive.
    bool apply_ratio(int channel, coefficient c, double ratio);

    // The stored coefficient, 0 when the channel is not stored.
    quint32 coefficient_value(int channel, coefficient c) const;

private:
    struct entry {
        quint8 channel = 0;
        quint32 k[4] = {0, 0, 0, 0};
        double trim[4] = {1.0, 1.0, 1.0, 1.0};
    };

    static bool parse(const QByteArray& record, QVector<entry>* out);
    static const entry* find(const QVector<entry>& entries, int channel);
    quint32 factory_value(int channel, coefficient c) const;

    QVector<entry> entries_;
    QVector<entry> factory_;
};
