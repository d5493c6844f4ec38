// Requests the agent repeats on its own: the daemon's campaign list, the vehicle's OTA mode, the vehicle
// lock state and a fresh check of the install policies; at most one of the first two every 30 s, and two
// delay threads that repeat them while a campaign ends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "internal.h"

// One delay thread. The flags are read and written whole by the runner and the thread; the package
// texts (60-s thread) only under mu.
struct delay_thread_info {
    // Joined before it is reused, by start_delay_thread for a finished run and by
    // delay_threads_stop at shutdown.
    std::thread thread;
    // Set to 1 by start_delay_thread before the thread is created. It is cleared by the thread on
    // every exit, or by the start itself when creation throws. Each thread loops only while it is
    // nonzero.
    std::atomic<int> running{0};
    std::mutex mu;
    std::string name, type, version;
    // While the thread runs, a start request with this at 0 moves start_time to now. Any other
    // value leaves the running wait alone.
    std::atomic<uint8_t> install_consent{0};
    // For the 30-s thread, 0 ends the loop after its first round of sends.
    std::atomic<int> repeat{0};
    // Milliseconds from delay_now. The 30-s thread reads it once at its start, so a later push
    // does not change its cycle. The 60-s thread reads it on every check, so a push restarts its
    // 60-s wait.
    std::atomic<int64_t> start_time{0};
};

namespace {

// Lets json_ptr drop its reference with json_object_put whenever it leaves scope, early returns
// included.
struct json_put {
    void operator()(json_object *o) const { json_object_put(o); }
};
using json_ptr = std::unique_ptr<json_object, json_put>;

// When null, wall_now uses time().
std::atomic<time_t (*)()> g_wall_clock{nullptr};
// When null, delay_now uses currentms().
std::atomic<int64_t (*)()> g_delay_clock{nullptr};
// Wall time of the last successful spaced send of each request. 0 means none yet, which lets the
// next one go at once. periodic_reset returns both to 0.
std::atomic<time_t> g_last_query{0}, g_last_ota{0};
// Set by the 30-s thread once an OTA mode request went out while the campaign had ended or was not
// executing. show_campaign_result treats it like an OTA mode exit, and reset_campaign_state clears
// it.
std::atomic<uint8_t> g_ota_retry_done{0};

// The recent request ids of each kind (the answers name one in "reply-to").
constexpr size_t kRecentIds = 8;
std::mutex g_ids_mu;
// One FIFO per request_kind, indexed by the enum's integer value, so that value must lie in 0..2.
std::deque<std::string> g_ids[3];

// The delay threads: stop ends both (their one-second waits wake at once).
std::mutex g_threads_mu; // guards the thread handles and g_stopping
// Notified only by delay_threads_stop. g_stopping blocks new starts until delay_threads_open
// clears it.
std::condition_variable g_wake;
bool g_stopping = false;
delay_thread_info g_delay30, g_delay60;

// Indexed by send_policy_check_message's stage_index, which rejects anything outside 0..2.
const char *const kStageNames[] = {"download", "update", "retire"};

int64_t delay_now() {
    auto clock = g_delay_clock.load();
    return clock ? clock() : currentms();
}

// Keeps only the last kRecentIds ids per kind. The ninth push drops the oldest, so an answer to a
// request nine sends back is no longer taken as the agent's own.
void remember(panelbridge::request_kind kind, const std::string &id) {
    std::lock_guard lk(g_ids_mu);
    auto &ids = g_ids[static_cast<int>(kind)];
    ids.push_back(id);
    if (ids.size() > kRecentIds)
        ids.pop_front();
}

// {"type": type, "reply-id": a new random id}, remembered before it goes out.
int send_request(const char *type, panelbridge::request_kind kind, int to_nodeagent) {
    // The id is remembered before the send, so an answer arriving right after it can already
    // match. It stays remembered even when the send fails.
    std::string id = std::to_string(get_random_num());
    json_ptr o(json_object_new_object());
    json_object_object_add(o.get(), "type", json_object_new_string(type));
    json_object_object_add(o.get(), "reply-id", json_object_new_string(id.c_str()));
    remember(kind, id);
    // Query-updates goes out with to_nodeagent 1; the OTA mode and lock-out requests go out with
    // 0.
    return panelbridge::client_send_qm7bus(json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN), to_nodeagent);
}

