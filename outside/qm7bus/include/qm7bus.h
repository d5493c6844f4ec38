/* Message-bus client library: the stand-in for the platform's bus client, used by the daemon and
 * every agent.
 *
 * A client joins the bus over mutual TLS (TCP, default "tcp://127.0.0.1:9133") with the identity of
 * its record. The broker gives every peer the addresses its certificate names, never what a peer
 * claims, and stamps each delivered message with the sender's address chain and the extensions of its
 * certificate.
 *
 * Two ways of running a client, chosen by the record:
 *  - caller-driven: `poll` is set. The library asks the caller to watch its descriptors through that
 *    callback; the caller reports readiness with qm7bus_flag_poll and calls qm7bus_run_client, which
 *    does the pending work and calls every callback on the caller's thread, before it returns.
 *  - own thread: `poll` is NULL. qm7bus_init_client starts a (detached) thread that runs the client and
 *    calls every callback. Never join that thread: it touches nothing of the record or of the caller's
 *    state after the release callback has returned, and ends right after it.
 * A client reconnects by itself, with back-off, whenever the connection is lost, until it is stopped.
 *
 * Ownership in short: records the caller fills (client, identity, PEM buffers, outgoing messages) stay
 * the caller's; the library only reads them, except that an outgoing message belongs to the library from
 * a successful qm7bus_send_message until the delivery callback hands it back. Everything the library
 * passes to a callback (incoming messages, address chains) stays the library's and is valid only during
 * the call. Address chains and sender data made by the functions below belong to the caller and are
 * freed with qm7bus_free_address / qm7bus_free_sender_data; texts with free().
 *
 * Threads: every function may be called from any thread, except qm7bus_run_client (the one thread that
 * drives a caller-driven client). Callbacks are called with no lock of the library held, so they may send,
 * stop or start clients; they should not block, since the client does nothing else meanwhile. Records
 * the caller frees only after the release callback (the client) or the delivery callback (a message).
 *
 * Results: 0 on success, a negative QM7BUS_ERR_* code otherwise (qm7bus_strerr gives its text). */
#ifndef QM7BUS_H
#define QM7BUS_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QM7BUS_API __attribute__((visibility("default")))

#define QM7BUS_DEFAULT_URL "tcp://127.0.0.1:9133"
/* Largest message data a client may send (the frame limit is 4 MiB including the envelope). */
#define QM7BUS_MAX_DATA (4u * 1024u * 1024u - 64u * 1024u)

enum qm7bus_error {
    QM7BUS_OK = 0,
    QM7BUS_ERR_INVALID = -1,      /* bad argument */
    QM7BUS_ERR_NO_MEMORY = -2,
    QM7BUS_ERR_NOT_CONNECTED = -3, /* the client is not connected to the broker (yet, or any more) */
    QM7BUS_ERR_QUEUE_FULL = -4,   /* too much data is waiting to go out */
    QM7BUS_ERR_STOPPED = -5,      /* the client is stopped, stopping or was never started */
    QM7BUS_ERR_URL = -6,          /* the broker URL cannot be used */
    QM7BUS_ERR_IDENTITY = -7,     /* the key, chain or trust list cannot be used */
    QM7BUS_ERR_BUSY = -8,         /* the record already runs a client */
    QM7BUS_ERR_JSON = -9,         /* not the JSON form of an address chain */
    QM7BUS_ERR_TOO_BIG = -10,     /* message data larger than QM7BUS_MAX_DATA */
    QM7BUS_ERR_NO_MATCH = -11,    /* qm7bus_require_address: the sender is outside the address */
    QM7BUS_ERR_SYSTEM = -12       /* a system call failed (threads, descriptors) */
};

/* Address kinds and special nodes. */
#define QM7BUS_ADDR_SPECIAL 1
#define QM7BUS_ADDR_UA 2
#define QM7BUS_ADDR_GROUP 3
#define QM7BUS_SPECIAL_DM_CLIENT 0
#define QM7BUS_SPECIAL_BROKER 1
/* The name argument of qm7bus_chain_address for special node n (NULL is node 0, the DM client). */
#define QM7BUS_SPECIAL_NAME(n) ((const char *)(uintptr_t)(n))

/* One element of an address chain. Kind 1: `special` holds the node number and `name` is NULL;
 * kinds 2 and 3: `name` holds the update-agent path or the group name (owned by the chain). */
typedef struct bus_address {
    int kind;
    int special;
    char *name;
    struct bus_address *next;
} bus_address;

/* One item of a sender's identity: one extension of its certificate. `oid` is the dotted OID text,
 * `value` the DER content of the extension (for 1.3.6.1.4.1.61827.5.1 a DER UTF8String). */
typedef struct bus_sender_data {
    char *oid;
    unsigned char *value;
    size_t length;
} bus_sender_data;

#define QM7BUS_FORMAT_PEM 2

/* A credential buffer: `data` holds one or more PEM blocks followed by a NUL; `length` counts the
 * bytes including that NUL (the library also stops at the first NUL). */
