/* libflashecu: the ECU flashing agent library. It registers one update-agent type per configured ECU
 * with the update-agent library and serves its routines: version reads over UDS or J1939 now, and the
 * install routine. The host program calls uds_updateagent_init at start and uds_updateagent_deinit at
 * exit; the update-agent library's calls (updateagent.h) are resolved from the host, which links it. */
#ifndef FLASHAGENT_FLASHECU_H
#define FLASHAGENT_FLASHECU_H

#include "ecu_config.h"
#include "updateagent.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct uds_agent_handle uds_agent_handle;

/* Reads the ECU configuration file, registers every ECU and starts the interface monitor: the
 * handle, or NULL (everything started so far is released). ua_cfg must live as long as the library. */
FLASHECU_API uds_agent_handle *uds_updateagent_init(const char *config_path, ua_config *ua_cfg);
/* Waits for routines in flight, stops the monitor and the timer, frees every ECU record. 0. */
FLASHECU_API int uds_updateagent_deinit(uds_agent_handle *handle);
FLASHECU_API ua_routine_table *get_uds_updateagent_routine(void);
/* The routine table every ECU type shares. */
FLASHECU_API extern ua_routine_table ecu_routines;

/* Routine slot 0: [0] ECU name, [1] package name; sets [2] to the version read. 0 or -1. */
FLASHECU_API int get_ecu_version(void *request);
/* Routine slot 3: installs the package [3] (a zip archive) of version [2] on the ECU [0]; [1] is the
 * package name. 2 an install of this ECU runs, 3 installed or already at that version, 4 failed (the
 * reason is the package's custom message). */
FLASHECU_API int uds_ua_install(void *request);
/* Routine slot 4: clears the custom message of the package [1]. */
FLASHECU_API int uds_ua_clear_custom_message(void *request);
/* Routine slot 10: DM-client presence (ua_presence). 0, or -1 for NULL. */
FLASHECU_API int uds_ua_nodeagent_presence(void *record);

/* Opens the ECU's connection and, the first time, its NM port. Used before a version read or an install. */
FLASHECU_API void connect_ecu(ecu_config *ecu, diag_timer_ctx *timer);
/* Drains stale input from the ECU's connection (100 ms per wait). 0. */
FLASHECU_API int flush_buffer(ecu_config *ecu);

#ifdef __cplusplus
}
#endif

#endif
