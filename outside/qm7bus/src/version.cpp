/*
 * Returns a static literal joined with the build's version text, which callers must not free.
 */
#include "qm7bus.h"

#include "build_version.h"

extern "C" const char *qm7bus_version(void) { return "qm7bus-standin " BUILD_VERSION_TEXT; }
