/* romflasher: a minimal update agent on libagentcore. It registers one type (default "/ECU/ROM"),
 * remembers the version that the DM client confirms for each package, reports it back, and accepts
 * every install without doing anything. */
#ifndef ROMFLASHER_H
#define ROMFLASHER_H

#include "updateagent.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The whole program: options, start, wait for SIGINT, stop. Returns the exit status. */
int romflasher_main(int argc, char **argv);

/* The routine table romflasher registers (static storage). */
ua_routine_table *romflasher_routines(void);

#ifdef __cplusplus
}
#endif

#endif
