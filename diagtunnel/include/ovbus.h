/* Bus glue: how a process of the remote diagnostics side joins the local message bus.
 *
 * ovbus_init loads the node's identity (private.pem, cert.pem and ../ca/ca.pem of the identity
 * directory), starts one own-thread client of libqm7bus and hands every incoming message to the
 * owner's handler. Sends go to one address (ovbus_send_message) or to a list of groups
 * (ovbus_send_to_groups). Built as a small static library that libdiagtunnel and the fleet diagnostics
 * agent link; none of these names is exported from libdiagtunnel.
 *
 * Threads: the handler and every callback run on the bus library's thread; sends may come from any
 * thread; ovbus_stop must not be called from the handler (it waits for the client's release).
 * Results: 0 or a record on success, -1 or NULL on failure, each failure logged at level 0. */
#ifndef OVBUS_H
#define OVBUS_H

#include <stdint.h>

#include "qm7bus.h"

#ifdef __cplusplus
#include <atomic>
#include <condition_variable>
#include <mutex>
extern "C" {
#endif

/* Message handler: data (valid only during the call, owned by the bus library), its length including
 * the terminating zero, the sender's address chain (may be NULL) and the user data of ovbus_init.
 * The result is not read. */
typedef int (*ovbus_handler)(const char *data, uint32_t length, const bus_address *source, void *user_data);

/* Bus state bits (they only feed the log). */
#define OVBUS_STATE_PEER_SEEN 0x02
#define OVBUS_STATE_DM_CLIENT 0x04

#ifdef __cplusplus
/* One per ovbus_init; the caller's until ovbus_stop. The library's client record comes first: its
 * user_data points back at this record, so every callback reaches the glue's fields. */
typedef struct ovbus_client {
    qm7bus_client bus;
    void *user_data;
    char *broker_url;
    char *ua_name;    /* own update-agent name from the certificate, or NULL */
    char *group_name; /* own group name from the certificate, or NULL */
    uint32_t state;   /* OVBUS_STATE_* bits, under state_lock */
    std::mutex state_lock;
    std::condition_variable state_cond; /* signalled when `connected` changes */
    bool connected;                     /* registered with the broker, under state_lock */
    std::mutex send_lock; /* held by a sender while it reads the stream id of the message it sent */
    std::condition_variable drained; /* signalled under send_lock when in_flight drops */
    uint32_t in_flight;   /* messages the library has taken and not yet handed back, under send_lock */
    std::atomic<unsigned char> running; /* 1 from a successful start until the release callback */
    int32_t delivery_errors;            /* consecutive failed deliveries (bus thread only) */
    ovbus_handler handler;
} ovbus_client;
#else
typedef struct ovbus_client ovbus_client;
#endif

/* Joins the bus. node: optional sub-directory of cert_dir holding the identity; broker_url such as
 * "tcp://127.0.0.1:9133". Returns the client (free with ovbus_stop) or NULL. */
ovbus_client *ovbus_init(const char *node, const char *cert_dir, const char *broker_url, void *user_data,
                         ovbus_handler handler);
/* Stops the client, waits for its release and frees it. Every message sent before is first given, at
 * most OVBUS_DRAIN_MS, to reach the broker (ovbus_flush). NULL is ignored. */
void ovbus_stop(ovbus_client *client);
/* Waits, at most timeout_ms, until the broker has taken (or the library has given up on) every message
 * sent so far on the client. 0 when none is left in flight, -1 otherwise. */
int ovbus_flush(ovbus_client *client, int timeout_ms);
#define OVBUS_DRAIN_MS 2000
/* Sends json_text to the one address (kind QM7BUS_ADDR_*, name). 0 taken, -1 not sent. */
int ovbus_send_message(ovbus_client *client, const char *json_text, int kind, const char *name);
/* Sends json_text to every group of the NULL-terminated list in one send. 0 taken, -1 not sent
 * (also for an empty list). */
int ovbus_send_to_groups(ovbus_client *client, const char *json_text, const char *const *groups);

/* Waits, at most timeout_ms, until the client is registered with the broker. 0 connected, -1 not.
 * Requests made right after ovbus_init use it, so that they are not lost while the client connects. */
int ovbus_wait_connected(ovbus_client *client, int timeout_ms);

/* Supporting operations. Memory from these is released with free(). */
char *ovbus_asprintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void *ovbus_malloc(size_t size); /* zero-filled; NULL (logged) on failure */
char *ovbus_strdup(const char *text); /* NULL stays NULL */
/* Loads "%s/private.pem", "%s/cert.pem" and "%s/../ca/ca.pem" of dir. 0, or 1 with nothing kept. */
int ovbus_load_identity_dir(bus_identity *identity, const char *dir);
int ovbus_load_identity(bus_identity *identity, const char *key_path, const char *cert_path, const char *ca_path);
void ovbus_release_identity(bus_identity *identity);
/* The first name of the kind (QM7BUS_ADDR_UA or QM7BUS_ADDR_GROUP) the identity's certificate names,
 * as a new text, or NULL. */
char *ovbus_identity_name(const bus_identity *identity, int kind);
/* The whole file followed by one zero byte, or NULL. Free with ovbus_free_pem. */
bus_pem_buffer *ovbus_load_pem(const char *path);
void ovbus_free_pem(bus_pem_buffer *pem);
/* The bus library's debug output: logged at level 3. */
void ovbus_ll_debug(const char *text);

/* Text form of one address for the log ("<UA: %s> ", "<GRP: %s>", "<DM-CLIENT>", ...), into buf. */
const char *ovbus_address_text(const bus_address *address, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
