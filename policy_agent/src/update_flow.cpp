// The update start: the vehicle lock, the update-in-progress file and the query-updates poll; and the
// terminal failure of a package.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "pa_internal.hpp"

std::atomic<int> update_state{1};
std::atomic<int> update_campaign_id{0};

namespace {

std::mutex failure_lock;
bool failure_set = false;
std::string failure_text;

// Writes the campaign id as the update-in-progress file: a temporary file, flushed, renamed.
void write_pa_updating(const policy_agent_handle *h, int campaign_id) {
    std::string path = pa_updating_path(h);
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
    bool ok = write(fd, text, static_cast<size_t>(n)) == n && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        PA_LOG(PA_ERR, "Could not write %s: %s", path.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return;
    }
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

void send_update_query_from_pa(policy_agent_handle *h, policy_agent_private *p) {
    std::unique_lock<std::mutex> lk(p->poll_lock);
    while (p->vehicle_locked.load() && !p->stopping) {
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
        json_object_object_add(msg.get(), "reply-id", json_object_new_string(pa_random_decimal().c_str()));
        const char *text = json_object_to_json_string_ext(msg.get(), JSON_C_TO_STRING_PLAIN);
        PA_LOG(PA_INFO, "Sending: %s", text);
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
        if (p->lock_cb(0, p->lock_arg, &interval) != 0) {
            PA_LOG(PA_ERR, "Could not lock vehicle!!");
            return false;
        }
        p->query_updates_interval.store(interval);
        PA_LOG(PA_INFO, "Vehicle Locked Successfully");
        start_poll(h, p);
        update_state.store(2);
        write_pa_updating(h, update_campaign_id.load());
        PA_LOG(PA_INFO, "satisfied to start update");
    }
    PA_LOG(PA_INFO, "OUT: %s", "ota_start_update");
    return true;
}

void set_last_failure_message(const char *text) {
    std::lock_guard<std::mutex> lk(failure_lock);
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
    pabus_send(p ? p->bus : nullptr, text, QM7BUS_ADDR_SPECIAL, nullptr);
}
