#pragma once

#include <cstdint>

// The build time of this program in seconds since 1970-01-01 UTC, fixed when the build is configured.
uint32_t build_stamp();
