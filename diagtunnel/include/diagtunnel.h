/* Remote diagnostics client library (libdiagtunnel).
 *
 * A local diagnostics service asks ECUs for diagnostic data without speaking to the CAN bus itself:
 * every call below becomes one orvix.fleetwise-query message on the local bus to the fleet diagnostics
 * agent (update agent "/QNODE/UDS") and waits, at most 10 seconds, for the orvix.fleetwise-query-update
 * reply whose "reply-to" names it. Replies from any other sender are dropped.
 *
 * How to run it: fill a dtn_broker_config, call DiagTunnel_Init with the UDS configuration file (the
 * ECUs the agent can reach and the predefined routines), call the operations from any threads, end with
 * DiagTunnel_Terminate once no call is running. The library runs one bus client thread of its own;
 * the calls block their caller until the reply or the deadline. Several calls may be outstanding at
 * once, also to one ECU: each gets its own reply. One consent request per handle at a time.
 *
 * Ownership: records the caller passes stay the caller's. What a call fills in (DTC records, response
 * texts) belongs to the caller afterwards and is released with free(): a DTC buffer's array, each record,
 * and each record's data and name. Every exported call logs the library's version at level 0.
 *
 * Results: see each function. No exception crosses this interface. */
#ifndef DIAGTUNNEL_H
#define DIAGTUNNEL_H

#include <stdint.h>

#include "dtn_log.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Broker configuration, read during DiagTunnel_Init only. */
typedef struct dtn_broker_config {
    char *host;         /* broker host name or address (required) */
    int32_t port;       /* broker TCP port */
    char *node;         /* the caller's bus node address (required, not used further) */
    char *cert_path;    /* directory with private.pem and cert.pem, and ../ca/ca.pem beside it (required) */
    uint32_t reserved;  /* not read */
    int32_t log_level;  /* copied into dtn_dbg_level */
    char *extra;        /* not read */
} dtn_broker_config;

typedef struct dtn_handle dtn_handle;

/* One ECU's answer to a DTC read. data holds length bytes and one spare byte after them. */
typedef struct DiagTunnelDTCRecord {
    uint8_t *data;
    int32_t length;
    int32_t targetAddress; /* 0 when no configured ECU has the record's phy-req-id */
    char *ecuName;         /* NULL when no configured ECU matched */
} DiagTunnelDTCRecord;

typedef struct DiagTunnelDTCBuffer {
    DiagTunnelDTCRecord **records;
    int32_t count;
} DiagTunnelDTCBuffer;

/* The reply body of a clear or a remote command, as JSON text (the caller frees it). */
typedef struct DiagTunnelResponse {
    char *response;
    int32_t status; /* set to 0 */
} DiagTunnelResponse;

/* Result codes. */
#define DIAGTUNNEL_OK 0
#define DIAGTUNNEL_FAILED (-1)
#define DIAGTUNNEL_NO_USABLE_REPLY (-2)
#define DIAGTUNNEL_SUBFUNCTION_NOT_SUPPORTED (-3)
#define DIAGTUNNEL_NO_REPLY (-5)
#define DIAGTUNNEL_NOT_SUPPORTED (-9)
#define DIAGTUNNEL_OUTSIDE_PERIOD (-10)

/* Consent results and types. */
#define DIAGTUNNEL_CONSENT_DOWNLOAD 0u
#define DIAGTUNNEL_CONSENT_INSTALL 1u
#define DIAGTUNNEL_CONSENT_ACCEPTED 1
#define DIAGTUNNEL_CONSENT_REFUSED 2
#define DIAGTUNNEL_CONSENT_NO_HANDLE 3
#define DIAGTUNNEL_CONSENT_BAD_TYPE 4
#define DIAGTUNNEL_CONSENT_NO_ANSWER 5
#define DIAGTUNNEL_CONSENT_NO_STATUS 6

/* Loads the UDS configuration file and joins the bus. Returns the handle or NULL (reason logged:
 * "Invlid broker IP", "Invlaid node Address", "Invlaid Certpath", "Could not parse configuration"). */
DTN_API dtn_handle *DiagTunnel_Init(const dtn_broker_config *config, const char *uds_config_path);
/* Leaves the bus and frees the handle. No call may be running on it. NULL is accepted. Returns 0. */
DTN_API int DiagTunnel_Terminate(dtn_handle *handle);

/* ReadDTCInformation (0x19) with the sub-function and status mask; targetAddress -1 asks every CAN
 * and IOC ECU. Returns the total number of data bytes of the records placed in DTCBuffer (0 or more),
 * -3 for a sub-function that is not supported or an empty mask for a mask sub-function (nothing sent),
 * -1 for any other failure, including no reply. */
DTN_API int32_t DiagTunnel_ReadDTCInfo(dtn_handle *handle, int32_t targetAddress, uint32_t subfunction,
                                       uint32_t statusMask, DiagTunnelDTCBuffer *DTCBuffer);
/* As DiagTunnel_ReadDTCInfo, with a DTC number and record number instead of the status mask. */
DTN_API int32_t DiagTunnel_ReadDTCInfoByDTCAndRecordNumber(dtn_handle *handle, int32_t targetAddress,
                                                           uint32_t subfunction, uint32_t dtcNumber,
                                                           uint8_t recordNumber, DiagTunnelDTCBuffer *DTCBuffer);
/* Reads the ECU's version: 0 and min(length, versionBufferSize) bytes copied (no zero added); -1 bad
 * buffer arguments or no request possible; -2 no usable reply; -5 no reply within 10 seconds. */
DTN_API int32_t DiagTunnel_ReadECUVersionInformation(dtn_handle *handle, int32_t targetAddress,
                                                     uint8_t *versionBuffer, uint32_t versionBufferSize);
/* ClearDiagnosticInformation (0x14) of the DTC group: 0 and the reply body in response; -5 no reply
 * within 10 seconds; -1 any other failure. */
DTN_API int32_t DiagTunnelClearDTC(dtn_handle *handle, int32_t targetAddress, uint32_t dtcGroup,
                                   DiagTunnelResponse *response);
/* Runs a remote command given as JSON text of size bytes ("commands", "ecu", optional
 * "diagnostic_period" and "security_access"): 0 and the reply body in response; -10 outside the
 * validity period (nothing sent); -5 no reply within 10 seconds; -1 any other failure. */
DTN_API int32_t DiagTunnel_ExecuteRemoteCommand(dtn_handle *handle, const char *command, uint32_t size,
                                                DiagTunnelResponse *response);
/* Not supported: returns -9. */
DTN_API int32_t DiagTunnel_ExecuteRemoteCommand_Async(dtn_handle *handle, const char *command, uint32_t size,
                                                      void *callback);
/* Asks the policy agents for download (0) or install (1) consent of a campaign: 1 accepted, 2 another
 * answer, 3 no handle, 4 bad consent type (nothing sent), 5 no answer within 10 seconds, 6 an answer
 * whose "consent-status" is not a text. */
DTN_API int32_t DiagTunnelSendExternalConsent(dtn_handle *handle, uint32_t consentType, const char *campaignId);

/* Target address of the first ECU named name (case ignored), or -1. */
DTN_API int32_t DiagTunnelGetTargetAddressFromECUName(dtn_handle *handle, const char *name);
/* Name of the first ECU with the target address (owned by the handle), or NULL. */
DTN_API const char *DiagTunnelGetECUNameFromTargetAddress(dtn_handle *handle, uint32_t targetAddress);

#ifdef __cplusplus
}
#endif

#endif
