// The update flow: the update start (vehicle lock, the update-in-progress file, the query-updates poll),
// the answers to the poll with the unlock at the campaign's end, the install status of approved packages,
// booked time windows, download consent, and the messages the host and the executor send (policy reset,
// pre-condition information, terminal failure).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "pa_internal.hpp"

// 1 is stored when the flow is idle, and 2 once an update starts, is resumed, or an answer arrives
// with no campaign id known.
std::atomic<int> update_state{1};
// 0 means no campaign is known. on_query_updates then reads the id back from the
// update-in-progress file.
std::atomic<int> update_campaign_id{0};
// The pause in milliseconds that on_query_updates waits after an unlock.
std::atomic<int> pa_unlock_pause_ms{10000};

namespace {

std::mutex failure_lock;
// This separates "no message set" from an empty message, so pa_last_failure_message can fall back
// to its default text.
bool failure_set = false;
std::string failure_text;

// Writes the campaign id as the update-in-progress file: a temporary file, flushed, renamed.
void write_pa_updating(const policy_agent_handle *h, int campaign_id) {
    std::string path = pa_updating_path(h);
    // Only the last directory level is created. A missing grandparent makes mkdir fail and nothing
    // is written.
    std::string dir = path.substr(0, path.rfind('/'));
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        PA_LOG(PA_ERR, "Could not create %s: %s", dir.c_str(), strerror(errno));
        return;
    }
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        PA_LOG(PA_ERR, "Could not write %s: %s", tmp.c_str(), strerror(errno));
        return;
    }
    char text[16];
    int n = snprintf(text, sizeof text, "%d", campaign_id);
    // A short write counts as failure. close runs before the rename whatever happened, so the
    // descriptor is not leaked.
    bool ok = write(fd, text, static_cast<size_t>(n)) == n && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    // On any failure the temporary file is removed and the old file, if any, stays. The caller is
    // not told.
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        PA_LOG(PA_ERR, "Could not write %s: %s", path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return;
    }
    // Syncing the directory makes the rename itself durable.
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

void send_update_query_from_pa(policy_agent_handle *h, policy_agent_private *p) {
    std::unique_lock<std::mutex> lk(p->poll_lock);
    // poll_lock is held except while sending. The loop ends when the agent stops or the vehicle is
    // unlocked.
    while (p->vehicle_locked.load() && !p->stopping) {
        // The interval is read again each round, so a value returned by the lock callback takes
        // effect. A value of 0 or below falls back to 30 seconds. The first query goes out only
        // after one full interval.
        int interval = p->query_updates_interval.load();
        if (interval <= 0)
            interval = 30;
        p->poll_cond.wait_for(lk, std::chrono::seconds(interval),
                              [&] { return p->stopping || !p->vehicle_locked.load(); });
        if (p->stopping || !p->vehicle_locked.load())
            break;
        json_ptr msg(json_object_new_object());
        if (!msg) {
            PA_LOG(PA_ERR, "Failed to get obj");
            continue;
        }
        json_object_object_add(msg.get(), "type", json_object_new_string("orvix.query-updates"));
        // Only an answer to this poll is taken (see on_query_updates).
        p->last_poll_reply_id = pa_random_decimal();
        json_object_object_add(msg.get(), "reply-id", json_object_new_string(p->last_poll_reply_id.c_str()));
        const char *text = json_object_to_json_string_ext(msg.get(), JSON_C_TO_STRING_PLAIN);
        PA_LOG(PA_INFO, "Sending: %s", text);
        // The lock is released during the send so that stop and unlock notifications are not held
        // up by the bus.
        lk.unlock();
        pabus_send_to_nodeagent(p->bus, text);
        lk.lock();
    }
    (void)h;
    PA_LOG(PA_DBG, "Terminating %s", "send_update_query_from_pa");
}

void start_poll(policy_agent_handle *h, policy_agent_private *p) {
    // A poll of an earlier lock ends as soon as it sees the vehicle unlocked.
    if (p->poll_thread.joinable()) {
        {
            std::lock_guard<std::mutex> lk(p->poll_lock);
            p->poll_cond.notify_all();
        }
        p->poll_thread.join();
    }
    p->vehicle_locked.store(true);
    p->poll_thread = std::thread(send_update_query_from_pa, h, p);
}

} // namespace

