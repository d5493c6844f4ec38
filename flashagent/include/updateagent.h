/* Contract of the outside update-agent library that hosts the flashing agent: the records and the
 * calls that flashagent, romflasher and libflashecu make. The library itself lives outside the system;
 * this header states what the system relies on. */
#ifndef FLASHAGENT_UPDATEAGENT_H
#define FLASHAGENT_UPDATEAGENT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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
int ua_init(ua_config *config);
/* From the return on, the library may call the routines. Result not used. */
int ua_register(ua_handler *handlers, int count);
/* libflashecu only, once, right after ua_register: install also on the same version. */
int ua_call_install_on_same_version(void);
int ua_clear_custom_message(const char *package_name);
/* The failure text of the current install or version read: 0 accepted; other results are logged. */
int ua_set_custom_message(const char *package_name, const char *text);
/* percent 0 to 100, sent whenever it changes; name is the ECU or the package name. */
int ua_send_install_progress(const char *name, const char *target_version, int reserved, int percent);
/* After every successful version read: (package name, 1, 1). */
int ua_config_rollback_with_empty_backup(const char *package_name, int a, int b);
const char *ua_get_updateagent_version(void);
const char *ua_get_qm7bus_version(void);
int ua_unregister(ua_handler *handlers, int count);
int ua_stop(void);

#ifdef __cplusplus
}
#endif

#endif
