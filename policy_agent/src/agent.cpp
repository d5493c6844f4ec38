// Start and stop of the policy agent, the registration calls, and the two runner threads that take the
// queued bus messages to their handlers.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pa_internal.hpp"

namespace {

// The handle's private pointer is written by init/deinit and read by the bus thread.
void publish_priv(policy_agent_handle *h, policy_agent_private *p) {
    // The release store pairs with the acquire load in pa_priv. A bus thread that sees the new
    // pointer therefore also sees the state written into it beforehand.
    __atomic_store_n(&h->priv, static_cast<void *>(p), __ATOMIC_RELEASE);
}

// Each runner serves one queue until running goes false. Messages older than PA_QUEUE_MAX_AGE_MS
// when taken are dropped unprocessed. The copied sender address is freed either way.
void runner_loop(policy_agent_handle *h, policy_agent_private *p, runner_queue *q) {
    for (;;) {
        queued_message *m = nullptr;
        {
            std::unique_lock<std::mutex> lk(q->lock);
            q->cond.wait(lk, [&] { return !q->items.empty() || !p->running.load(); });
            // Stop is checked before the queue, so messages still queued at stop are left for
            // drain.
            if (!p->running.load())
                return;
            m = q->items.front();
            q->items.pop_front();
        }
        if (pa_currentms() < m->enqueued + PA_QUEUE_MAX_AGE_MS)
            process_bus_message(m->text.c_str(), m->length, h, m->sender);
        qm7bus_free_address(m->sender, 1);
        delete m;
    }
}

// The bus thread may already deliver: it reads second_started only after it has seen running set.
void agent_threads_start(policy_agent_handle *h, policy_agent_private *p) {
    const bool second = h->version_check || h->second_runner;
    // Written before running is stored; that store publishes it to the bus thread.
    p->second_started = second;
    p->running.store(true);
    p->first.thread = std::thread(runner_loop, h, p, &p->first);
    if (second) {
        PA_LOG(PA_INFO, "Creating thread");
        p->second.thread = std::thread(runner_loop, h, p, &p->second);
    }
}

// ORVIX_PA_DEBUG raises the log threshold for a session of debugging without a new host build: a level
// from 1 to 6 is taken as it is, any other non-empty value turns the debug lines on.
void apply_debug_switch() {
    const char *v = getenv("ORVIX_PA_DEBUG");
    if (!v || !*v)
        return;
    // For example "3" gives level 3, while "9" or "12" give PA_DBG.
    int level = v[0] >= '1' && v[0] <= '6' && v[1] == '\0' ? v[0] - '0' : PA_DBG;
    pa_set_log_level(level);
    PA_LOG(PA_INFO, "ORVIX_PA_DEBUG sets the log level to %d", level);
}

// Frees messages that no runner took. It is only called after the runners have been joined.
void drain(runner_queue &q) {
    for (queued_message *m : q.items) {
        qm7bus_free_address(m->sender, 1);
        delete m;
    }
    q.items.clear();
}

void agent_threads_stop(policy_agent_private *p) {
    {
        std::lock_guard<std::mutex> lk(p->first.lock);
        // Each queue's lock is taken before notifying. A runner that saw running true under its
        // lock is therefore already waiting when the notify arrives, and cannot miss it.
        p->running.store(false);
    }
    for (runner_queue *q : {&p->first, &p->second}) {
        std::lock_guard<std::mutex> lk(q->lock);
        q->cond.notify_all();
    }
    pa_version_wake_all();
    if (p->first.thread.joinable())
        p->first.thread.join();
    if (p->second.thread.joinable())
        p->second.thread.join();
    // The runners have ended, so the queues are no longer shared.
    drain(p->first);
    drain(p->second);
}

void enqueue(runner_queue &q, const char *text, uint32_t length, const bus_address *sender) {
    auto *m = new queued_message;
    // The text is copied, so the bus library's buffer need not outlive this call. A failed address
    // copy still queues the message, with no sender.
    m->text = text;
    m->length = length;
    m->enqueued = pa_currentms();
    if (sender && qm7bus_copy_address(sender, 1, &m->sender) != 0)
        m->sender = nullptr;
    std::lock_guard<std::mutex> lk(q.lock);
    q.items.push_back(m);
    q.cond.notify_one();
}

// The common checks of the four callback setters: the private state, or NULL after the log line.
policy_agent_private *setter_priv(policy_agent_handle *h) {
    if (!h) {
        PA_LOG(PA_FATAL, "Handler not initialized yet");
        return nullptr;
    }
    policy_agent_private *p = pa_priv(h);
    if (!p)
        PA_LOG(PA_ERR, "Private reference not initialized yet");
    return p;
}

// The first registration stays. A later one returns 0 with a warning and also leaves the stored
// argument unchanged.
template <class Cb> int set_once(policy_agent_handle *h, Cb cb, void *arg, Cb policy_agent_private::*slot,
                                 void *policy_agent_private::*arg_slot) {
    policy_agent_private *p = setter_priv(h);
    if (!p)
        return -1;
    if (p->*slot) {
        PA_LOG(PA_WARN, "Callback Already registered!!");
        return 0;
    }
    p->*slot = cb;
    p->*arg_slot = arg;
    return 0;
}

} // namespace

