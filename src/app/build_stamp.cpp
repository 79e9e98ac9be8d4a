/*
 * Returns the stamp constant that the generated header supplies.
 */
#include "app/build_stamp.h"

#include "generated/build_stamp.h"

uint32_t build_stamp() {
    return TARVEL_BUILD_STAMP;
}
