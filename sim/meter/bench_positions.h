#pragma once

#include <QString>

struct bench_config;

// A bench of several positions from a bench of one: the first meter that is not a reference meter is
// the pattern of every position, so one bench file serves a bench of any size.
class bench_positions {
public:
    static constexpr int kMaxPositions = 8;

    // Replaces the meters under calibration with `count` copies of the first one. Position 1 is that
    // meter as it stands; position k (2 and up) is named "<name>-k", has the modem number + k - 1 and
    // its link "<link>-k" (none when the pattern has none), and the noise seed + k - 1. The reference
    // meters stay first, in their order. False with a reason when the bench has no meter under
    // calibration, the count is out of 1..kMaxPositions, or a made name, modem or link is taken.
    static bool expand(bench_config* config, int count, QString* error);
};