void pa_poll_stop(policy_agent_private *p) {
    {
        std::lock_guard<std::mutex> lk(p->poll_lock);
        // stopping is set under poll_lock so the waiting thread's predicate sees it when woken.
        p->stopping = true;
        p->poll_cond.notify_all();
    }
    if (p->poll_thread.joinable())
        p->poll_thread.join();
}

bool ota_start_update(policy_agent_handle *h) {
    PA_LOG(PA_INFO, "IN: %s", "ota_start_update");
    policy_agent_private *p = pa_priv(h);
    if (!p)
        return false;
    // Without a lock callback nothing is locked or polled, yet the call still returns true.
    if (!p->lock_cb) {
        PA_LOG(PA_WARN, "Vehicle Lock Callback not registered, can not lock vehicle!!");
    } else if (p->vehicle_locked.load()) {
        PA_LOG(PA_WARN, "Vehicle Already locked");
        return true;
    } else if (access(pa_updating_path(h).c_str(), F_OK) == 0) {
        // An update resumed after a restart: the vehicle is still held.
        start_poll(h, p);
        update_state.store(2);
    } else {
        int interval = p->query_updates_interval.load();
        // Action 0 asks for the lock. The callback may change the poll interval through the
        // pointer, and the new value is kept.
        if (p->lock_cb(0, p->lock_arg, &interval) != 0) {
            PA_LOG(PA_ERR, "Could not lock vehicle!!");
            return false;
        }
        p->query_updates_interval.store(interval);
        PA_LOG(PA_INFO, "Vehicle Locked Successfully");
        start_poll(h, p);
        update_state.store(2);
        // The id stored here may still be 0 if no campaign id was set.
        write_pa_updating(h, update_campaign_id.load());
        PA_LOG(PA_INFO, "satisfied to start update");
    }
    PA_LOG(PA_INFO, "OUT: %s", "ota_start_update");
    return true;
}

void set_last_failure_message(const char *text) {
    std::lock_guard<std::mutex> lk(failure_lock);
    // Null clears the message, and the default text is reported again.
    failure_set = text != nullptr;
    failure_text = text ? text : "";
}

std::string pa_last_failure_message() {
    std::lock_guard<std::mutex> lk(failure_lock);
    return failure_set ? failure_text : std::string("pkg policy check failed");
}

void send_terminal_failure_status(json_object *m, policy_agent_handle *h) {
    const char *name = nullptr, *type = nullptr, *version = nullptr;
    pa_get_package_name(m, &name);
    pa_get_package_type(m, &type);
    pa_get_package_version(m, &version);
    json_ptr msg(json_object_new_object());
    json_object *body = json_object_new_object();
    json_object *pkg = json_object_new_object();
    json_object_object_add(msg.get(), "type", json_object_new_string("orvix.update-status"));
    json_object_object_add(msg.get(), "body", body);
    json_object_object_add(body, "package", pkg);
    // A missing field is added as a JSON null, not left out.
    json_object_object_add(pkg, "name", name ? json_object_new_string(name) : nullptr);
    json_object_object_add(pkg, "type", type ? json_object_new_string(type) : nullptr);
    json_object_object_add(pkg, "version", version ? json_object_new_string(version) : nullptr);
    json_object_object_add(pkg, "status", json_object_new_string("INSTALL_FAILED"));
    json_object_object_add(pkg, "message", json_object_new_string(pa_last_failure_message().c_str()));
    json_object_object_add(pkg, "terminal-failure", json_object_new_boolean(1));
    json_object_object_add(pkg, "update-in-progress", json_object_new_boolean(0));
    const char *text = json_object_to_json_string_ext(msg.get(), JSON_C_TO_STRING_PLAIN);
    PA_LOG(PA_INFO, "%s", text);
    policy_agent_private *p = pa_priv(h);
    // With no private data the send gets a null bus.
    pabus_send(p ? p->bus : nullptr, text, QM7BUS_ADDR_SPECIAL, nullptr);
}

