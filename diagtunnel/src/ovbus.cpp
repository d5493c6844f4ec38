// Bus glue: identity loading, one libqm7bus client, sends and the library's callbacks.
#include "ovbus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "dtn_log.h"

namespace {

// Every call into the bus library goes through this table, refilled by each ovbus_init.
struct bus_entry_points {
    int (*chain_address)(bus_address **, int, const char *, int);
    void (*fini_ll)(void);
    void (*free_address)(bus_address *, int);
    int (*get_identity_data)(const bus_identity *, bus_address **, bus_sender_data **, size_t *);
    int (*init_client)(qm7bus_client *, const char *);
    int (*init_ll)(const qm7bus_ll_config *);
    int (*send_message)(qm7bus_client *, bus_message *, void *);
    int (*stop_client)(qm7bus_client *);
};

// Zero-initialised at compile time; the pointers stay null until the first ovbus_init fills the
// table.
constinit bus_entry_points bus_ep{};

void fill_entry_points() {
    bus_ep = {qm7bus_chain_address, qm7bus_fini_ll,     qm7bus_free_address, qm7bus_get_identity_data,
              qm7bus_init_client,   qm7bus_init_ll,     qm7bus_send_message, qm7bus_stop_client};
}

const char *const content_type_json = "application/json";

// Error texts go through a 256-byte buffer, as every failure line of the glue.
__attribute__((format(printf, 3, 4))) void log_error(const char *file, int line, const char *fmt, ...) {
    if (dtn_dbg_level < 0)
        return;
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    dtn_dbglog(0, file, line, "%s", text);
}
#define OVBUS_ERR(...) log_error(__FILE__, __LINE__, __VA_ARGS__)

// Each library client's user_data points back to its own glue record, set in ovbus_init; a null
// client gives null.
ovbus_client *glue(qm7bus_client *c) { return c ? static_cast<ovbus_client *>(c->user_data) : nullptr; }

void free_message(bus_message *m) {
    if (!m)
        return;
    free(m->data);
    // The destination chain is freed only once the entry points are filled; otherwise only the
    // text and the record are freed.
    if (bus_ep.free_address)
        bus_ep.free_address(m->destination, 1);
    free(m);
}

// ovbus_stop polls running until it reads zero, and then frees the glue record, so nothing may
// touch g after this store.
void on_release(qm7bus_client *c) {
    // Last touch of the record: ovbus_stop may free it as soon as this is seen.
    if (ovbus_client *g = glue(c))
        g->running.store(0);
}

void on_status(qm7bus_client *c, int condition) {
    if (ovbus_client *g = glue(c)) {
        std::lock_guard lk(g->state_lock);
        // Only the running status counts as connected; every other status, errors included, clears
        // the flag, and ovbus_wait_connected waiters are woken either way.
        g->connected = condition == QM7BUS_STATUS_RUNNING;
        g->state_cond.notify_all();
    }
    static const char *const texts[] = {"running",           "resolution failed",  "connection failed",
                                        "registration failed", "connection broke", "connection aborted",
                                        "client stopped",    "start"};
    // Running and start are logged at level 2 as progress; the other conditions with a known text
    // are logged as errors, and any other number only as a number.
    if (condition == QM7BUS_STATUS_RUNNING || condition == QM7BUS_STATUS_START)
        DTN_LOG(2, "Orvix Bus connection: %s", texts[condition]);
    else if (condition >= 1 && condition <= 6)
        OVBUS_ERR("Orvix Bus error: %s", texts[condition]);
    else
        OVBUS_ERR("Orvix Bus error: condition=%d", condition);
}

void on_delivery(qm7bus_client *c, bus_message *m, void *, int ok) {
    ovbus_client *g = glue(c);
    if (g && m) {
        // The sender may still be reading the stream id of this message; a stop may wait for the last one.
        std::lock_guard lk(g->send_lock);
        // The decrement happens under send_lock, which send_locked holds while it reads the stream
        // id, so this callback cannot free the message before the sender is done with it;
        // ovbus_flush waits on drained.
        if (g->in_flight > 0 && --g->in_flight == 0)
            g->drained.notify_all();
    }
    if (g && m) {
        if (ok) {
            DTN_LOG(4, "BUS ACK %05x %s", m->stream_id, m->data ? m->data : "");
            g->delivery_errors = 0;
        } else {
            // Only the first four failed deliveries in a row are logged; a successful delivery
            // resets the count.
            if (g->delivery_errors < 4)
                DTN_LOG(1, "BUS ERR %05x %s", m->stream_id, m->data ? m->data : "");
            g->delivery_errors++;
        }
    }
    free_message(m);
}

bool is_dm_client(const bus_address *a) { return a->kind == QM7BUS_ADDR_SPECIAL && a->special == QM7BUS_SPECIAL_DM_CLIENT; }

void on_presence(qm7bus_client *c, bus_address *connected, bus_address *disconnected) {
    ovbus_client *g = glue(c);
    if (!g)
        return;
    std::lock_guard lk(g->state_lock);
    char text[160];
    for (const bus_address *a = connected; a; a = a->next) {
        // The dm-client bit follows that client's presence, while peer-seen is set by any
        // connected address and never cleared.
        if (is_dm_client(a))
            g->state |= OVBUS_STATE_DM_CLIENT;
        g->state |= OVBUS_STATE_PEER_SEEN;
        DTN_LOG(2, "Connected: %s", ovbus_address_text(a, text, sizeof text));
    }
    for (const bus_address *a = disconnected; a; a = a->next) {
        if (is_dm_client(a))
            g->state &= ~static_cast<uint32_t>(OVBUS_STATE_DM_CLIENT);
        DTN_LOG(2, "Disconnected: %s", ovbus_address_text(a, text, sizeof text));
    }
    DTN_LOG(2, "Orvix Bus state: 0x%02x", g->state);
}

// Forwards the raw message data, its length and its source to the handler given to ovbus_init,
// together with the caller's user_data; without a handler the message is dropped.
void on_message(qm7bus_client *c, bus_message *m) {
    ovbus_client *g = glue(c);
    if (!g) {
        OVBUS_ERR("client is NULL");
        return;
    }
    if (!m) {
        OVBUS_ERR("msg is NULL");
        return;
    }
    if (g->handler)
        g->handler(m->data, static_cast<uint32_t>(m->length), m->source, g->user_data);
}

void free_glue(ovbus_client *g) {
    ovbus_release_identity(&g->bus.identity);
    free(g->ua_name);
    free(g->group_name);
    free(g->broker_url);
    // The record was made with calloc and placement new, so its destructor runs explicitly before
    // the memory goes back to free.
    g->~ovbus_client();
    free(g);
}

// Checks the arguments of a send and builds a message with a copy of text; the destination is
// filled by the caller.
bus_message *new_message(const ovbus_client *g, const char *text) {
    if (!g) {
        OVBUS_ERR("Orvix Bus connection is NULL");
        return nullptr;
    }
    if (!text) {
        OVBUS_ERR("message is NULL");
        return nullptr;
    }
    auto *m = static_cast<bus_message *>(ovbus_malloc(sizeof(bus_message)));
    char *copy = m ? ovbus_strdup(text) : nullptr;
    if (!m || !copy) {
        OVBUS_ERR("memory allocation failed");
        free(m);
        return nullptr;
    }
    m->content_type = content_type_json;
    m->data = copy;
    // The length counts the terminating zero, so a text of 5 characters is sent as 6 bytes.
    m->length = strlen(copy) + 1;
    return m;
}

// Hands m to the library and reads its stream id; the delivery callback cannot free m meanwhile.
int send_locked(ovbus_client *g, bus_message *m, uint32_t *stream_id) {
    std::lock_guard lk(g->send_lock);
    // The lock is held through the library call and the read of the stream id; in_flight counts
    // only messages the library accepted, so a refused message never holds up ovbus_flush.
    int rc = bus_ep.send_message(&g->bus, m, nullptr);
    *stream_id = m->stream_id;
    if (rc == 0)
        ++g->in_flight;
    return rc;
}

} // namespace

