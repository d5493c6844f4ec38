// The agent frame: start and stop of libflashecu, the routine table, the per-ECU connection and the
// version routine.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <new>

#include "flashecu_internal.h"
#include "isotp.h"
#include "nm_port.h"

// Indexed directly by a state value (read_locked prints entry UPDATE_IN_PROGRESS), so the order of
// these texts has to follow the numbering of the states.
const char *const agent_state_names[8] = {"UPDATE_PRE_INSTALL", "UPDATE_IN_PROGRESS", "UPDATE_COMPLETED",
                                          "UPDATE_FAILED",      "UPDATE_POSTPONED",   "UPDATE_ABORTED",
                                          "UPDATE_ROLLBACK",    "UPDATE_NONE"};

namespace {

// Size handed to diag_timer_init when the handle is built.
constexpr int kTimerSlots = 1024;
// Handed to the update-agent library as the package's failure text when a version read gives no
// answer.
constexpr char kReadFailed[] = "Not able to read version from the ECU";
// Handed to the library as the failure text when the connection opens but the interface reports
// itself down.
constexpr char kTransportDown[] = "Transport is down, please make sure that interface is UP before communication starts";

// The published handle and the routines running on it: the stop waits until none runs.
std::mutex g_lock;
// Notified by ~RoutineRef when the count of running routines drops to zero; uds_updateagent_deinit
// waits on it.
std::condition_variable g_idle;
// Set only at the end of uds_updateagent_init, after every set-up step, and cleared by
// uds_updateagent_deinit; both happen under g_lock.
uds_agent_handle *g_handle = nullptr;
// Counts the RoutineRef objects that found a handle; it changes only under g_lock.
int g_in_flight = 0;
// Read without the lock by agent_stopping, so a routine waiting on an ECU can notice the stop
// while deinit holds or waits on g_lock.
std::atomic<bool> g_stopping{false};

// Fixed answers for the routine table: slot 1 gets 0, slot 2 gets 2 and slot 6 gets 1.
int routine_zero(void *) { return 0; }
int routine_two(void *) { return 2; }
int routine_one(void *) { return 1; }

// Walks the list to its null end, destroying each node's condition variable and mutex before
// freeing the node.
void free_groups(atomic_group *g) {
    while (g) {
        atomic_group *next = g->next;
        pthread_cond_destroy(&g->cond);
        pthread_mutex_destroy(&g->lock);
        free(g);
        g = next;
    }
}

// Counts ECUs per atomic name by string comparison; a new name gets a node at the tail, so groups
// keep first-seen order. Example: ECUs with names A, B, A give A with 2 members and B with 1. If
// calloc fails, the ECU belongs to no group.
void join_group(uds_agent_handle *h, ecu_config *e) {
    atomic_group **tail = &h->groups;
    for (; *tail; tail = &(*tail)->next) {
        if (strcmp((*tail)->name, e->atomic_name) == 0) {
            ++(*tail)->members;
            return;
        }
    }
    auto *g = static_cast<atomic_group *>(calloc(1, sizeof(atomic_group)));
    if (!g) {
        FA_LOG(FA_LOG_ERR, "Memory Allocation failed\n");
        return;
    }
    // The name is borrowed from the ECU record, not copied; free_handle frees the groups before
    // the parser frees the ECUs.
    g->name = e->atomic_name;
    g->members = 1;
    pthread_cond_init(&g->cond, nullptr);
    pthread_mutex_init(&g->lock, nullptr);
    *tail = g;
}

// The order matters: the groups go first because their names point into the ECU records, and the
// ECUs go before the timer they were freed with. The explicit destructor pairs with the placement
// new into calloc memory.
void free_handle(uds_agent_handle *h) {
    free_groups(h->groups);
    free_config_parser(h->timer, h->ecus);
    diag_timer_deinit(h->timer);
    free(h->handlers);
    h->~uds_agent_handle();
    free(h);
}

// The text handed back in word 2: a copy on the calling thread, so that the caller can still copy it
// after the routine returned even when the library stops and frees the ECU records meanwhile.
char *answer_text(const ecu_config *e) {
    // There is one buffer per thread, the size of the version field, so each call on a thread
    // overwrites the text that thread got before.
    static thread_local char text[sizeof e->version];
    memcpy(text, e->version, sizeof text);
    // Forces a terminator even when the stored version fills the whole field.
    text[sizeof text - 1] = '\0';
    return text;
}

// The version read with the ECU mutex held.
int read_locked(uds_agent_handle *h, ecu_config *e, ua_request *req) {
    // An ECU being flashed is not asked: its stored version answers, and no connection is opened
    // that could disturb the install.
    if (state_get(e->state) == UPDATE_IN_PROGRESS) {
        FA_LOG(FA_LOG_INFO, "%s: %s, answering the stored version\n", e->name, agent_state_names[UPDATE_IN_PROGRESS]);
        req->version = answer_text(e);
        return 0;
    }
    // connect_ecu records its outcome in the established and link_up flags that the next two
    // checks read.
    connect_ecu(e, h->timer);
    if (!flag_get(e->established)) {
        FA_LOG(FA_LOG_ERR, "Connection not established, ignoring request...\n");
        return -1;
    }
    // The connection did open here, so it is released before failing; in the branch above nothing
    // was opened.
    if (!flag_get(e->link_up)) {
        FA_LOG(FA_LOG_ERR, "%s\n", kTransportDown);
        set_custom_message(req->package_name, kTransportDown);
        release_connection(e, h->timer);
        return -1;
    }
    // Clears the stored version before asking, so after a failed read the stored text is empty
    // rather than the previous answer.
    memset(e->version, 0, sizeof e->version);
    uint8_t data[128] = {0};
    size_t len = 0;
    int rc = -1;
    // A version method other than these two leaves rc at -1 and takes the failure path.
    if (e->version_method == VERSION_METHOD_UDS) {
        FA_LOG(FA_LOG_INFO, "Reading version using UDS\n");
        rc = read_version_uds(e, data, &len);
    } else if (e->version_method == VERSION_METHOD_J1939) {
        FA_LOG(FA_LOG_INFO, "Reading version using J1939\n");
        rc = read_version_j1939(e, data, &len);
    }
    if (rc == 0) {
        render_version(e->version, data, len, e->version_length);
        req->version = answer_text(e);
        // Only after a successful read, and only when the request names a package, is the library
        // told (package, 1, 1).
        if (req->package_name)
            ua_config_rollback_with_empty_backup(req->package_name, 1, 1);
        release_connection(e, h->timer);
        return 0;
    }
    FA_LOG(FA_LOG_ERR, "Version is not present\n");
    set_custom_message(req->package_name, kReadFailed);
    release_connection(e, h->timer);
    return -1;
}

}  // namespace