namespace {

// Back to idle after the locked campaign's end (or when the answer no longer lists it).
void forget_lock(policy_agent_private *p) {
    {
        // The flag changes under poll_lock and the poll thread is woken so it exits. It is not
        // joined here.
        std::lock_guard<std::mutex> lk(p->poll_lock);
        p->vehicle_locked.store(false);
        p->poll_cond.notify_all();
    }
    p->campaign_pass_cached = false;
}

void call_unlock(policy_agent_private *p, int action) {
    // Without a lock callback nothing is unlocked. The interval written back by the callback is
    // kept, as on locking.
    if (!p->lock_cb)
        return;
    int interval = p->query_updates_interval.load();
    p->lock_cb(action, p->lock_arg, &interval);
    p->query_updates_interval.store(interval);
}

void call_wakeup(policy_agent_private *p, time_t start) {
    if (!p->wakeup_cb)
        return;
    PA_LOG(PA_INFO, "Calling cancel APIs to cancel if any installation has been scheduled");
    // The callback's result is not checked.
    p->wakeup_cb(start, p->wakeup_arg);
}

// Makes a removal in the file's directory durable.
void sync_dir_of(const std::string &path) {
    int dfd = open(path.substr(0, path.rfind('/')).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

void read_campaign_from_file(const policy_agent_handle *h) {
    FILE *f = fopen(pa_updating_path(h).c_str(), "r");
    // A missing file leaves the campaign id unchanged.
    if (!f)
        return;
    int id = 0;
    if (fscanf(f, "%d", &id) == 1)
        update_campaign_id.store(id);
    else
        PA_LOG(PA_ERR, "Unable to read campaign details");
    fclose(f);
}

json_object *new_message(const char *type, json_object **body) {
    json_object *msg = json_object_new_object();
    *body = json_object_new_object();
    json_object_object_add(msg, "type", json_object_new_string(type));
    json_object_object_add(msg, "body", *body);
    return msg;
}

} // namespace

bool pa_rfc3339_local(const char *text, time_t *out) {
    // Date and clock fields only: "YYYY-MM-DDTHH:MM:SS", anything after them is ignored.
    if (!text || strnlen(text, 19) < 19 || text[10] != 'T')
        return false;
    char fields[20];
    // The fields are rebuilt as "Y:M:D H:M:S". The characters at offsets 4 and 7 are never
    // checked, while the clock's colons are checked by strptime. Any zone suffix is dropped, so
    // the time is taken as local.
    snprintf(fields, sizeof fields, "%.4s:%.2s:%.2s %.8s", text, text + 5, text + 8, text + 11);
    struct tm tm {};
    const char *end = strptime(fields, "%Y:%m:%d %H:%M:%S", &tm);
    if (!end || *end != '\0')
        return false;
    // -1 lets mktime decide whether daylight saving applies.
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1))
        return false;
    *out = t;
    return true;
}