typedef struct bus_pem_buffer {
    char *data;
    uint32_t length;
    uint32_t reserved;
    uint32_t format; /* QM7BUS_FORMAT_PEM */
} bus_pem_buffer;

#define QM7BUS_IDENTITY_NONE 0
#define QM7BUS_IDENTITY_X509 1

struct bus_identity;
/* Returns the private key's pass phrase as a new text (malloc); the library frees it. */
typedef char *(*qm7bus_password_cb)(struct bus_identity *identity);

/* A client's identity. Lists are NULL-terminated arrays of buffers; a buffer may hold several
 * PEM blocks. The pass phrase comes from password_cb when set, else from `password`, else none. */
typedef struct bus_identity {
    int kind; /* QM7BUS_IDENTITY_X509, or QM7BUS_IDENTITY_NONE for no identity */
    struct {
        bus_pem_buffer **chain;       /* the certificate first, then its intermediates */
        bus_pem_buffer *private_key;  /* one PEM block */
        qm7bus_password_cb password_cb;
        bus_pem_buffer **trust;       /* CA certificates that may sign the broker's certificate */
        char *password;               /* the caller's; never freed by the library */
    } x509;
    void *custom; /* the caller's, for password_cb */
} bus_identity;

/* A message. Outgoing: the caller fills content_type (never freed by the library), destination and
 * data/length (length counts the terminating NUL of a text); the library sets stream_id. Incoming:
 * everything is the library's; `data` is writable and has one extra NUL byte after `length` bytes. */
typedef struct bus_message {
    const char *content_type;
    bus_address *destination;
    bus_address *source;          /* incoming: the sender's chain, stamped by the broker */
    bus_sender_data *sender_data; /* incoming: the sender's identity items */
    size_t sender_data_count;
    char *data;
    size_t length;
    uint32_t reserved;
    uint32_t stream_id; /* 20 bits, shown as %05x */
    void *reserved2;
} bus_message;

/* Status codes given to the status callback. */
enum qm7bus_status {
    QM7BUS_STATUS_RUNNING = 0,             /* connected and registered */
    QM7BUS_STATUS_RESOLUTION_FAILED = 1,
    QM7BUS_STATUS_CONNECTION_FAILED = 2,
    QM7BUS_STATUS_REGISTRATION_FAILED = 3, /* TLS handshake or certificate check failed */
    QM7BUS_STATUS_CONNECTION_BROKE = 4,
    QM7BUS_STATUS_CONNECTION_ABORTED = 5,  /* the broker closed the connection */
    QM7BUS_STATUS_CLIENT_STOPPED = 6,
    QM7BUS_STATUS_START = 7                /* a connection attempt begins */
};

/* Poll callback flags (what the library wants watched) and qm7bus_flag_poll flags (what happened). */
#define QM7BUS_POLL_READ 1
#define QM7BUS_POLL_WRITE 2
#define QM7BUS_POLL_REMOVE 8
#define QM7BUS_READY_READ 1
#define QM7BUS_READY_WRITE 2
#define QM7BUS_READY_ERROR 4

struct qm7bus_client;
typedef void (*qm7bus_release_cb)(struct qm7bus_client *client);
typedef void (*qm7bus_presence_cb)(struct qm7bus_client *client, bus_address *connected,
                                   bus_address *disconnected);
typedef void (*qm7bus_status_cb)(struct qm7bus_client *client, int status);
typedef void (*qm7bus_delivery_cb)(struct qm7bus_client *client, bus_message *message, void *custom,
                                   int ok);
typedef void (*qm7bus_message_cb)(struct qm7bus_client *client, bus_message *message);
/* Watch (flags 1 read, 2 write, both, or 0 for neither) or stop watching (8) a descriptor.
 * Returns 0, or -1 when it cannot. */
typedef int (*qm7bus_poll_cb)(struct qm7bus_client *client, int fd, int flags);

/* The client record: allocated and zero-filled by the caller, filled, and handed to
 * qm7bus_init_client. It must stay in place, unchanged, until the release callback. Every callback is
 * optional. */
typedef struct qm7bus_client {
    int presence;                /* 1: report presence changes through on_presence (every user sets 1) */
    bus_identity identity;
    qm7bus_release_cb release;   /* exactly once after qm7bus_stop_client; the last callback */
    qm7bus_presence_cb on_presence;
    qm7bus_status_cb on_status;
    qm7bus_delivery_cb on_delivery; /* exactly once per message taken by qm7bus_send_message */
    qm7bus_message_cb on_message;
    qm7bus_poll_cb poll;         /* set: caller-driven; NULL: the library's own thread */
    int keepalive;               /* 1: TCP keep-alive probes notice a vanished broker within ~11 s */
    void *user_data;             /* the caller's */
    void *internal;              /* the library's; leave NULL */
} qm7bus_client;

/* Process-wide set-up: five words, all zero except the optional debug output (called from any of the
 * library's threads with one line of text, without a newline). */
typedef struct qm7bus_ll_config {
    uint32_t version;
    uint32_t flags;
    void *reserved;
    void (*debug)(const char *text);
    void *reserved2;
} qm7bus_ll_config;

