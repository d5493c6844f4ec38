/* libagentcore: the update-agent library that hosts the flashing agent and the ROM agent. It joins the
 * message bus as an update agent for every registered type and calls that type's routines when the
 * DM client asks for a version, an install or a confirmation.
 *
 * How to run it: fill a ua_config (it must live as long as the process), ua_init, ua_register the
 * handlers (from then on the routines may be called), and at the end ua_unregister and ua_stop.
 *
 * Threads: the library keeps one thread per registered type plus one; one of them at a time runs the
 * bus client. Version reads (slot 0), set version (slot 1) and DM-client presence (slot 10) of one type
 * run on these threads one at a time and in arrival order; those of different types run in parallel,
 * and never hold up the bus. Every install (slot 3) runs on a command thread of its own; at most
 * AGENTCORE_COMMAND_THREADS (environment, default 32) run at once. ua_stop joins every thread; it must
 * not be called from a routine.
 *
 * Ownership: texts in ua_request are the library's and valid during the routine's call; slot 0 sets
 * [2] to a text of its own (or NULL for none), which the library copies as soon as the routine returns.
 * ua_handler arrays and the routine tables stay the caller's and must live until ua_unregister.
 * Every other call copies what it is given and may be called from any thread, routines included. */
#ifndef AGENTCORE_UPDATEAGENT_H
#define AGENTCORE_UPDATEAGENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UA_API __attribute__((visibility("default")))

/* The host's configuration: 15 words, filled by the host program, living as long as the process. */
typedef struct ua_config {
    const char *broker_url;          /* 0 */
    const char *cert_dir;            /* 1 */
    const char *cache_dir;           /* 2 */
    const char *backup_dir;          /* 3 */
    intptr_t delta_enabled;          /* 4 */
    void *delta_capability;          /* 5: null, or a record of five words, word 0 the option's text */
    intptr_t log_level;              /* 6 */
    intptr_t rw_buffer_kb;           /* 7 */
    intptr_t flag8;                  /* 8: meaning belongs to the library */
    intptr_t word9;
    intptr_t word10;
    intptr_t fake_rollback_version;  /* 11 */
    intptr_t word12;
    intptr_t request_retry_count;    /* 13 */
    intptr_t flag14;                 /* 14: meaning belongs to the library */
} ua_config;

/* What the library passes to routine slots 0, 3 and 4. */
typedef struct ua_request {
    const char *type;          /* [0] */
    const char *package_name;  /* [1] */
    char *version;             /* [2] slot 3: version to install; slot 0: set to the version read */
    const char *package_path;  /* [3] */
    void *unused;              /* [4] */
    intptr_t rollback;         /* [5] non-zero: rollback */
} ua_request;

/* DM-client presence record given to routine slot 10: word 1 is 1 while connected. */
typedef struct ua_presence {
    intptr_t word0;
    intptr_t connected;
} ua_presence;

typedef int (*ua_routine)(void *arg);

/* 15 routine slots; a null slot is not provided.
 *  0 get version (reads [0], [1], sets [2]; 0 or -1)    1 set version
 *  2 returns 2                                            3 install (2 running, 3 installed, 4 failed)
 *  4 clear the custom message of [1]                      6 returns 1
 *  7, 14 romflasher only (1 and 0)                        8, 11, 12 romflasher only (do nothing)
 *  10 DM-client presence (ua_presence; returns 0) */
typedef struct ua_routine_table {
    ua_routine slot[15];
} ua_routine_table;

typedef struct ua_handler {
    const char *type;                    /* the ECU's name, not a copy */
    ua_routine_table *(*get_routines)(void);
    void *reserved;                      /* null */
} ua_handler;

/* 0 when started; anything else is a failure and the host ends. */
UA_API int ua_init(ua_config *config);
/* From the return on, the library may call the routines. Result not used. */
UA_API int ua_register(ua_handler *handlers, int count);
/* libflashecu only, once, right after ua_register: install also on the same version. */
UA_API int ua_call_install_on_same_version(void);
UA_API int ua_clear_custom_message(const char *package_name);
/* The failure text of the current install or version read: 0 accepted; other results are logged. */
UA_API int ua_set_custom_message(const char *package_name, const char *text);
/* percent 0 to 100, sent whenever it changes; name is the ECU or the package name. */
UA_API int ua_send_install_progress(const char *name, const char *target_version, int reserved, int percent);
/* After every successful version read: (package name, 1, 1). */
UA_API int ua_config_rollback_with_empty_backup(const char *package_name, int a, int b);
UA_API const char *ua_get_updateagent_version(void);
UA_API const char *ua_get_qm7bus_version(void);
UA_API int ua_unregister(ua_handler *handlers, int count);
UA_API int ua_stop(void);

#ifdef __cplusplus
}
#endif

#endif