// Counts itself as running only when a handle is published, and the destructor undoes only that.
// After deinit clears the handle, new routines get null and return -1.
RoutineRef::RoutineRef() {
    std::lock_guard<std::mutex> l(g_lock);
    h_ = g_handle;
    if (h_)
        ++g_in_flight;
    else
        FA_LOG(FA_LOG_ERR, "Handler Not initialized yet\n");
}

RoutineRef::~RoutineRef() {
    if (!h_)
        return;
    std::lock_guard<std::mutex> l(g_lock);
    if (--g_in_flight == 0)
        g_idle.notify_all();
}

// The text is cut to 2600 bytes by vsnprintf, then logged and sent as the package's failure text.
void fail_text(const char *package, const char *fmt, ...) {
    char text[2600];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    FA_LOG(FA_LOG_ERR, "%s\n", text);
    set_custom_message(package, text);
}

// Without a package name nothing is sent; a non-zero library result is only logged.
void set_custom_message(const char *package, const char *text) {
    if (!package)
        return;
    if (int rc = ua_set_custom_message(package, text); rc != 0)
        FA_LOG(FA_LOG_ERR, "ua_set_custom_message error/failed : %d\n", rc);
}

// Linear search by exact name: with duplicate names the first in the list wins, and a null name
// finds nothing.
ecu_config *find_ecu(uds_agent_handle *h, const char *name) {
    if (!name)
        return nullptr;
    for (ecu_config *e = h->ecus; e; e = e->next)
        if (strcmp(e->name, name) == 0)
            return e;
    return nullptr;
}

extern "C" {
// One table serves every ECU. Slot 0 reads the version, 3 installs, 4 clears the message and 10
// reports presence; null slots are not provided.
ua_routine_table ecu_routines = {{get_ecu_version, routine_zero, routine_two, uds_ua_install, uds_ua_clear_custom_message,
                                  nullptr, routine_one, nullptr, nullptr, nullptr, uds_ua_nodeagent_presence,
                                  nullptr, nullptr, nullptr, nullptr}};
}