extern "C" {

const char *ovbus_address_text(const bus_address *a, char *buf, size_t size) {
    if (!a || size == 0)
        return "";
    switch (a->kind) {
    // Every kind writes into buf, which is returned; only a null address or a zero size gives the
    // empty string literal instead.
    case QM7BUS_ADDR_UA: snprintf(buf, size, "<UA: %s> ", a->name ? a->name : ""); break;
    case QM7BUS_ADDR_GROUP: snprintf(buf, size, "<GRP: %s>", a->name ? a->name : ""); break;
    case QM7BUS_ADDR_SPECIAL:
        if (a->special == QM7BUS_SPECIAL_DM_CLIENT)
            snprintf(buf, size, "<DM-CLIENT>");
        else
            snprintf(buf, size, "<UNKNOWN SPECIAL %d>", a->special);
        break;
    default: snprintf(buf, size, "<UNKNOWN TYPE %d>", a->kind); break;
    }
    return buf;
}

char *ovbus_asprintf(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *out = nullptr;
    int n = vasprintf(&out, fmt, ap);
    va_end(ap);
    return n < 0 ? nullptr : out;
}

void *ovbus_malloc(size_t size) {
    // A size of zero still allocates one byte, so a null result always means the allocation
    // failed; calloc zeroes the memory.
    void *p = calloc(1, size ? size : 1);
    if (!p)
        OVBUS_ERR("Failed to malloc %ld bytes", static_cast<long>(size));
    return p;
}

char *ovbus_strdup(const char *text) {
    if (!text)
        return nullptr;
    size_t n = strlen(text) + 1;
    auto *copy = static_cast<char *>(ovbus_malloc(n));
    if (copy)
        memcpy(copy, text, n);
    return copy;
}

void ovbus_ll_debug(const char *text) { DTN_LOG(3, "%s\n", text ? text : ""); }

void ovbus_free_pem(bus_pem_buffer *pem) {
    if (!pem)
        return;
    free(pem->data);
    free(pem);
}

bus_pem_buffer *ovbus_load_pem(const char *path) {
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        OVBUS_ERR("unable to open path");
        return nullptr;
    }
    auto *pem = static_cast<bus_pem_buffer *>(ovbus_malloc(sizeof(bus_pem_buffer)));
    if (!pem) {
        OVBUS_ERR("Memory Allocation failed");
        close(fd);
        return nullptr;
    }
    bool ok = false;
    off_t end = lseek(fd, 0, SEEK_END);
    if (end < 0 || lseek(fd, 0, SEEK_SET) < 0) {
        OVBUS_ERR("Failed to seek %s", path);
    } else if (static_cast<uint64_t>(end) >= UINT32_MAX) {
        OVBUS_ERR("Failed to seek %s", path);
    } else {
        size_t size = static_cast<size_t>(end);
        pem->data = static_cast<char *>(ovbus_malloc(size + 1));
        if (pem->data) {
            size_t done = 0;
            ok = true;
            while (done < size) {
                // The file is read in chunks of at most 1024 bytes; interrupted reads are retried,
                // and an error or an early end of file fails the load.
                size_t chunk = size - done < 1024 ? size - done : 1024;
                ssize_t got = read(fd, pem->data + done, chunk);
                if (got < 0 && errno == EINTR)
                    continue;
                if (got < 0) {
                    OVBUS_ERR("Failed to read from %s", path);
                    ok = false;
                    break;
                }
                if (got == 0) {
                    OVBUS_ERR("Premature EOF reading %s, file declared %zu bytes, read %ld bytes, remaining %ld bytes",
                              path, size, static_cast<long>(done), static_cast<long>(size - done));
                    ok = false;
                    break;
                }
                done += static_cast<size_t>(got);
            }
            // The buffer came zeroed from ovbus_malloc, so its last byte ends the text; the length
            // counts that byte too, for example 1200 bytes of file give length 1201.
            pem->length = static_cast<uint32_t>(size + 1);
            pem->format = QM7BUS_FORMAT_PEM;
        }
    }
    close(fd);
    if (!ok) {
        ovbus_free_pem(pem);
        return nullptr;
    }
    return pem;
}