// A NULL handle gives NULL, as does a handle before init or after deinit.
policy_agent_private *pa_priv(const policy_agent_handle *h) {
    return h ? static_cast<policy_agent_private *>(__atomic_load_n(&h->priv, __ATOMIC_ACQUIRE)) : nullptr;
}

// For example data_dir "/var/pa" gives "/var/pa/misc/pa_updating"; without a data_dir the path is
// "./misc/pa_updating".
std::string pa_updating_path(const policy_agent_handle *h) {
    char path[1024];
    pa_format(path, sizeof path, "%s/misc/pa_updating", h && h->data_dir ? h->data_dir : ".");
    return path;
}

// Runs on the bus thread and only queues the message. Messages naming the version check or the
// FOTA service go to the second runner; all others go to the first.
void policy_agent_on_message(policy_agent_handle *h, const char *text, uint32_t length, const bus_address *sender) {
    PA_LOG(PA_INFO, "Incoming message : %s", text);
    policy_agent_private *p = pa_priv(h);
    // running is false until the runners start and from the start of shutdown, so messages in
    // those windows are dropped.
    if (!p || !p->running.load()) {
        PA_LOG(PA_ERR, "Incoming message on non-registered %s", "policy agent");
        return;
    }
    if (strstr(text, "policy-version-check-update") || strstr(text, "kr_call_fotaservice")) {
        if (!p->second_started) {
            PA_LOG(PA_ERR, "Version availibility check not enabled");
            return;
        }
        enqueue(p->second, text, length, sender);
        return;
    }
    enqueue(p->first, text, length, sender);
}