// Every handler returns this same table, so the routines tell ECUs apart only by the request's
// type word.
extern "C" ua_routine_table *get_uds_updateagent_routine(void) { return &ecu_routines; }

// For other protocols it returns without touching the established flag.
extern "C" void connect_ecu(ecu_config *ecu, diag_timer_ctx *timer) {
    if (ecu->protocol != PROTOCOL_CAN && ecu->protocol != PROTOCOL_CANFD) {
        FA_LOG(FA_LOG_ERR, "Protocol not supported yet\n");
        return;
    }
    int conn = transport_init(ecu->protocol, &ecu->can);
    if (conn < 0) {
        // A failed open never replaces the number of a connection that is still live.
        flag_set(ecu->established, 0);
        return;
    }
    ecu->conn = conn;
    flag_set(ecu->established, 1);
    flag_set(ecu->link_up, static_cast<uint8_t>(transport_interface_status(ecu->can.ifname, ecu->protocol)));
    // The network-management port is opened only while ecu->nm is set; release_connection frees it
    // and sets it to null.
    if (ecu->nm)
        open_nm_port(ecu->can.ifname, ecu->nm, timer);
}

// Sets conn to -1 at the end, so a second call closes nothing.
void release_connection(ecu_config *ecu, diag_timer_ctx *timer) {
    if (ecu->nm) {
        close_nm_port(timer, ecu->nm);
        free(ecu->nm);
        ecu->nm = nullptr;
    }
    if (ecu->conn >= 0)
        transport_deinit(ecu->conn, ecu->protocol);
    ecu->conn = -1;
}

extern "C" uds_agent_handle *uds_updateagent_init(const char *config_path, ua_config *ua_cfg) {
    void *mem = calloc(1, sizeof(uds_agent_handle));
    if (!mem) {
        FA_LOG(FA_LOG_ERR, "Memory Allocation Failed\n");
        return nullptr;
    }
    // Placement new gives the members their constructors while the memory still comes from calloc,
    // which free_handle undoes with the destructor and free.
    auto *h = new (mem) uds_agent_handle{};
    // With -1, deinit skips the write and close when init stops before the eventfd exists.
    h->monitor_wake = -1;
    // Cleared again so that an init after an earlier deinit does not start out stopping.
    g_stopping.store(false);
    h->timer = diag_timer_init(kTimerSlots);
    if (!h->timer) {
        h->~uds_agent_handle();
        free(h);
        FA_LOG(FA_LOG_ERR, "Unable to init timer\n");
        return nullptr;
    }
    if (ParsingXMLFile(config_path, &h->ecus) != 0) {
        FA_LOG(FA_LOG_ERR, "%s Parsing failed\n", config_path ? config_path : "(null)");
        free_handle(h);
        return nullptr;
    }
    print_parsed_config(h->ecus);

    for (ecu_config *e = h->ecus; e; e = e->next)
        ++h->ecu_count;
    // At least one element is allocated, so a configuration with no ECUs still gets a non-null
    // array; the count passed to ua_register stays 0.
    h->handlers = static_cast<ua_handler *>(calloc(h->ecu_count ? h->ecu_count : 1, sizeof(ua_handler)));
    if (!h->handlers) {
        FA_LOG(FA_LOG_ERR, "Memory Allocation Failed\n");
        free_handle(h);
        return nullptr;
    }
    int i = 0;
    for (ecu_config *e = h->ecus; e; e = e->next, ++i) {
        FA_LOG(FA_LOG_DBG, "Initializing ECU: %s\n", e->name);
        if (e->atomic_name)
            join_group(h, e);
        // Borrowed from the host's configuration, which lives as long as the process.
        e->cache_dir = ua_cfg ? ua_cfg->cache_dir : nullptr;
        // The handler's type points at the ECU's own name, which stays valid until free_handle.
        h->handlers[i] = ua_handler{e->name, get_uds_updateagent_routine, nullptr};
        FA_LOG(FA_LOG_DBG, "%s Type Handler is added into the head\n", e->name);
        // State, locks and condition variable are ready before ua_register, after which the
        // library may call the routines.
        e->state = UPDATE_NONE;
        pthread_mutex_init(&e->state_lock, nullptr);
        pthread_cond_init(&e->state_cond, nullptr);
        e->state_sync = 1;
    }
    for (atomic_group *g = h->groups; g; g = g->next) {
        FA_LOG(FA_LOG_INFO, "Atomic ID: %s\n", g->name);
        FA_LOG(FA_LOG_INFO, "Counter: %d\n", g->members);
    }
    if (ua_init(ua_cfg) != 0) {
        FA_LOG(FA_LOG_ERR, "ua_init failed\n");
        free_handle(h);
        return nullptr;
    }
    // Routines called from here on still return -1 until g_handle is published at the end.
    ua_register(h->handlers, h->ecu_count);
    ua_call_install_on_same_version();
    // Every read and install opens and closes its connection; the socket underneath is kept between
    // them, so an open costs no socket set-up (the monitor closes the kept ones of an interface that
    // goes down or away).
    isotp_keep_idle_sockets(1);
    // The run flag is set before the thread starts. If eventfd fails, the monitor is only stopped
    // through this flag.
    h->monitor_run.store(1);
    h->monitor_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Records whether the thread exists, so deinit joins only a thread that was created.
    h->monitor_started = pthread_create(&h->monitor, nullptr, interface_monitor, h) == 0;
    for (int k = 0; k < h->ecu_count; ++k)
        FA_LOG(FA_LOG_WARN, "Current report sending not supported");
    // Published last, so no routine ever sees a handle that is half built.
    std::lock_guard<std::mutex> l(g_lock);
    g_handle = h;
    return h;
}

