// The bus client of the HMI agent: one client per process, its identity from three PEM files, incoming
// messages queued for the runner, the DM client's presence, and one fixed chain for every message sent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "internal.h"

namespace {

std::mutex g_mu;                  // guards g_url and g_released
std::condition_variable g_cv;     // signalled on every release
char *g_url = nullptr;            // held while the client may be restarted
bool g_released = true;
qm7bus_client g_client{};
bus_pem_buffer *g_chain[2]{};
bus_pem_buffer *g_trust[2]{};
// Connections of the DM client the broker reported present: a restarted DM client may connect before
// its old connection's end is reported, so one disconnect must not hide the other.
std::atomic<int> g_dm_present{0};
std::atomic<int> g_restarts{0};
std::atomic<int (*)(const char *, int)> g_send_hook{nullptr};

void client_on_debug(const char *text) { HMI_DEBUG("%s", text); }

bus_pem_buffer *client_read_pem(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        HMI_DEBUG("Failed to open %s", path.c_str());
        return nullptr;
    }
    auto *buf = static_cast<bus_pem_buffer *>(f_malloc(sizeof(bus_pem_buffer)));
    buf->format = QM7BUS_FORMAT_PEM;
    off_t size = lseek(fd, 0, SEEK_END);
    bool ok = true;
    if (size < 0 || size >= static_cast<off_t>(UINT32_MAX)) {
        HMI_DEBUG("Failed to seek %s", path.c_str());
        ok = false;
    } else if (lseek(fd, 0, SEEK_SET) != 0) {
        HMI_DEBUG("Failed to rewind %s", path.c_str());
        ok = false;
    }
    if (ok) {
        buf->data = static_cast<char *>(f_malloc(static_cast<size_t>(size) + 1));
        buf->length = static_cast<uint32_t>(size) + 1;
        off_t done = 0;
        while (ok && done < size) {
            ssize_t n = read(fd, buf->data + done, static_cast<size_t>(size - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                HMI_DEBUG("Failed to read from %s", path.c_str());
            ok = n > 0;
            done += ok ? n : 0;
        }
    }
    close(fd);
    if (!ok) {
        free(buf->data);
        free(buf);
        return nullptr;
    }
    return buf;
}

void free_pem(bus_pem_buffer *&buf) {
    if (buf) {
        free(buf->data);
        free(buf);
        buf = nullptr;
    }
}

void drop_identity() {
    free_pem(g_chain[0]);
    free_pem(g_trust[0]);
    free_pem(g_client.identity.x509.private_key);
    g_client.identity = bus_identity{};
}

void client_on_release(qm7bus_client *client) {
    std::lock_guard lk(g_mu);
    if (g_url) {
        ++g_restarts;
        g_dm_present = 0; // the new connection gets a fresh snapshot of who is present
        // Restarting from the release callback is allowed; the record stays the same. The lock is held
        // so that a concurrent client_stop finds either the new client or no URL.
        if (qm7bus_init_client(client, g_url) == 0)
            return;
        HMI_DEBUG("qm7bus client restart failed");
    }
    g_released = true;
    g_cv.notify_all();
}

const char *label(const bus_address *a, char *buf, size_t size) {
    switch (a->kind) {
    case QM7BUS_ADDR_SPECIAL:
        if (a->special == QM7BUS_SPECIAL_DM_CLIENT)
            return "<DM-CLIENT>";
        if (a->special == QM7BUS_SPECIAL_BROKER)
            return "<BROKER>";
        snprintf(buf, size, "<UNKNOWN SPECIAL %d>", a->special);
        return buf;
    case QM7BUS_ADDR_UA: snprintf(buf, size, "<UA: %s> ", a->name ? a->name : ""); return buf;
    case QM7BUS_ADDR_GROUP: snprintf(buf, size, "<GRP: %s>", a->name ? a->name : ""); return buf;
    default: snprintf(buf, size, "<UNKNOWN TYPE %d>", a->kind); return buf;
    }
}

void client_on_presence(qm7bus_client *, bus_address *connected, bus_address *disconnected) {
    char buf[512];
    for (const bus_address *a = connected; a; a = a->next) {
        HMI_DEBUG("CONNECTED: %s", label(a, buf, sizeof buf));
        if (a->kind == QM7BUS_ADDR_SPECIAL && a->special == QM7BUS_SPECIAL_DM_CLIENT)
            ++g_dm_present;
    }
    for (const bus_address *a = disconnected; a; a = a->next) {
        HMI_DEBUG("DISCONNECTED: %s", label(a, buf, sizeof buf));
        if (a->kind == QM7BUS_ADDR_SPECIAL && a->special == QM7BUS_SPECIAL_DM_CLIENT) {
            int n = g_dm_present.load();
            while (n > 0 && !g_dm_present.compare_exchange_weak(n, n - 1)) {
            }
        }
    }
}

void client_on_status(qm7bus_client *, int) { HMI_DEBUG("qm7bus status!"); }

void free_message(bus_message *m) {
    free(m->data);
    qm7bus_free_address(m->destination, 1);
    free(m);
}

void client_on_delivered(qm7bus_client *, bus_message *message, void *, int) {
    HMI_DEBUG("qm7bus deliverted!\n");
    if (message)
        free_message(message);
}

void client_on_message(qm7bus_client *, bus_message *message) {
    if (!message || !message->data)
        return;
    if (message->length == 0) {
        HMI_DEBUG("Empty incoming message (%ld)?", static_cast<long>(message->length));
        return;
    }
    uint32_t length = message->length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(message->length);
    panelbridge::agent_on_message(message->data, length, message->source);
}

} // namespace

namespace panelbridge {

int client_start(const char *, const char *cert_dir, const char *node_name, const char *broker_url) {
    {
        std::lock_guard lk(g_mu);
        if (!g_released)
            return QM7BUS_ERR_BUSY;
        free(g_url);
        g_url = nullptr;
    }
    // A restart that failed inside the release callback leaves the record with the bus library; hand
    // it back (its release finds no URL) so that the record can start again.
    qm7bus_stop_client(&g_client);
    {
        std::lock_guard lk(g_mu);
        g_url = f_strdup(broker_url ? broker_url : "");
        g_released = false;
    }
    g_dm_present = 0;
    qm7bus_ll_config ll{};
    ll.debug = client_on_debug;
    qm7bus_init_ll(&ll); // matched by the qm7bus_fini_ll of client_stop
    drop_identity();
    g_client = qm7bus_client{};
    g_client.presence = 1;
    g_client.release = client_on_release;
    g_client.on_presence = client_on_presence;
    g_client.on_status = client_on_status;
    g_client.on_delivery = client_on_delivered;
    g_client.on_message = client_on_message;

    std::string dir = cert_dir ? cert_dir : "", node = node_name ? node_name : "";
    g_client.identity.kind = QM7BUS_IDENTITY_X509;
    g_client.identity.x509.private_key = client_read_pem(dir + "/" + node + "/private.pem");
    g_trust[0] = client_read_pem(dir + "/ca/ca.pem");
    g_client.identity.x509.trust = g_trust;
    g_chain[0] = client_read_pem(dir + "/" + node + "/cert.pem");
    g_client.identity.x509.chain = g_chain;
    if (!g_trust[0] || !g_chain[0]) {
        // Without the CA or the certificate the client starts without identity.
        free_pem(g_trust[0]);
        free_pem(g_chain[0]);
        g_client.identity.kind = QM7BUS_IDENTITY_NONE;
        g_client.identity.x509.trust = nullptr;
        g_client.identity.x509.chain = nullptr;
    }
    std::string url;
    {
        std::lock_guard lk(g_mu);
        url = g_url;
    }
    return qm7bus_init_client(&g_client, url.c_str());
}

void client_stop() {
    char *url = nullptr;
    {
        std::lock_guard lk(g_mu);
        url = g_url;
        g_url = nullptr; // the release callback must not start the client again
        if (g_released) {
            free(url);
            return;
        }
    }
    int rc = qm7bus_stop_client(&g_client);
    free(url);
    // The record and the identity stay in place until the library has released the client.
    {
        std::unique_lock lk(g_mu);
        if (rc == QM7BUS_ERR_STOPPED) // nothing runs on the record (a restart that failed)
            g_released = true;
        if (!g_cv.wait_for(lk, std::chrono::seconds(5), [] { return g_released; }))
            HMI_DEBUG("qm7bus client was not released in time");
    }
    qm7bus_fini_ll();
}

void set_send_hook(int (*hook)(const char *, int)) { g_send_hook.store(hook); }
void set_dm_present(int present) { g_dm_present = present ? 1 : 0; }

int client_send_qm7bus(const char *json_text, int to_nodeagent) {
    if (!json_text)
        return -1;
    if (auto hook = g_send_hook.load())
        return hook(json_text, to_nodeagent);
    auto *m = static_cast<bus_message *>(f_malloc(sizeof(bus_message)));
    m->content_type = "application/json";
    m->data = f_strdup(json_text);
    m->length = strlen(json_text) + 1;
    if (to_nodeagent)
        qm7bus_chain_address(&m->destination, QM7BUS_ADDR_SPECIAL, QM7BUS_SPECIAL_NAME(QM7BUS_SPECIAL_DM_CLIENT), 1);
    for (const char *group : {"update-listener", "nodeagent-ui", "policy-agent", "system-agent", "hmi-sim"})
        qm7bus_chain_address(&m->destination, QM7BUS_ADDR_GROUP, group, 1);
    qm7bus_chain_address(&m->destination, QM7BUS_ADDR_UA, "/QNODE/COLLECTOR", 1);
    int rc = qm7bus_send_message(&g_client, m, nullptr);
    if (rc != 0) {
        free_message(m);
        return rc;
    }
    HMI_DEBUG("%s() - Send Message: %s", "client_send_qm7bus", redact_message(json_text).c_str());
    return 0;
}

int client_identity_kind() { return g_client.identity.kind; }
int client_restart_count() { return g_restarts.load(); }
qm7bus_client *client_record() { return &g_client; }

} // namespace panelbridge

extern "C" {
PANELBRIDGE_API int qm7bus_nodeagent_is_ready(void) { return g_dm_present.load() > 0 ? 1 : 0; }
PANELBRIDGE_API const char *qm7bus_get_version(void) { return qm7bus_version(); }
}