// The spacing and send of send_query_updates and send_ota_mode_request.
int send_spaced(int force, std::atomic<time_t> &last, int (*send)(), const char *type) {
    // When the node agent is not ready, nothing is sent and last is left as it was, so the next
    // call is not held back.
    if (!qm7bus_nodeagent_is_ready()) {
        panelbridge::status_line();
        return 0;
    }
    // force skips only the spacing check. A forced send that succeeds still updates last and so
    // delays the next unforced one.
    if (!force) {
        // Example: last 1000, now 1020 gives 20, so the request is held; now 1030 gives 30, so it
        // is sent.
        time_t before = last.load();
        // A signed 32-bit difference: a clock set back holds the request until it passed the last send.
        if (before != 0 && static_cast<int32_t>(panelbridge::wall_now() - before) < 30)
            return 0;
    }
    // A failed send leaves last untouched, so the next call may retry at once. The function
    // returns 1 only when the request actually went out.
    if (send() != 0) {
        HMI_DEBUG("Client send %s Failed!", type);
        return 0;
    }
    last = panelbridge::wall_now();
    return 1;
}

// Waits one second or until the threads are stopped; false when stopped.
bool delay_sleep() {
    // The predicate is checked under g_threads_mu, so a stop that came before the wait began is
    // still seen. wait_for returns the predicate, which is true when stopping, hence the negation.
    std::unique_lock lk(g_threads_mu);
    return !g_wake.wait_for(lk, std::chrono::seconds(1), [] { return g_stopping; });
}

void start_delay_thread(delay_thread_info *ti, void *(*fn)(delay_thread_info *)) {
    std::lock_guard lk(g_threads_mu);
    // A second thread is never started for the same info. Only a zero install_consent pushes the
    // start time forward.
    if (ti->running.load()) {
        if (ti->install_consent.load() == 0)
            ti->start_time = delay_now();
        HMI_DEBUG("delay thread is already running ti->pkgInfo->is_install_consent %d !!", ti->install_consent.load());
        return;
    }
    // After delay_threads_stop, no thread starts until delay_threads_open.
    if (g_stopping)
        return;
    // Assigning a new std::thread to a joinable one would call std::terminate, so the old handle
    // must be joined first.
    if (ti->thread.joinable()) // the last run has finished its work; collect it
        ti->thread.join();
    // Set before the thread exists, so the thread's first loop check sees 1.
    ti->running = 1;
    ti->start_time = delay_now(); // the first wait starts now, however late the thread runs
    // std::thread's constructor throws std::system_error when no thread can be started. running is
    // reset so a later start can try again.
    try {
        ti->thread = std::thread(fn, ti);
    } catch (const std::system_error &) {
        HMI_DEBUG("delay pthread ERROR in open pthread");
        ti->running = 0;
        return;
    }
    // The logged number is a hash of the std::thread id, not the system's thread id.
    HMI_DEBUG("pthread be CREATED: pthread id:%ld", static_cast<long>(std::hash<std::thread::id>{}(ti->thread.get_id())));
}

} // namespace

namespace panelbridge {

void set_wall_clock(time_t (*clock)()) { g_wall_clock.store(clock); }
time_t wall_now() {
    auto clock = g_wall_clock.load();
    return clock ? clock() : time(nullptr);
}
void set_delay_clock(int64_t (*clock)()) { g_delay_clock.store(clock); }

// A null or empty reply-to never matches. Any other text matches only one of the last kRecentIds
// ids sent for that kind.
bool is_own_request(request_kind kind, const char *reply_to) {
    if (!reply_to || !*reply_to)
        return false;
    std::lock_guard lk(g_ids_mu);
    for (const auto &id : g_ids[static_cast<int>(kind)])
        if (id == reply_to)
            return true;
    return false;
}

// Read by show_campaign_result, and set or cleared by the 30-s thread and reset_campaign_state.
uint8_t ota_retry_done() { return g_ota_retry_done.load(); }
void set_ota_retry_done(uint8_t value) { g_ota_retry_done = value; }

void delay30_set(uint8_t install_consent, int repeat) {
    g_delay30.install_consent = install_consent;
    g_delay30.repeat = repeat;
}
void delay30_set_install_consent(uint8_t install_consent) { g_delay30.install_consent = install_consent; }
void delay30_start() { start_delay_thread(&g_delay30, r407_30sec_delay_thread_function); }
bool delay30_running() { return g_delay30.running.load() != 0; }

// The texts are copied under mu before the start, so a running 60-s thread uses the newest package
// when its wait ends. Null texts are stored as empty.
void delay60_start(const char *name, const char *type, const char *version) {
    {
        std::lock_guard lk(g_delay60.mu);
        g_delay60.name = name ? name : "";
        g_delay60.type = type ? type : "";
        g_delay60.version = version ? version : "";
    }
    start_delay_thread(&g_delay60, r407_60sec_delay_thread_function);
}
bool delay60_running() { return g_delay60.running.load() != 0; }

// Must run after delay_threads_stop before either delay thread can start again.
void delay_threads_open() {
    std::lock_guard lk(g_threads_mu);
    g_stopping = false;
}

void delay_threads_stop() {
    {
        // The flag is set and notify_all is sent under the lock, so a thread between its running
        // check and its wait cannot miss the stop. The joins that follow run outside the lock,
        // because the threads' delay_sleep takes g_threads_mu.
        std::lock_guard lk(g_threads_mu);
        g_stopping = true;
        g_wake.notify_all();
    }
    // Only the runner and the start begin threads, and both have finished here.
    for (delay_thread_info *ti : {&g_delay30, &g_delay60})
        if (ti->thread.joinable())
            ti->thread.join();
}

// After this, the next spaced sends go out at once, and answers to earlier requests are no longer
// recognized.
void periodic_reset() {
    g_last_query = 0;
    g_last_ota = 0;
    std::lock_guard lk(g_ids_mu);
    for (auto &ids : g_ids)
        ids.clear();
}

} // namespace panelbridge