void ovbus_release_identity(bus_identity *id) {
    if (!id)
        return;
    ovbus_free_pem(id->x509.private_key);
    // Both lists were allocated with room for two pointers and zeroed, so the second slot ends
    // each list; a partly loaded identity frees only what it holds.
    for (bus_pem_buffer **list : {id->x509.chain, id->x509.trust}) {
        if (!list)
            continue;
        for (bus_pem_buffer **p = list; *p; ++p)
            ovbus_free_pem(*p);
        free(list);
    }
    free(id->x509.password);
    // Zeroing the identity after freeing makes a second release, such as the one in free_glue
    // after a failed load, free nothing twice.
    memset(id, 0, sizeof *id);
}

int ovbus_load_identity(bus_identity *id, const char *key_path, const char *cert_path, const char *ca_path) {
    memset(id, 0, sizeof *id);
    id->kind = QM7BUS_IDENTITY_X509;
    const char *failure = nullptr;
    // The loads run in a fixed order and stop at the first failure; everything loaded before it is
    // released, and the caller gets 1 with a zeroed identity.
    if (!(id->x509.private_key = ovbus_load_pem(key_path)))
        failure = "identity->x509.private_key is NULL";
    else if (!(id->x509.trust = static_cast<bus_pem_buffer **>(ovbus_malloc(2 * sizeof(bus_pem_buffer *)))))
        failure = "identity->x509.trust is NULL";
    else if (!(id->x509.chain = static_cast<bus_pem_buffer **>(ovbus_malloc(2 * sizeof(bus_pem_buffer *)))))
        failure = "identity->x509.chain is NULL";
    else if (!(id->x509.trust[0] = ovbus_load_pem(ca_path)))
        failure = "identity->x509.trust[0] is NULL";
    else if (!(id->x509.chain[0] = ovbus_load_pem(cert_path)))
        failure = "identity->x509.chain[0] is NULL";
    if (!failure)
        return 0;
    OVBUS_ERR("%s", failure);
    ovbus_release_identity(id);
    return 1;
}

