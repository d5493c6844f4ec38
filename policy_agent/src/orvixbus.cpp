// The policy agent's bus client: identity from one certificate directory, the client on a thread of
// the bus library, received messages handed to the agent's queue, and the three ways of sending.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pa_internal.hpp"

// Sees every send attempt before the client or text is checked, including those that then fail.
// Being atomic, it can be set from another thread.
std::atomic<void (*)(int, const char *, int, const char *)> pabus_send_observer{nullptr};

struct pabus_client {
    qm7bus_client record{};  // first: the callbacks find the state through its user data
    policy_agent_handle *user_data = nullptr;
    char *url = nullptr;
    char *ua_path = nullptr;
    char *group = nullptr;
    // presence: 1 means nothing connected, 2 means some peer connected, 3 means a DM client was
    // seen; it is set by pabus_on_presence. released goes false just before the client starts and
    // back true from the release callback, and wait_released spins on it.
    std::atomic<int> presence{1};
    std::atomic<bool> released{true};
    bool ll_initialised = false;
};

namespace {

// Groups added to the destination of every pabus_send_to_target message.
const char *const flow_groups[] = {"update-listener", "policy-agent", "nodeagent-ui"};

pabus_client *state_of(qm7bus_client *c) { return c ? static_cast<pabus_client *>(c->user_data) : nullptr; }

void pabus_ll_debug(const char *text) { PA_LOG(PA_DBGV, "%s", text); }

// Reads the whole file. The buffer and length count one byte past the file content.
bus_pem_buffer *pabus_read_pem(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) {
        PA_LOG(PA_ERR, "Failed to open %s", path);
        return nullptr;
    }
    if (fseek(f, 0, SEEK_END) != 0) {
        PA_LOG(PA_ERR, "Failed to seek %s", path);
        fclose(f);
        return nullptr;
    }
    long size = ftell(f);
    if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
        PA_LOG(PA_ERR, "Failed to rewind %s", path);
        fclose(f);
        return nullptr;
    }
    char *data = static_cast<char *>(pa_malloc(static_cast<size_t>(size) + 1));
    size_t got = 0;
    // fread may return less than asked, so reading loops. A zero read before the size is reached
    // discards everything.
    while (got < static_cast<size_t>(size)) {
        size_t n = fread(data + got, 1, static_cast<size_t>(size) - got, f);
        if (n == 0) {
            if (ferror(f))
                PA_LOG(PA_ERR, "Failed to read from %s", path);
            free(data);
            fclose(f);
            return nullptr;
        }
        got += n;
    }
    fclose(f);
    auto *buf = static_cast<bus_pem_buffer *>(pa_malloc(sizeof(bus_pem_buffer)));
    buf->data = data;
    buf->length = static_cast<uint32_t>(size) + 1;
    buf->format = QM7BUS_FORMAT_PEM;
    return buf;
}

void free_pem(bus_pem_buffer *b) {
    if (b) {
        free(b->data);
        free(b);
    }
}

void free_pem_list(bus_pem_buffer **list) {
    if (!list)
        return;
    for (bus_pem_buffer **p = list; *p; ++p)
        free_pem(*p);
    free(list);
}

// Frees and nulls every part and sets the kind to NONE, so free_state does not release the
// identity a second time.
void pabus_release_identity(bus_identity *id) {
    free_pem_list(id->x509.chain);
    free_pem_list(id->x509.trust);
    free_pem(id->x509.private_key);
    id->x509.chain = nullptr;
    id->x509.trust = nullptr;
    id->x509.private_key = nullptr;
    id->kind = QM7BUS_IDENTITY_NONE;
}

// Logs every address of the identity. Returns a copy of the first name of the given kind, which
// the caller frees, or null.
char *pabus_identity_name(pabus_client *c, int kind) {
    bus_address *chain = nullptr;
    qm7bus_get_identity_data(&c->record.identity, &chain, nullptr, nullptr);
    char *found = nullptr;
    for (bus_address *a = chain; a; a = a->next) {
        if (a->kind == QM7BUS_ADDR_UA)
            PA_LOG(PA_INFO, "type=%d, ua=%s", a->kind, a->name);
        else if (a->kind == QM7BUS_ADDR_GROUP)
            PA_LOG(PA_INFO, "type=%d, group=%s", a->kind, a->name);
        else if (a->kind == QM7BUS_ADDR_SPECIAL)
            PA_LOG(PA_INFO, "type=%d, special=%d", a->kind, a->special);
        else
            PA_LOG(PA_INFO, "type=%d, next=%p", a->kind, static_cast<void *>(a->next));
        if (!found && a->kind == kind && a->name)
            found = pa_strdup(a->name);
    }
    qm7bus_free_address(chain, 1);
    return found;
}

void pabus_on_release(qm7bus_client *c) {
    if (pabus_client *s = state_of(c))
        s->released.store(true);
}