/* Sets up the library (may be called again; the last debug callback wins). config may be NULL. */
QM7BUS_API int qm7bus_init_ll(const qm7bus_ll_config *config);
/* Drops the debug callback set by the matching qm7bus_init_ll once every qm7bus_init_ll has its
 * qm7bus_fini_ll, and waits for the threads of released clients to end (they only free what they
 * hold; the wait gives up after 60 s, which only a release callback that never returns can reach).
 * Running clients go on. */
QM7BUS_API void qm7bus_fini_ll(void);

/* Starts a client on the record with the broker URL "tcp://HOST:PORT" (HOST a name, an IPv4 address or
 * [IPv6]; NULL or "" is QM7BUS_DEFAULT_URL; port 9133 when left out). The URL and the PEM texts are
 * read during the call and may be freed afterwards. 0: started — the client connects in the
 * background and the release callback will come after qm7bus_stop_client. Non-zero: not started; a
 * qm7bus_stop_client on the record still calls the release callback once (synchronously).
 * May be called from the release callback to start the record again. */
QM7BUS_API int qm7bus_init_client(qm7bus_client *client, const char *url);
/* Asks the client to stop; returns at once. Pending messages are reported not delivered, status 6 is
 * reported, then the release callback runs once on the client's thread (own-thread mode) or in the next
 * qm7bus_run_client (caller-driven mode; the caller must keep running the client until then). Safe
 * from any thread and from inside a callback. QM7BUS_ERR_STOPPED when already released. */
QM7BUS_API int qm7bus_stop_client(qm7bus_client *client);
/* Caller-driven mode only, on the caller's (one) thread: does the pending work and calls the
 * callbacks, then sets *wish_ms to the milliseconds until it wants to run again (-1: no wish; it will
 * ask through readiness of a watched descriptor). */
QM7BUS_API int qm7bus_run_client(qm7bus_client *client, int *wish_ms);
/* Caller-driven mode: records readiness (QM7BUS_READY_*) of a descriptor for the next run. */
QM7BUS_API int qm7bus_flag_poll(qm7bus_client *client, int fd, int flags);

/* Sends a message; safe from any thread. 0: taken — the library owns the message (record, data,
 * destination) until it hands it back through the delivery callback, exactly once and never before
 * this call has returned; ok is 1 when at least one peer received it. Non-zero: not taken (also while
 * disconnected or stopped); the caller keeps the message. custom is handed to the delivery callback. */
QM7BUS_API int qm7bus_send_message(qm7bus_client *client, bus_message *message, void *custom);

/* The address chain the identity's own certificate names (update-agent paths, groups, special
 * nodes), read locally, also before the client starts (for a client record pass &client->identity);
 * optionally also its identity items (items/count may be NULL). On failure *chain is NULL (items too).
 * The caller frees what it gets. Any thread. */
QM7BUS_API int qm7bus_get_identity_data(const bus_identity *identity, bus_address **chain,
                                        bus_sender_data **items, size_t *count);

/* Appends one address to *chain (NULL starts a chain). Kind 1: name is QM7BUS_SPECIAL_NAME(n) or a
 * decimal text; kinds 2 and 3: a non-empty text. The name is always copied, whatever `copy` says.
 * Non-zero: nothing was appended. */
QM7BUS_API int qm7bus_chain_address(bus_address **chain, int kind, const char *name, int copy);
/* Copies a chain (deep, whatever `deep` says) into *target; a NULL chain gives NULL. */
QM7BUS_API int qm7bus_copy_address(const bus_address *chain, int deep, bus_address **target);
/* Frees a chain with its names. NULL is allowed. */
QM7BUS_API void qm7bus_free_address(bus_address *chain, int deep);
/* The JSON text of a chain, e.g. [{"special":0},{"ua":"/ECU/A"},{"group":"x"}]; *json is new (free). */
QM7BUS_API int qm7bus_address_to_json(const bus_address *chain, char **json);
/* Parses that JSON text into a new chain (an empty array gives NULL). */
QM7BUS_API int qm7bus_json_to_address(const char *json, bus_address **chain);
/* 0 when every element of the required chain is matched by an element of the sender's chain;
 * QM7BUS_ERR_NO_MATCH otherwise, and also for an empty required chain. */
QM7BUS_API int qm7bus_require_address(const bus_address *required, const bus_address *sender);

/* Copies count items into a new array *copy (NULL when count is 0). */
QM7BUS_API int qm7bus_copy_sender_data(const bus_sender_data *items, size_t count,
                                       bus_sender_data **copy);
/* Frees an array of count items. NULL is allowed. */
QM7BUS_API void qm7bus_free_sender_data(bus_sender_data *items, size_t count);

/* The text of a result code. Static storage. */
QM7BUS_API const char *qm7bus_strerr(int code);
/* The library's version text. Static storage; never freed. Thread-safe. */
QM7BUS_API const char *qm7bus_version(void);

#ifdef __cplusplus
}
#endif

#endif