extern "C" {

RULECHECK_API int policy_agent_init(policy_agent_handle *h) {
    if (!h) {
        printf("Parameter NULL\n");
        return -1;
    }
    // A handle whose priv is still set is refused, so init must not run twice before deinit.
    if (pa_priv(h)) {
        PA_LOG(PA_ERR, "Policy agent already initialised");
        return -1;
    }
    auto *p = new policy_agent_private;
    pa_set_log_level(h->verbosity);
    apply_debug_switch();
    // Bus client first, then the private state, then the runners: a message that comes before the
    // runners are up is dropped with a line.
    p->bus = pabus_init(nullptr, h->cert_dir, h->broker_url, h);
    if (!p->bus) {
        PA_LOG(PA_ERR, "Start qm7bus client fail");
        delete p;
        return -1;
    }
    // Published before the runners start. policy_agent_on_message still drops messages until
    // running is set.
    publish_priv(h, p);
    agent_threads_start(h, p);
    return 0;
}

RULECHECK_API int policy_agent_start(policy_agent_handle *h) {
    policy_agent_private *p = pa_priv(h);
    if (!p) {
        PA_LOG(PA_ERR, "No ref found");
        return -1;
    }
    std::string path = pa_updating_path(h);
    // Without pa_updating, start does nothing more.
    if (access(path.c_str(), F_OK) != 0)
        return 0;
    PA_LOG(PA_INFO, "Seems OTA already started..");
    {
        std::lock_guard<std::mutex> lk(p->executor_lock);
        p->campaign_pass_cached = true;
        p->campaign_vehicle_control = true;
        p->update_pass_time_ms = pa_wallms();
        FILE *f = fopen(path.c_str(), "r");
        if (!f) {
            PA_LOG(PA_ERR, "Unable to read campaign details file %s", path.c_str());
        } else {
            int id = 0;
            // When the file is missing or its first field is not a number, the update still
            // resumes, with the campaign id left as it was.
            if (fscanf(f, "%d", &id) != 1) {
                PA_LOG(PA_ERR, "Unable to read campaign details");
            } else {
                p->current_campaign_id = id;
                update_campaign_id.store(id);
                PA_LOG(PA_INFO, "camapign ID is %d", id);
            }
            fclose(f);
        }
    }
    ota_start_update(h);
    return 0;
}

RULECHECK_API int policy_agent_deinit(policy_agent_handle *h) {
    if (!h) {
        printf("Parameter NULL\n");
        return -1;
    }
    policy_agent_private *p = pa_priv(h);
    if (!p) {
        PA_LOG(PA_ERR, "No ref found");
        return -1;
    }
    // Nothing new arrives, nothing runs any more, then everything is freed.
    pabus_stop(p->bus);
    agent_threads_stop(p);
    // The poll thread stops only after the runners, so no runner can restart it.
    pa_poll_stop(p);
    // Unpublished before the delete, so a late reader gets NULL rather than freed state.
    publish_priv(h, nullptr);
    pabus_free(p->bus);
    delete p;
    free_diag_requester();
    // The poll has ended with the private state: a later init starts idle (pa_updating resumes a held
    // update at its start).
    update_state.store(1);
    update_campaign_id.store(0);
    return 0;
}

RULECHECK_API int register_vehicle_lock_callback(policy_agent_handle *h, vehicle_lock_callback cb, void *arg) {
    int rc = set_once(h, cb, arg, &policy_agent_private::lock_cb, &policy_agent_private::lock_arg);
    // Also runs when a callback was already registered, so the interval is reset to 30 either way.
    // rc 0 guarantees that pa_priv(h) is set.
    if (rc == 0)
        pa_priv(h)->query_updates_interval.store(30);
    return rc;
}

RULECHECK_API int register_wakeup_callback(policy_agent_handle *h, wakeup_callback cb, void *arg) {
    return set_once(h, cb, arg, &policy_agent_private::wakeup_cb, &policy_agent_private::wakeup_arg);
}

RULECHECK_API int register_mode_callback(policy_agent_handle *h, mode_callback cb, void *arg) {
    return set_once(h, cb, arg, &policy_agent_private::mode_cb, &policy_agent_private::mode_arg);
}

RULECHECK_API int register_connection_noitifier(policy_agent_handle *h, connection_notifier cb, void *arg) {
    return set_once(h, cb, arg, &policy_agent_private::notifier, &policy_agent_private::notifier_arg);
}

// Unlike the other setters, this replaces any earlier hooks, and it returns 0 without storing them
// when init has not run.
RULECHECK_API int register_before_after_policy_check(policy_agent_handle *h, policy_check_hook before,
                                                     policy_check_hook after) {
    if (!h) {
        PA_LOG(PA_FATAL, "Handler not intialized yet!!");
        return -1;
    }
    policy_agent_private *p = pa_priv(h);
    if (!p)
        return 0;
    std::lock_guard<std::mutex> lk(p->executor_lock);
    p->before_hook = before;
    p->after_hook = after;
    return 0;
}

RULECHECK_API int disable_failure_if_policy_not_defined(policy_agent_handle *h) {
    if (!h) {
        PA_LOG(PA_ERR, "Handler not intialized yet!!");
        return -1;
    }
    policy_agent_private *p = pa_priv(h);
    if (!p) {
        PA_LOG(PA_ERR, "Invalid private reference");
        return -1;
    }
    std::lock_guard<std::mutex> lk(p->executor_lock);
    p->accept_undefined_policies = true;
    return 0;
}

} // extern "C"