void on_query_updates(json_object *m, policy_agent_handle *h, const bus_address *sender) {
    // A message with a reply-id is itself a request, not an answer.
    if (json_object_object_get_ex(m, "reply-id", nullptr)) {
        PA_LOG(PA_WARN, "Query Update request message received, ignore the request");
        return;
    }
    policy_agent_private *p = pa_priv(h);
    if (!p)
        return;
    // The daemon answers a sender without an update-agent path through its groups, so other agents'
    // answers reach this agent too: only the DM client's answer to the last poll counts.
    if (!pa_sender_is(sender, QM7BUS_ADDR_SPECIAL, nullptr)) {
        PA_LOG(PA_ERR, "Query updates answer not from the DM client, dropped");
        return;
    }
    const char *reply_to = nullptr;
    pa_json_get_string(m, json_type_string, &reply_to, "reply-to", nullptr);
    {
        std::lock_guard<std::mutex> lk(p->poll_lock);
        // An empty stored id means no poll has been sent yet, so every answer is dropped.
        if (!reply_to || p->last_poll_reply_id.empty() || p->last_poll_reply_id != reply_to) {
            PA_LOG(PA_ERR, "Query updates answer to another request (%s), dropped", reply_to ? reply_to : "null");
            return;
        }
    }
    std::unique_lock<std::mutex> lk(p->executor_lock);
    // After a restart the id is 0, so the state is forced to 2 and the id comes from the file.
    if (update_campaign_id.load() == 0) {
        update_state.store(2);
        read_campaign_from_file(h);
    }
    int campaign = update_campaign_id.load();
    // executing starts at 1, so an answer that arrives while the state is not 2 returns below
    // without any change.
    int executing = 1;
    std::string path = pa_updating_path(h);
    if (update_state.load() == 2 && pa_campaign_executing(m, campaign, &executing) != 0) {
        PA_LOG(PA_ERR, "Failed to get campaign %d status", campaign);
        // The vehicle is not left locked for a campaign the daemon no longer knows.
        call_unlock(p, 3);
        unlink(path.c_str());
        forget_lock(p);
        update_state.store(1);
        p->campaign_ended = false;
        return;
    }
    PA_LOG(PA_INFO, "Executing is: %d, state: %d", executing, update_state.load());
    if (executing)
        return;
    // Failure also covers a campaign without targets, or a target without an integer
    // update-status.
    bool failed = pa_campaign_failed(m, campaign, &p->passed_packages) != 0;
    p->passed_packages.clear();
    if (p->lock_cb) {
        if (failed)
            PA_LOG(PA_INFO, "As installation got failed for this campaign notfying error");
        // Action 2 follows a campaign where nothing failed.
        call_unlock(p, failed ? 3 : 2);
    }
    forget_lock(p);
    PA_LOG(PA_INFO, "Vehicle Unlocked");
    PA_LOG(PA_INFO, "Removing %s", path.c_str());
    unlink(path.c_str());
    sync_dir_of(path);
    // executor_lock is released during the pause so that update statuses can still be handled.
    lk.unlock();
    {
        // The pause ends early only when the agent stops (deinit joins this runner).
        std::unique_lock<std::mutex> ql(p->first.lock);
        p->first.cond.wait_for(ql, std::chrono::milliseconds(pa_unlock_pause_ms.load()),
                               [&] { return !p->running.load(); });
    }
    // The state goes back to idle only after the pause, with executor_lock held again.
    lk.lock();
    if (access(path.c_str(), F_OK) != 0)
        PA_LOG(PA_INFO, "%s deleted successfully", path.c_str());
    update_state.store(1);
    p->campaign_ended = true;
    set_last_failure_message(nullptr);
    p->terminal_failure_sent = false;
    // last_request_lock is taken while executor_lock is still held.
    std::lock_guard<std::mutex> rl(p->last_request_lock);
    p->last_download_request.reset();
}

