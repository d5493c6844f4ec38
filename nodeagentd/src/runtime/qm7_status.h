// Status reports of update agents (the bodies of orvix.update-status and of query-package answers)
// parsed into one record.
#ifndef NODEAGENTD_QM7_STATUS_H
#define NODEAGENTD_QM7_STATUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct json_object;

// Status numbers of the "status" texts.
enum qm7_status_code {
    QM7S_NONE = 0,
    QM7S_INSTALL_PENDING = 1,  // also DOWNLOAD_CONSENT
    QM7S_INSTALL_COMPLETED = 2,
    QM7S_INSTALL_READY = 3,
    QM7S_INSTALL_ABORTED = 4,  // also DOWNLOAD_DENIED
    QM7S_INSTALL_IN_PROGRESS = 5,
    QM7S_INSTALL_FAILED = 6,
    QM7S_PACKAGE_REMOVED = 8,
    QM7S_INSTALL_POSTPONED = 9,  // also DOWNLOAD_POSTPONED
    QM7S_INSTALL_ROLLBACK = 10,
    QM7S_CURRENT_REPORT = 11,
    QM7S_DOWNLOAD_REPORT = 12,
};

// Requirement bits of parse_qm7_status, and the result naming the first one that failed.
#define QM7R_TYPE 0x001
#define QM7R_NAME 0x002
#define QM7R_VERSION 0x004
#define QM7R_FILE 0x008
#define QM7R_SHA256 0x010
#define QM7R_NO_PACKAGE 0x020  // result only
#define QM7R_DELTA_CAP 0x040
#define QM7R_STATUS 0x100
#define QM7R_ROLLBACK_VERSION 0x200
#define QM7R_CAMPAIGN 0x400

// Flag bits.
#define QM7F_IN_PROGRESS_TRUE 0x01
#define QM7F_IN_PROGRESS_FALSE 0x02
#define QM7F_TERMINAL_FAILURE 0x04
#define QM7F_UPDATE_INCAPABLE 0x08
#define QM7F_ECU_DATA 0x10
#define QM7F_ECU_FAILURE 0x20
#define QM7F_USER_AGENT_DOWNLOAD 0x40

// One parsed report; texts are owned copies, JSON values owned references; all zero when empty.
typedef struct qm7_status {
    char *campaign_id;
    char *type;
    char *name;
    char *version;
    int32_t version_given;
    char *file;
    char *sha256;
    char *delta_cap;
    char *rollback_version;
    char *installation_id;
    struct json_object *downloaded;          // array of version names
    struct json_object *incremental_failed;  // version -> boolean
    struct json_object *rollback_versions;   // array of names, highest "rollback-order" first
    struct json_object *download_reports;    // version -> object
    struct json_object *network;             // "/network/interface" or NULL
    int32_t status;
    int32_t duration;
    struct json_object *ecu_data;
    struct json_object *ecu_failure;
    int64_t sequence;
    char *message;
    uint8_t flags;
} qm7_status;

// Fills status (cleared first) from body. Returns 0, or the bit of the first failed requirement
// (QM7R_NO_PACKAGE when a package report has no "package" object, whatever required says); on failure
// the record is released and cleared. package_name (may be NULL) is the expected package name.
int parse_qm7_status(struct json_object *body, qm7_status *status, int required, const char *package_name);
// Releases every field and clears the record; NULL is a no-op.
void free_qm7_status(qm7_status *status);

#ifdef __cplusplus
}
#endif

#endif