std::string render_connected(const bus_address *a) {
    if (a->kind == QM7BUS_ADDR_UA || a->kind == QM7BUS_ADDR_GROUP)
        return a->name ? a->name : "";
    char buf[64];
    if (a->kind == QM7BUS_ADDR_SPECIAL) {
        if (a->special == QM7BUS_SPECIAL_DM_CLIENT)
            return "DM-CLIENT";
        if (a->special == QM7BUS_SPECIAL_BROKER)
            return "BROKER";
        pa_format(buf, sizeof buf, "<UNKNOWN SPECIAL %d>", a->special);
        return buf;
    }
    pa_format(buf, sizeof buf, "<UNKNOWN TYPE %d>", a->kind);
    return buf;
}

std::string render_disconnected(const bus_address *a) {
    char buf[64];
    switch (a->kind) {
    case QM7BUS_ADDR_UA:
        return std::string("<UA: ") + (a->name ? a->name : "") + "> ";
    case QM7BUS_ADDR_GROUP:
        return std::string("<GRP: ") + (a->name ? a->name : "") + ">";
    case QM7BUS_ADDR_SPECIAL:
        if (a->special == QM7BUS_SPECIAL_DM_CLIENT)
            return "<DM-CLIENT>";
        if (a->special == QM7BUS_SPECIAL_BROKER)
            return "<BROKER>";
        pa_format(buf, sizeof buf, "<UNKNOWN SPECIAL %d>", a->special);
        return buf;
    default:
        pa_format(buf, sizeof buf, "<UNKNOWN TYPE %d>", a->kind);
        return buf;
    }
}

// dm_client starts true if presence was already 3, so once a DM client is seen, presence stays 3
// in later callbacks. counted covers this call only: a callback with only disconnects drops
// presence from 2 to 1.
void pabus_on_presence(qm7bus_client *c, bus_address *connected, bus_address *disconnected) {
    pabus_client *s = state_of(c);
    if (!s)
        return;
    bool dm_client = s->presence.load() == 3;
    int counted = 0;
    for (bus_address *a = connected; a; a = a->next) {
        std::string label = render_connected(a);
        if (a->kind == QM7BUS_ADDR_SPECIAL && a->special == QM7BUS_SPECIAL_DM_CLIENT)
            dm_client = true;
        PA_LOG(PA_DBG, "Connected: %s", label.c_str());
        notify_connection(label.c_str(), s->user_data);
        ++counted;
    }
    for (bus_address *a = disconnected; a; a = a->next)
        PA_LOG(PA_WARN, "Disconnected: %s", render_disconnected(a).c_str());
    s->presence.store(dm_client ? 3 : counted > 0 ? 2 : 1);
}

void pabus_on_status(qm7bus_client *, int status) {
    static const char *const texts[] = {"running",           "resolution failed",  "connection failed",
                                        "registration failed", "connection broke", "connection aborted",
                                        "client stopped",    "start"};
    // Only 0 and 7 are informational. Statuses 1 to 6 are errors, and anything else is logged by
    // number, which keeps the index within the table.
    if (status == 0 || status == 7)
        PA_LOG(PA_INFO, "Orvix Bus connection: %s", texts[status]);
    else if (status >= 1 && status <= 6)
        PA_LOG(PA_ERR, "Orvix Bus error: %s", texts[status]);
    else
        PA_LOG(PA_ERR, "Orvix Bus error: condition=%d", status);
}

// The delivery callback owns a sent message: it frees the data, the destination chain and the
// message itself.
void pabus_on_delivered(qm7bus_client *, bus_message *m, void *, int ok) {
    if (!m)
        return;
    PA_LOG(PA_DBG, "BUS %s %05x %s", ok ? "ACK" : "ERR", m->stream_id, m->data ? m->data : "");
    free(m->data);
    qm7bus_free_address(m->destination, 1);
    free(m);
}

void pabus_dispatch_received(pabus_client *s, bus_message *m) {
    PA_LOG(PA_DBG, "BUS RCV : %05x %s", m->stream_id, m->data);
    policy_agent_on_message(s->user_data, m->data, static_cast<uint32_t>(m->length), m->source);
}

void pabus_on_message(qm7bus_client *c, bus_message *m) {
    pabus_client *s = state_of(c);
    if (!s || !m || !m->data)
        return;
    // Any message whose text contains "orvix.sota-report" anywhere is dropped before it reaches
    // the agent.
    if (strstr(m->data, "orvix.sota-report"))
        return;
    pabus_dispatch_received(s, m);
}

// Busy-waits in 100 µs sleeps until the release callback has run.
void wait_released(pabus_client *s) {
    while (!s->released.load())
        usleep(100);
}

void free_state(pabus_client *s) {
    if (s->record.identity.kind == QM7BUS_IDENTITY_X509)
        pabus_release_identity(&s->record.identity);
    if (s->ll_initialised)
        qm7bus_fini_ll();  // waits for the library's client thread to end
    free(s->ua_path);
    free(s->group);
    free(s->url);
    delete s;
}