extern "C" {

PANELBRIDGE_API int send_query_updates_msg(void) {
    return send_request("orvix.query-updates", panelbridge::request_kind::query_updates, 1);
}

PANELBRIDGE_API int send_ota_mode_request_msg(void) {
    return send_request("orvix.ota-mode-request", panelbridge::request_kind::ota_mode, 0);
}

PANELBRIDGE_API int send_query_updates(int force) {
    return send_spaced(force, g_last_query, send_query_updates_msg, "orvix.query-updates");
}

PANELBRIDGE_API int send_ota_mode_request(int force) {
    return send_spaced(force, g_last_ota, send_ota_mode_request_msg, "orvix.ota-mode-request");
}

// Sent without spacing and without a readiness check; a failure is only logged.
PANELBRIDGE_API void sendQueryLockOutInfoToSA(void) {
    HMI_DEBUG("In the function of sendlockoutinfotoSA ");
    if (send_request("orvix.quelvin.lock-out-info", panelbridge::request_kind::lock_out, 0) != 0)
        HMI_DEBUG("LOCK Client sendQuelvinLockOutInfo string is Failed!");
}

// stage_index 0, 1 or 2 picks "download", "update" or "retire"; any other value sends nothing. The
// body always says satisfied "false", scope "package", and holds one vehicle-speed policy with the
// given kmph.
PANELBRIDGE_API void send_policy_check_message(const char *name, const char *type, const char *version, int kmph,
                                               int stage_index) {
    if (stage_index < 0 || stage_index > 2) {
        HMI_DEBUG("Client send policy-check-query string is Failed!");
        return;
    }
    json_ptr o(json_object_new_object());
    json_object_object_add(o.get(), "type", json_object_new_string("orvix.hmi-policy-check-query"));
    json_object *body = json_object_new_object();
    json_object_object_add(body, "satisfied", json_object_new_string("false"));
    json_object_object_add(body, "scope", json_object_new_string("package"));
    // A fresh random reference on each call. Unlike send_request's id, it is not remembered.
    json_object_object_add(body, "reference", json_object_new_string(std::to_string(get_random_num()).c_str()));
    json_object_object_add(body, "stage", json_object_new_string(kStageNames[stage_index]));
    json_object *policies = json_object_new_array();
    json_object *speed = json_object_new_object();
    json_object_object_add(speed, "type", json_object_new_string("quelvin:vehicle_speed"));
    json_object_object_add(speed, "kmph", json_object_new_int(kmph));
    json_object_array_add(policies, speed);
    json_object_object_add(body, "policies", policies);
    json_object *package = json_object_new_object();
    json_object_object_add(package, "name", json_object_new_string(name ? name : ""));
    json_object_object_add(package, "type", json_object_new_string(type ? type : ""));
    json_object_object_add(package, "version", json_object_new_string(version ? version : ""));
    json_object_object_add(body, "package", package);
    json_object_object_add(o.get(), "body", body);
    if (panelbridge::client_send_qm7bus(json_object_to_json_string_ext(o.get(), JSON_C_TO_STRING_PLAIN), 0) != 0)
        HMI_DEBUG("Client send policy-check-query string is Failed!");
}

// From start_time, the thread wakes each second. Once more than 30000 ms have passed (at about 31
// s, given the one-second waits), it tries both spaced sends, which still obey their own 30-s
// spacing. The loop ends when an OTA request went out with the campaign ended or not executing,
// when repeat is 0, when g_ota_retry_done is set, or on stop.
PANELBRIDGE_API void *r407_30sec_delay_thread_function(delay_thread_info *ti) {
    if (!ti) {
        HMI_DEBUG("delay 30sec Thread abort by no arg");
        return nullptr;
    }
    // The record is shared with the message handlers, so its flags are read with relaxed atomic
    // loads.
    const hmi_pkg_info &info = panelbridge::campaign_record();
    int64_t cycle = ti->start_time.load();
    while (ti->running.load()) {
        if (delay_now() - cycle > 30000) {
            if (send_query_updates(0))
                HMI_DEBUG("sending send_query_updates");
            if (send_ota_mode_request(0)) {
                HMI_DEBUG("sending send_ota_mode_request");
                if (__atomic_load_n(&info.campaign_ended, __ATOMIC_RELAXED) ||
                    !__atomic_load_n(&info.executing, __ATOMIC_RELAXED)) {
                    g_ota_retry_done = 1;
                    break;
                }
            }
            if (ti->repeat.load() == 0 || g_ota_retry_done.load())
                break;
            // The next 30 s count from the end of this round, not from the start.
            cycle = delay_now();
        }
        if (!delay_sleep())
            break;
    }
    HMI_DEBUG("r407_30sec_delay_thread_function thread kill ");
    HMI_DEBUG("Exit 30sec delay thread");
    // Cleared on every exit path, so start_delay_thread may start the thread again.
    ti->running = 0;
    return nullptr;
}

// The thread waits once. When more than 60000 ms have passed since start_time, which a start
// request may push forward, it sends one install-stage policy check at 20 kmph, but only if the
// record still awaits the install policy. It ends either way.
PANELBRIDGE_API void *r407_60sec_delay_thread_function(delay_thread_info *ti) {
    if (!ti) {
        HMI_DEBUG("delay 60sec Thread abort by no arg");
        return nullptr;
    }
    const hmi_pkg_info &info = panelbridge::campaign_record();
    while (ti->running.load()) {
        if (delay_now() - ti->start_time.load() > 60000) {
            if (__atomic_load_n(&info.stage, __ATOMIC_RELAXED) == HMI_STAGE_CHECK_INSTALL_POLICY_REQ) {
                // Copied under mu because delay60_start may overwrite the texts meanwhile.
                std::string name, type, version;
                {
                    std::lock_guard lk(ti->mu);
                    name = ti->name;
                    type = ti->type;
                    version = ti->version;
                }
                send_policy_check_message(name.c_str(), type.c_str(), version.c_str(), 20, 1);
            }
            break;
        }
        if (!delay_sleep())
            break;
    }
    HMI_DEBUG("Exit 60 sec delay thread");
    ti->running = 0;
    return nullptr;
}

// A component whose type equals an "others" entry flagged as not downloading gets download_state
// 2, unless it is already 2 or 4. Both counts are clamped to their arrays. The function returns 1
// if any component changed. For example, components of types A and B with others [B, no-download]
// change only B.
PANELBRIDGE_API int is_others_download_status_changed(hmi_pkg_info *info, const void *report) {
    const auto *r = static_cast<const download_report_info *>(report);
    if (!info || !r || info->campaign.component_cnt == 0)
        return 0;
    int changed = 0;
    uint32_t n = std::min<uint32_t>(info->campaign.component_cnt, HMI_MAX_COMPONENTS);
    uint32_t others = std::min<uint32_t>(r->others_count, DOWNLOAD_REPORT_MAX_OTHERS);
    for (uint32_t i = 0; i < n; ++i) {
        hmi_component &c = info->components[i];
        for (uint32_t k = 0; k < others; ++k) {
            if (r->others_type[k] && strcmp(r->others_type[k], c.type) == 0 && r->others_no_download[k] &&
                c.download_state != 2 && c.download_state != 4) {
                c.download_state = 2;
                HMI_DEBUG("Other component [%s] download status changed", c.name);
                changed = 1;
            }
        }
    }
    return changed;
}

PANELBRIDGE_API void reset_is_poli_cancel_clicked_flag(void) {
    hmi_pkg_info &info = panelbridge::campaign_record();
    // A cancel click also withdraws install consent. The click flag itself is cleared in every
    // case.
    if (info.is_poli_cancel_clicked)
        info.is_install_consent = 0;
    info.is_poli_cancel_clicked = 0;
    HMI_DEBUG("reset the pinfo->is_poli_cancel_clicked to false %d and pinfo->is_install_consent false %d ",
              info.is_poli_cancel_clicked, info.is_install_consent);
}

} // extern "C"
