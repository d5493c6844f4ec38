// The agent runner: the bus thread queues every received message, one runner thread hands them to the
// dispatcher in arrival order. A message that waited 30,000,000 ms or more is dropped.
#include <utlist.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal.h"

namespace {

struct queued_message {
    char *text;
    uint32_t length;
    int64_t enqueued;
    bus_address *sender; // the sender's chain as the broker stamped it (NULL when unknown)
    queued_message *next, *prev;
};

struct agent_queue {
    std::thread runner;
    std::condition_variable cv;
    int running = 1;
    bool gate_open = false; // nothing is dispatched before the start has finished
    queued_message *head = nullptr;
};

// Guards the queue pointer, the FIFO and the flags. One module-wide mutex, so that a message arriving
// while the queue is being taken down never touches a freed queue.
std::mutex g_mu;
agent_queue *g_queue = nullptr;
std::atomic<int64_t (*)()> g_clock{nullptr};
std::atomic<int (*)(const char *, const bus_address *)> g_dispatch{nullptr};

int64_t now_ms() {
    auto clock = g_clock.load();
    return clock ? clock() : currentms();
}

void free_message(queued_message *m) {
    free(m->text);
    qm7bus_free_address(m->sender, 1);
    free(m);
}

void runner_loop(agent_queue *q) {
    for (;;) {
        std::unique_lock lk(g_mu);
        q->cv.wait(lk, [q] { return !q->running || (q->gate_open && q->head); });
        if (!q->running)
            return;
        queued_message *m = q->head;
        DL_DELETE(q->head, m);
        lk.unlock();

        if (now_ms() < m->enqueued + panelbridge::kMessageTimeoutMs) {
            auto dispatch = g_dispatch.load();
            if (dispatch)
                dispatch(m->text, m->sender);
            else
                ProcessQM7BusMessageFrom(m->text, m->sender);
        } else {
            HMI_DEBUG("message timed out: %s", redact_message(m->text).c_str());
        }
        free_message(m);
    }
}

} // namespace

namespace panelbridge {

void set_runner_clock(int64_t (*clock)()) { g_clock.store(clock); }
void set_runner_dispatch(int (*dispatch)(const char *, const bus_address *)) { g_dispatch.store(dispatch); }

void runner_start() {
    std::lock_guard lk(g_mu);
    if (g_queue)
        return;
    auto *q = new agent_queue;
    q->runner = std::thread(runner_loop, q);
    g_queue = q;
}

void runner_open_gate() {
    std::lock_guard lk(g_mu);
    if (g_queue) {
        g_queue->gate_open = true;
        g_queue->cv.notify_all();
    }
}

void runner_stop() {
    agent_queue *q = nullptr;
    {
        std::lock_guard lk(g_mu);
        q = g_queue;
        if (!q)
            return;
        g_queue = nullptr; // later messages count as arriving on a non-registered agent
        q->running = 0;
        q->cv.notify_all();
    }
    q->runner.join();
    queued_message *m = nullptr, *tmp = nullptr;
    DL_FOREACH_SAFE(q->head, m, tmp) {
        DL_DELETE(q->head, m);
        free_message(m);
    }
    delete q;
}

void agent_on_message(const char *text, uint32_t length, const bus_address *sender) {
    if (!text)
        return;
    HMI_DEBUG("Incoming message : %s", redact_message(text).c_str());
    bus_address *chain = nullptr;
    if (sender && qm7bus_copy_address(sender, 1, &chain) != 0)
        chain = nullptr;
    std::lock_guard lk(g_mu);
    if (!g_queue) {
        HMI_DEBUG("Incoming message on non-registered %s", redact_message(text).c_str());
        qm7bus_free_address(chain, 1);
        return;
    }
    auto *m = static_cast<queued_message *>(f_malloc(sizeof(queued_message)));
    m->text = strndup(text, length ? length : strlen(text));
    if (!m->text)
        abort();
    m->length = length;
    m->enqueued = now_ms();
    m->sender = chain;
    DL_APPEND(g_queue->head, m);
    g_queue->cv.notify_one();
}

} // namespace panelbridge

int agent_register(hmi_agent_config *config) {
    hmi_debug = config ? config->debug : 0;
    panelbridge::runner_start();
    int rc = agent_init(config);
    if (rc == 0)
        panelbridge::runner_open_gate();
    return rc;
}

int agent_unregister(void) {
    panelbridge::runner_stop();
    // The runner started the delay threads; they end before the stop returns.
    panelbridge::delay_threads_stop();
    agent_exit();
    return 0;
}