int ovbus_load_identity_dir(bus_identity *id, const char *dir) {
    char *key = ovbus_asprintf("%s/private.pem", dir);
    char *cert = ovbus_asprintf("%s/cert.pem", dir);
    // The CA file is taken from a sibling directory of dir: with dir "/certs/n" it is
    // "/certs/n/../ca/ca.pem", beside "/certs/n/private.pem" and "/certs/n/cert.pem".
    char *ca = ovbus_asprintf("%s/../ca/ca.pem", dir);
    int rc = key && cert && ca ? ovbus_load_identity(id, key, cert, ca) : 1;
    free(key);
    free(cert);
    free(ca);
    return rc;
}

char *ovbus_identity_name(const bus_identity *id, int kind) {
    bus_address *chain = nullptr;
    char *found = nullptr;
    bus_ep.get_identity_data(id, &chain, nullptr, nullptr);
    for (const bus_address *a = chain; a; a = a->next) {
        switch (a->kind) {
        case QM7BUS_ADDR_UA: DTN_LOG(2, "type=%d, ua=%s", a->kind, a->name); break;
        case QM7BUS_ADDR_GROUP: DTN_LOG(2, "type=%d, group=%s", a->kind, a->name); break;
        case QM7BUS_ADDR_SPECIAL: DTN_LOG(2, "type=%d, special=%d", a->kind, a->special); break;
        default: OVBUS_ERR("type=%d", a->kind); break;
        }
        // The first address of the wanted kind that has a name is copied, while every address is
        // still logged; the copy belongs to the caller, and null means none was found.
        if (!found && a->kind == kind && a->name)
            found = ovbus_strdup(a->name);
    }
    bus_ep.free_address(chain, 1);
    return found;
}

ovbus_client *ovbus_init(const char *node, const char *cert_dir, const char *broker_url, void *user_data,
                         ovbus_handler handler) {
    if (!cert_dir) {
        OVBUS_ERR("cert_dir is NULL");
        return nullptr;
    }
    if (!broker_url) {
        OVBUS_ERR("broker_url is NULL");
        return nullptr;
    }
    auto *g = static_cast<ovbus_client *>(ovbus_malloc(sizeof(ovbus_client)));
    if (!g) {
        OVBUS_ERR("memmory allocation failed");
        return nullptr;
    }
    // The record is built in place on zeroed memory so that its locks and conditions are
    // constructed; free_glue destroys it the same way.
    new (g) ovbus_client{};
    // The table is refilled on each init, before the first library call below.
    fill_entry_points();

    qm7bus_ll_config ll{};
    ll.debug = ovbus_ll_debug;
    (void)bus_ep.init_ll(&ll);
    g->running.store(0);
    g->broker_url = ovbus_strdup(broker_url);
    g->bus.presence = 1;
    g->bus.release = on_release;
    g->bus.on_presence = on_presence;
    g->bus.on_status = on_status;
    g->bus.on_delivery = on_delivery;
    g->bus.on_message = on_message;
    g->bus.user_data = g;
    g->handler = handler;
    g->user_data = user_data;

    bool ok = g->broker_url != nullptr;
    char *dir = nullptr;
    if (ok) {
        // With a node name, the identity comes from a subdirectory: node "n" and cert_dir "/certs"
        // give "/certs/n"; DiagTunnel_Init passes no node and so uses cert_dir itself.
        dir = node ? ovbus_asprintf("%s/%s", cert_dir, node) : ovbus_strdup(cert_dir);
        if (!dir || ovbus_load_identity_dir(&g->bus.identity, dir) != 0) {
            OVBUS_ERR("Failed to load identity certificate from %s", dir ? dir : cert_dir);
            ok = false;
        }
    }
    free(dir);
    if (ok) {
        g->ua_name = ovbus_identity_name(&g->bus.identity, QM7BUS_ADDR_UA);
        g->group_name = ovbus_identity_name(&g->bus.identity, QM7BUS_ADDR_GROUP);
        DTN_LOG(2, "node=%s, cert_dir=%s", g->ua_name ? g->ua_name : "(null)", cert_dir);
        if (bus_ep.init_client(&g->bus, g->broker_url) != 0) {
            OVBUS_ERR("Failed to init qm7bus client err=%d.", -1);
            ok = false;
        }
    }
    if (ok) {
        g->running.store(1);
        return g;
    }
    // The record never ran a client (or its start failed): the stop only ends the library's use of it.
    bus_ep.stop_client(&g->bus);
    bus_ep.fini_ll();
    free_glue(g);
    OVBUS_ERR("Failed to init qm7bus client err=%d.", -1);
    return nullptr;
}