// A null or unpublished handle still waits for running routines to finish; only a matching handle
// is unpublished.
extern "C" int uds_updateagent_deinit(uds_agent_handle *h) {
    {
        // No new routine finds the handle from here on; the ones running finish first, and one that
        // waits through response-pending answers gives up at the next.
        g_stopping.store(true);
        std::unique_lock<std::mutex> l(g_lock);
        if (g_handle == h)
            g_handle = nullptr;
        g_idle.wait(l, [] { return g_in_flight == 0; });
    }
    if (!h)
        return 0;
    // Clears the run flag, then writes the eventfd so the monitor leaves its wait at once instead
    // of at its next check.
    h->monitor_run.store(0);
    if (h->monitor_wake >= 0) {
        uint64_t one = 1;
        if (write(h->monitor_wake, &one, sizeof one) < 0) {
            // the monitor still sees the run flag within a second
        }
    }
    if (h->monitor_started)
        pthread_join(h->monitor, nullptr);
    if (h->monitor_wake >= 0)
        close(h->monitor_wake);
    free_handle(h);
    // Turned off only after every ECU's connection has gone with free_handle.
    isotp_keep_idle_sockets(0);
    return 0;
}

bool agent_stopping() { return g_stopping.load(); }

void fail_for_stop(const char *package) {
    fail_text(package, "The agent is stopping: the ECU's response-pending answers are no longer waited for");
}

// The RoutineRef lives for the whole call, so deinit cannot free the handle or ECU mid-read; the
// ECU mutex keeps the read from overlapping other routines on that ECU.
extern "C" int get_ecu_version(void *arg) {
    RoutineRef ref;
    uds_agent_handle *h = ref.get();
    auto *req = static_cast<ua_request *>(arg);
    if (!h || !req)
        return -1;
    ecu_config *e = find_ecu(h, req->type);
    if (!e) {
        FA_LOG(FA_LOG_ERR, "Can't find ECU with %s handler\n", req->type ? req->type : "(null)");
        FA_LOG(FA_LOG_INFO, "ECU is not registered\n");
        return -1;
    }
    pthread_mutex_lock(&e->lock);
    int rc = read_locked(h, e, req);
    pthread_mutex_unlock(&e->lock);
    return rc;
}

extern "C" int uds_ua_clear_custom_message(void *arg) {
    RoutineRef ref;
    auto *req = static_cast<ua_request *>(arg);
    if (!ref.get() || !req)
        return -1;
    return ua_clear_custom_message(req->package_name);
}

// Takes no RoutineRef because it never touches the handle; any value but 1 in word 1 logs as
// disconnected.
extern "C" int uds_ua_nodeagent_presence(void *arg) {
    auto *p = static_cast<ua_presence *>(arg);
    if (!p) {
        FA_LOG(FA_LOG_INFO, "nodeagent presence dp is NULL\n");
        return -1;
    }
    FA_LOG(FA_LOG_INFO, "nodeagent %s\n", p->connected == 1 ? "connected" : "disconnected");
    return 0;
}
