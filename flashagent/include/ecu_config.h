/* The flashing agent's ECU configuration: one ecu_config record per configured ECU, read from the
 * ECU configuration XML file, with the run-time fields that the agent frame and the install set. */
#ifndef FLASHAGENT_ECU_CONFIG_H
#define FLASHAGENT_ECU_CONFIG_H

#include <pthread.h>
#include <stdint.h>

#include "can_transport.h"
#include "diag_timer.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum agent_state {
    UPDATE_PRE_INSTALL = 0,
    UPDATE_IN_PROGRESS = 1,
    UPDATE_COMPLETED = 2,
    UPDATE_FAILED = 3,
    UPDATE_POSTPONED = 4,
    UPDATE_ABORTED = 5,
    UPDATE_ROLLBACK = 6,
    UPDATE_NONE = 7,
} agent_state;

/* Version methods. */
#define VERSION_METHOD_NONE 0
#define VERSION_METHOD_UDS 1
#define VERSION_METHOD_J1939 2

#define J1939_MAX_POSITIONS 8
#define NM_FRAME_BYTES 8

/* One UDS request of a version read: a service identifier followed by two-byte DIDs. */
typedef struct version_request {
    uint8_t *req;
    uint8_t len;
    struct version_request *next;
} version_request;

typedef struct j1939_version {
    uint32_t can_id;
    uint8_t byte_no[J1939_MAX_POSITIONS];
    uint8_t count;
} j1939_version;

/* Network-management settings; the frame always holds at least NM_FRAME_BYTES bytes. */
typedef struct nm_settings {
    int sock;          /* the NM port's raw CAN socket, -1 while closed */
    uint8_t *frame;
    uint32_t can_id;
    uint64_t period;   /* seconds */
    diag_timer timer;  /* fd -1 while closed */
} nm_settings;

typedef struct ecu_config {
    int32_t protocol;
    int conn;
    char name[32];
    char sec_lib_path[2048];
    char version[128];
    char target_version[128];
    char *extract_path;
    char *atomic_name;
    uint8_t version_length;
    uint32_t total_bytes;
    uint32_t bytes_sent;
    uint8_t data_format;
    uint8_t sec_lib_flag;
    can_comm_config can;
    void *seq_parser;
    int32_t version_method;
    void *version_source;  /* version_request list (method 1) or j1939_version (method 2) */
    agent_state state;
    nm_settings *nm;
    uint8_t established;
    uint8_t link_up;
    const char *cache_dir;
    char extraction_dir[2048];
    uint32_t rollback_wait;
    uint8_t retry_count;
    uint8_t check_version;
    uint8_t check_version_wait;
    uint32_t pre_req_id;
    uint32_t pre_resp_id;
    uint32_t post_req_id;
    uint32_t post_resp_id;
    pthread_mutex_t lock;
    struct ecu_config *next;
    /* The install state changes under state_lock; state_cond is signalled on every change. Made by
     * the agent's start (state_sync 1), destroyed with the record. */
    pthread_mutex_t state_lock;
    pthread_cond_t state_cond;
    uint8_t state_sync;
} ecu_config;

/* Reads the file and appends one record per ECU entry to *list: 0, or -1. Records appended before a
 * failure stay in the list; the caller releases it with free_config_parser either way. */
FLASHECU_API int ParsingXMLFile(const char *path, ecu_config **list);
/* text with every $NAME replaced by its environment value: a new text (caller frees) or NULL. */
FLASHECU_API char *expand_values_if_any(const char *text);
FLASHECU_API void print_parsed_config(const ecu_config *list);
/* Closes NM ports through the timer, ends connections, frees every record. Returns 0. */
FLASHECU_API int free_config_parser(diag_timer_ctx *timer, ecu_config *list);

#ifdef __cplusplus
}
#endif

#endif