void on_update_status(json_object *m, policy_agent_handle *h, const bus_address *sender) {
    if (!m) {
        PA_LOG(PA_ERR, "Not found json message");
        return;
    }
    policy_agent_private *p = pa_priv(h);
    const char *name = nullptr;
    if (!p || pa_get_package_name(m, &name) != 0 || !name)
        return;
    // Any update agent may report a package this agent did not approve. Only an abort then cancels
    // a scheduled installation.
    if (!pa_sender_is_update_agent(sender)) {
        PA_LOG(PA_ERR, "Update status for %s not from an update agent, dropped", name);
        return;
    }
    const char *status = nullptr;
    pa_get_package_status(m, &status);
    std::lock_guard<std::mutex> lk(p->executor_lock);
    auto it = p->passed_packages.find(name);
    if (it == p->passed_packages.end()) {
        if (!status) {
            PA_LOG(PA_ERR, "Could not get name, May be policy check not done for %s", name);
            return;
        }
        PA_LOG(PA_INFO, "%s", status);
        if (strcmp(status, "INSTALL_ABORTED") == 0)
            call_wakeup(p, 0);
        return;
    }
    // For a package this agent approved only its own update agent reports.
    if (!pa_sender_is(sender, QM7BUS_ADDR_UA, it->second.type.c_str())) {
        PA_LOG(PA_ERR, "Update status for %s not from %s, dropped", name, it->second.type.c_str());
        return;
    }
    if (!status)
        return;
    if (strcmp(status, "INSTALL_FAILED") == 0) {
        // The entry stays, marked failed, so pa_campaign_failed sees it when the campaign ends.
        it->second.failed = true;
        p->update_in_progress.store(false);
        PA_LOG(PA_INFO, "Update %s, Policy check enabled Now!!", status);
    } else if (strcmp(status, "INSTALL_ABORTED") == 0 || strcmp(status, "INSTALL_COMPLETED") == 0) {
        p->update_in_progress.store(false);
        PA_LOG(PA_INFO, "Update %s, Policy check enabled Now!!", status);
        call_wakeup(p, 0);
        // A completed or aborted package is removed, so it no longer counts against the campaign.
        p->passed_packages.erase(it);
    } else if (strcmp(status, "INSTALL_IN_PROGRESS") == 0) {
        p->update_in_progress.store(true);
        PA_LOG(PA_INFO, "Update Started, Policy check disbaled now!! No Policy request accepted");
    } else if (strcmp(status, "INSTALL_READY") == 0) {
        PA_LOG(PA_WARN, "INSTALL_READY recieved, ignoring request");
    } else {
        PA_LOG(PA_ERR, "Invalid update status recieved");
    }
}

void on_time_window(json_object *m, policy_agent_handle *h, const bus_address *sender) {
    PA_LOG(PA_INFO, "Processing Time Window");
    policy_agent_private *p = pa_priv(h);
    if (!p)
        return;
    if (!pa_sender_is(sender, QM7BUS_ADDR_GROUP, "nodeagent-ui")) {
        PA_LOG(PA_ERR, "Time window not from nodeagent-ui, dropped");
        return;
    }
    json_object *body = nullptr;
    if (!json_object_object_get_ex(m, "body", &body) || !json_object_is_type(body, json_type_object)) {
        PA_LOG(PA_ERR, "Unable to parse body Object in JSON");
        return;
    }
    int instant = 0;
    // Without the instant flag nothing is booked. A body with a package is only warned about.
    if (pa_json_get_bool(body, json_type_boolean, &instant, "instant", nullptr) != 0) {
        if (json_object_object_get_ex(body, "package", nullptr))
            PA_LOG(PA_WARN, "seems orvixclient time window message recieved, ignoring request!!");
        else
            PA_LOG(PA_ERR, "Unable to parse instant Object in JSON");
        return;
    }
    // An instant window calls the host with a start time of 0.
    time_t start = 0;
    if (!instant) {
        const char *text = nullptr;
        if (pa_json_get_string(body, json_type_string, &text, "start-time", nullptr) != 0 || !text) {
            PA_LOG(PA_ERR, "Unable to parse start-time Object in JSON");
            return;
        }
        PA_LOG(PA_INFO, "Parsed time: %s", text);
        if (!pa_rfc3339_local(text, &start)) {
            // No time to book: the host is not called with a made-up one.
            PA_LOG(PA_ERR, "Error : Invalid rfc3339 format");
            return;
        }
    }
    if (!p->wakeup_cb) {
        PA_LOG(PA_WARN, "Wakeup callback not registered");
        return;
    }
    // A negative callback result is logged as a failure.
    if (p->wakeup_cb(start, p->wakeup_arg) < 0)
        PA_LOG(PA_ERR, "wakeup callback failed");
    else
        PA_LOG(PA_INFO, "Wake up callback called successfully");
}