int ovbus_flush(ovbus_client *g, int timeout_ms) {
    if (!g)
        return -1;
    std::unique_lock lk(g->send_lock);
    // A timeout of zero or less only checks whether in_flight is already zero; -1 means messages
    // were still waiting for their delivery callback.
    bool ok = g->drained.wait_for(lk, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0),
                                  [g] { return g->in_flight == 0; });
    return ok ? 0 : -1;
}

void ovbus_stop(ovbus_client *g) {
    if (!g)
        return;
    // The library drops, on stop, whatever it has not handed to the broker yet: a reply sent just before
    // must leave first. A lost connection hands every message back, so the wait ends early then.
    if (ovbus_flush(g, OVBUS_DRAIN_MS) != 0) {
        uint32_t left;
        {
            std::lock_guard lk(g->send_lock);
            left = g->in_flight;
        }
        OVBUS_ERR("Stopping with %u message(s) not yet taken by the broker", left);
    }
    bus_ep.stop_client(&g->bus);
    // Polled every 10 ms with no limit, until on_release clears running; only then may the record
    // be freed.
    do {
        struct timespec ten_ms = {0, 10 * 1000 * 1000};
        nanosleep(&ten_ms, nullptr);
    } while (g->running.load() != 0);
    bus_ep.fini_ll();
    free_glue(g);
}

int ovbus_wait_connected(ovbus_client *g, int timeout_ms) {
    if (!g)
        return -1;
    std::unique_lock lk(g->state_lock);
    // Returns 0 as soon as on_status has reported the running status, and -1 when the timeout ends
    // first; a zero or negative timeout only checks the current state.
    bool ok = g->state_cond.wait_for(lk, std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0),
                                     [g] { return g->connected; });
    return ok ? 0 : -1;
}

int ovbus_send_message(ovbus_client *g, const char *text, int kind, const char *name) {
    bus_message *m = new_message(g, text);
    if (!m)
        return -1;
    // The destination is one address of the given kind and name; on any failure the message and
    // its copy are freed here, so the caller owns nothing.
    if (bus_ep.chain_address(&m->destination, kind, name, 1) != 0) {
        OVBUS_ERR("Failed to get address for %s\n", name ? name : "(null)");
        free_message(m);
        return -1;
    }
    uint32_t stream_id = 0;
    int rc = send_locked(g, m, &stream_id);
    DTN_LOG(2, "ovbus_send_message status=%d, target=%s, id=%05x, msg=%s", rc, name ? name : "(null)",
            stream_id, text);
    if (rc != 0) {
        OVBUS_ERR("Failed to send message over Orvix Bus\n");
        free_message(m);
        return -1;
    }
    return 0;
}

int ovbus_send_to_groups(ovbus_client *g, const char *text, const char *const *groups) {
    bus_message *m = new_message(g, text);
    if (!m)
        return -1;
    int added = 0;
    bool failed = false;
    // Every group becomes one more address in the destination chain; a null or empty list, like a
    // failed group, sends nothing and returns -1.
    for (const char *const *p = groups; p && *p; ++p) {
        if (bus_ep.chain_address(&m->destination, QM7BUS_ADDR_GROUP, *p, 1) != 0) {
            OVBUS_ERR("Failed to get address for %s", *p);
            failed = true;
            break;
        }
        ++added;
    }
    if (failed || added == 0) {
        OVBUS_ERR("Error while adding type handler");
        free_message(m);
        return -1;
    }
    uint32_t stream_id = 0;
    int rc = send_locked(g, m, &stream_id);
    DTN_LOG(2, "ovbus_send_message id=%05x, msg=%s", stream_id, text);
    if (rc != 0) {
        OVBUS_ERR("Failed to send message over Orvix Bus\n");
        free_message(m);
        return -1;
    }
    return 0;
}

} // extern "C"