// With groups, the target address is followed by the three flow groups. The sent length includes
// the terminating NUL.
int send_common(pabus_client *c, const char *text, int kind, const char *name, bool groups) {
    if (auto observe = pabus_send_observer.load())
        observe(kind, name, groups ? 1 : 0, text);
    if (!c || !text)
        return -1;
    auto *m = static_cast<bus_message *>(pa_malloc(sizeof(bus_message)));
    m->data = pa_strdup(text);
    int rc = qm7bus_chain_address(&m->destination, kind, name, groups ? 0 : 1);
    if (rc != 0) {
        free(m->data);
        free(m);
        PA_LOG(PA_ERR, "Failed to get address for %s", name ? name : "DM-CLIENT");
        return rc;
    }
    if (groups)
        for (const char *g : flow_groups)
            qm7bus_chain_address(&m->destination, QM7BUS_ADDR_GROUP, g, 1);
    m->content_type = "application/json";
    m->length = strlen(text) + 1;
    rc = qm7bus_send_message(&c->record, m, nullptr);
    // After a successful send the message is the library's until the delivery callback: the id is
    // read from it only when it was not taken.
    if (rc != 0) {
        PA_LOG(PA_INFO, "qm7bus_send_message status=%d, target=%s, id=%05x, msg=%s", rc, name ? name : "DM-CLIENT",
               m->stream_id, text);
        free(m->data);
        qm7bus_free_address(m->destination, 1);
        free(m);
        return rc;
    }
    PA_LOG(PA_INFO, "qm7bus_send_message status=%d, target=%s, msg=%s", rc, name ? name : "DM-CLIENT", text);
    return 0;
}

} // namespace

// Sets up the library, identity and callbacks, then starts the client. If the start fails, the
// client is stopped and its release awaited before its state is freed.
pabus_client *pabus_init(const char *node, const char *cert_dir, const char *url, void *user_data) {
    if (!url || !cert_dir)
        return nullptr;
    auto *s = new pabus_client;
    qm7bus_ll_config ll{};
    ll.debug = pabus_ll_debug;
    qm7bus_init_ll(&ll);
    s->ll_initialised = true;
    s->url = pa_strdup(url);
    s->record.presence = 1;
    s->record.release = pabus_on_release;
    s->record.on_presence = pabus_on_presence;
    s->record.on_status = pabus_on_status;
    s->record.on_delivery = pabus_on_delivered;
    s->record.on_message = pabus_on_message;

    // For example, cert_dir "/etc/certs" and node "pa" give "/etc/certs/pa/private.pem" and the CA
    // "/etc/certs/pa/../ca/ca.pem".
    std::string dir = node ? std::string(cert_dir) + "/" + node : std::string(cert_dir);
    std::string key_path = dir + "/private.pem", cert_path = dir + "/cert.pem", ca_path = dir + "/../ca/ca.pem";
    bus_identity &id = s->record.identity;
    id.kind = QM7BUS_IDENTITY_X509;
    id.x509.private_key = pabus_read_pem(key_path.c_str());
    id.x509.trust = static_cast<bus_pem_buffer **>(pa_malloc(2 * sizeof(bus_pem_buffer *)));
    id.x509.trust[0] = pabus_read_pem(ca_path.c_str());
    id.x509.chain = static_cast<bus_pem_buffer **>(pa_malloc(2 * sizeof(bus_pem_buffer *)));
    id.x509.chain[0] = pabus_read_pem(cert_path.c_str());
    // A missing CA or certificate drops the whole identity (kind NONE). A missing private key
    // alone does not.
    if (!id.x509.trust[0] || !id.x509.chain[0])
        pabus_release_identity(&id);

    s->ua_path = pabus_identity_name(s, QM7BUS_ADDR_UA);
    s->group = pabus_identity_name(s, QM7BUS_ADDR_GROUP);
    PA_LOG(PA_INFO, "node=%s, cert_dir=%s", s->ua_path ? s->ua_path : "(null)", dir.c_str());

    s->user_data = static_cast<policy_agent_handle *>(user_data);
    s->record.user_data = s;
    // released is set false before the start, so wait_released waits for the release callback.
    s->released.store(false);
    int rc = qm7bus_init_client(&s->record, s->url);
    if (rc == 0)
        return s;
    qm7bus_stop_client(&s->record);
    wait_released(s);
    free_state(s);
    PA_LOG(PA_ERR, "Failed to init qm7bus client err=%d.", rc);
    return nullptr;
}

// Stops the client and waits for its release. The state stays allocated until pabus_free.
void pabus_stop(pabus_client *client) {
    if (!client)
        return;
    qm7bus_stop_client(&client->record);
    wait_released(client);
}

void pabus_free(pabus_client *client) {
    if (client)
        free_state(client);
}

int pabus_send_to_target(pabus_client *client, const char *text, int kind, const char *name) {
    return send_common(client, text, kind, name, true);
}

int pabus_send(pabus_client *client, const char *text, int kind, const char *name) {
    return send_common(client, text, kind, name, false);
}

// Targets the DM client's special address plus the flow groups; the send result is discarded.
void pabus_send_to_nodeagent(pabus_client *client, const char *text) {
    (void)pabus_send_to_target(client, text, QM7BUS_ADDR_SPECIAL, nullptr);
}