void on_ready_download(json_object *m, policy_agent_handle *h, const bus_address *sender) {
    // Only bit 0 of download_consent enables automatic consent.
    if (!h || !(h->download_consent & 1))
        return;
    if (!pa_sender_is(sender, QM7BUS_ADDR_SPECIAL, nullptr)) {
        PA_LOG(PA_ERR, "Ready download not from the DM client, dropped");
        return;
    }
    // Download consent given without asking.
    const char *name = nullptr, *version = nullptr;
    if (pa_get_package_name(m, &name) != 0 || !name || pa_get_package_version(m, &version) != 0 || !version)
        return;
    PA_LOG(PA_INFO, "sending DOWNLOAD_CONSENT");
    json_object *body = nullptr;
    // json_ptr frees the message on every return below.
    json_ptr msg(new_message("orvix.update-status", &body));
    json_object *pkg = json_object_new_object();
    json_object_object_add(body, "package", pkg);
    json_object_object_add(pkg, "name", json_object_new_string(name));
    json_object_object_add(pkg, "version", json_object_new_string(version));
    json_object_object_add(pkg, "status", json_object_new_string("DOWNLOAD_CONSENT"));
    policy_agent_private *p = pa_priv(h);
    if (!p) {
        PA_LOG(PA_ERR, "Could not send msg as orvix bus not found");
        return;
    }
    const char *text = json_object_to_json_string_ext(msg.get(), JSON_C_TO_STRING_PLAIN);
    PA_LOG(PA_INFO, "Sending: %s", text);
    pabus_send_to_nodeagent(p->bus, text);
}

extern "C" {

RULECHECK_API int send_policy_reset_request(policy_agent_handle *h) {
    if (!h) {
        PA_LOG(PA_ERR, "No valid handler associated, could not send policy reset request to NAC");
        return -1;
    }
    policy_agent_private *p = pa_priv(h);
    if (!p) {
        PA_LOG(PA_ERR, "Invalid private reference");
        return -1;
    }
    std::string text;
    {
        // The executor replaces the stored query under this lock.
        std::lock_guard<std::mutex> lk(p->last_request_lock);
        const stored_request *r = p->last_download_request.get();
        if (!r) {
            PA_LOG(PA_INFO, "No Policy Info available, no need to send polci reset");
            return 0;
        }
        // Only a stored query of the download stage is reset.
        if (r->stage != "download") {
            PA_LOG(PA_WARN, "should not reset policy in update stage");
            return 0;
        }
        PA_LOG(PA_INFO, "Sending Policy Reset to NAC");
        json_object *body = nullptr;
        json_ptr msg(new_message("orvix.policy-check-reset", &body));
        json_object_object_add(body, "reference", json_object_new_string(r->reference.c_str()));
        json_object_object_add(body, "scope", json_object_new_string(r->scope.c_str()));
        json_object_object_add(body, "stage", json_object_new_string(r->stage.c_str()));
        json_object *pkg = json_object_new_object();
        json_object_object_add(body, "package", pkg);
        json_object_object_add(pkg, "name", json_object_new_string(r->name.c_str()));
        json_object_object_add(pkg, "version", json_object_new_string(r->version.c_str()));
        text = json_object_to_json_string_ext(msg.get(), JSON_C_TO_STRING_PLAIN);
    }
    PA_LOG(PA_INFO, "%s", text.c_str());
    PA_LOG(PA_INFO, "Sending: %s", text.c_str());
    pabus_send_to_nodeagent(p->bus, text.c_str());
    return 0;
}

RULECHECK_API int send_pre_condition_message(policy_agent_handle *h, const char *status, int state,
                                             const char *target) {
    // Every argument is checked before anything is built.
    if (!h || !status || !target) {
        PA_LOG(PA_FATAL, "Invalid parameter passed");
        return -1;
    }
    json_object *body = nullptr;
    json_ptr msg(new_message("orvix.policyprecondition-info", &body));
    if (!msg || !body) {
        PA_LOG(PA_ERR, "Unable to create JSON Object");
        return -1;
    }
    json_object_object_add(body, "status", json_object_new_string(status));
    json_object_object_add(body, "state", json_object_new_int(state));
    PA_LOG(PA_INFO, "Sending to : %s", target);
    policy_agent_private *p = pa_priv(h);
    // The message goes to the update agent named by target. The result is that of the send, and
    // the bus is null without private data.
    return pabus_send_to_target(p ? p->bus : nullptr,
                                json_object_to_json_string_ext(msg.get(), JSON_C_TO_STRING_PLAIN), QM7BUS_ADDR_UA,
                                target);
}

} // extern "C"
