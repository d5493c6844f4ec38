// The reply table, the reader thread "w/s" and the start and stop of the messaging layer.
#include <errno.h>
#include <json-c/json.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/alloc.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/log_text.h"
#include "core/thread_data.h"
#include "core/timeutil.h"
#include "core/util.h"
#include "runtime/task.h"
#include "runtime/ws.h"
#include "tree/tree.h"

// A waiter registered under one reply id. A synchronous one keeps the answer that return_reply
// hands it until await_reply takes it. An asynchronous one keeps its cookie and deadline until it
// is answered, expires or is purged. expected is the message type that an answer must carry.
struct reply_waiter {
    std::string id;
    ctl_msg *answer = nullptr;
    ctl_msg_type expected{};
    uint64_t deadline = 0;
    json_object *cookie = nullptr;
    uint8_t flags = 0;  // bit 0 asynchronous
};

bus_address *auth_permission;
const ws_transport_ops *ws_transport;
int ws_write_ctl = -1;

namespace {

pthread_mutex_t data_lock = PTHREAD_MUTEX_INITIALIZER;
// Initialised on the monotonic clock by the first my_init, and broadcast when a synchronous answer
// is recorded. await_reply waits on it with data_lock held.
pthread_cond_t data_cond;
pthread_mutex_t init_lock = PTHREAD_MUTEX_INITIALIZER;
// Whoever erases an entry frees its waiter (free_waiter), except for drop_reply_waiter, which
// first checks that the entry is still its own.
std::unordered_map<std::string, reply_waiter *> reply_table;  // data_lock
bool started;                                                  // init_lock
// The reader's end of the socket pair: each packet is one whole int_message struct whose pointers
// the reader takes over.
int ws_read_ctl = -1;
int poll_fd = -1;
// Wakes the reader from its wait: at stop, and when a count of folded lines comes due earlier than
// the reader's wait would end.
int reader_wake_fd = -1;
// ws_stop swaps the list out, so a second stop joins nothing.
std::vector<pthread_t> join_list;  // init_lock
// Set by ws_stop. The reader ends there, not when the run flag is cleared: the daemon clears the flag
// only on its way to ws_stop, and the reader keeps delivering answers to the tasks that still finish.
std::atomic<bool> reader_stop{false};

void lock_data() {
    int rc = pthread_mutex_lock(&data_lock);
    if (rc)
        NA_LOG(LOG_FATAL(11), nullptr, "%s - %s (%d)", "pthread_mutex_lock(&data_lock)", strerror(rc), rc);
}
void unlock_data() {
    int rc = pthread_mutex_unlock(&data_lock);
    if (rc)
        NA_LOG(LOG_FATAL(11), nullptr, "%s - %s (%d)", "pthread_mutex_unlock(&data_lock)", strerror(rc), rc);
}

// The caller must already have removed the waiter from the table. The answer record is freed along
// with its contents.
void free_waiter(reply_waiter *w) {
    if (w->answer) {
        cleanup_msg(w->answer);
        free(w->answer);
    }
    json_object_put(w->cookie);
    delete w;
}

// data_lock held: drops asynchronous waiters whose deadline has passed (all of them with every_one),
// so that queries that were never answered do not pile up.
void purge_expired_ck(uint64_t now, bool every_one = false) {
    for (auto it = reply_table.begin(); it != reply_table.end();) {
        reply_waiter *w = it->second;
        if ((w->flags & 1) && (every_one || now > w->deadline)) {
            it = reply_table.erase(it);
            free_waiter(w);
        } else {
            ++it;
        }
    }
}

void fatal_call(const char *call) { NA_LOG(LOG_FATAL(6), nullptr, "%s - %s (%d)", call, strerror(errno), errno); }

void read_int_message() {
    int_message record;
    // Any byte count other than the struct size ends the process.
    ssize_t n = recv(ws_read_ctl, &record, sizeof record, 0);
    if (n < 0) {
        // A retry is not needed: epoll reports the socket again while the record is still there.
        if (errno == EINTR || errno == EAGAIN)
            return;
        NA_LOG(LOG_FATAL(6), nullptr, "Reading from control socket %d - %s (%d)", ws_read_ctl, strerror(errno), errno);
    }
    if (static_cast<size_t>(n) != sizeof record)
        NA_LOG(LOG_FATAL(6), nullptr, "Expected to read %zu bytes, read %zd", sizeof record, n);
    on_message(&record);
    free_int_message(&record);
}

// At the stop, once the reader and the bus thread have ended: frees the records the bus thread
// handed over that the reader never took.
void drop_unread_messages() {
    if (ws_read_ctl < 0)
        return;
    int_message record;
    // MSG_DONTWAIT ends the loop once the socket is empty, instead of blocking.
    while (recv(ws_read_ctl, &record, sizeof record, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof record))
        free_int_message(&record);
}

// The eventfd is non-blocking, so reading resets its counter and the loop ends on the first failed
// read.
void drain_wake_fd() {
    uint64_t v;
    while (read(reader_wake_fd, &v, sizeof v) > 0) {
    }
}

// How long the reader may sleep: until the earliest count of folded lines is due, or until woken.
int reader_wait_ms() {
    const uint64_t due = folded_lines_due_ms();
    if (due == UINT64_MAX)
        return -1;
    const uint64_t now = timer_millis();
    if (due <= now)
        return 0;
    return due - now > INT32_MAX ? INT32_MAX : static_cast<int>(due - now);
}

// The reader sleeps until a message, a due count line or the stop comes, not on a fixed period: the
// unit runs on a battery budget, and every one of those events wakes it at once.
void *run(void *) {
    set_thread_name(f_strdup("w/s"), nullptr, 0);
    // ws_stop sets the flag and then writes the wake fd, so a sleeping reader checks the flag
    // again at once.
    while (!reader_stop.load()) {
        struct epoll_event ev;
        int n = epoll_wait(poll_fd, &ev, 1, reader_wait_ms());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            NA_LOG(LOG_FATAL(6), nullptr, "epoll_wait - %s (%d)", strerror(errno), errno);
        }
        // A timeout (n is 0) and a wake event are both handled as a chance to write due counts;
        // only the wake event needs its counter drained.
        if (n == 0 || ev.data.ptr == &reader_wake_fd) {
            if (n)
                drain_wake_fd();
            if (folded_lines_due_ms() <= timer_millis())
                report_folded_lines(0);
            continue;
        }
        if (ev.events & EPOLLERR) {
            if (debug)
                NA_LOG(LOG_INFO, nullptr, "Error on %d", ws_read_ctl);
            int err = get_sock_err(ws_read_ctl);
            NA_LOG(LOG_FATAL(6), nullptr, "poll error on internal socket - %s (%d)", strerror(err), err);
        }
        // Input is read before hang-up is considered, so a record still queued is not lost to a
        // HUP.
        if (ev.events & EPOLLIN)
            read_int_message();
        else if (ev.events & EPOLLHUP)
            NA_LOG(LOG_FATAL(6), nullptr, "HUP/NVAL on %d - %s (%d)", ws_read_ctl, strerror(errno), errno);
        if (ev.events & EPOLLOUT)
            NA_LOG(LOG_FATAL(4), nullptr, "How did i get a POLLOUT on socket I don't query for write?");
        // A reader kept busy by one peer still writes the other peers' counts when they are due.
        if (folded_lines_due_ms() <= timer_millis())
            report_folded_lines(0);
    }
    return nullptr;
}

// The bus library's texts name what the tree and the peers gave it (addresses, identities): cut as a
// log line's texts are.
void ws_debug_print(const char *text) {
    FILE *out = get_output_file();
    fprintf(out, "%s\n", text ? log_text(text, strlen(text)).c_str() : "(null)");
    fflush(out);
}

}  // namespace

// Draws random 24-character ids until one is not in the table. The returned text belongs to the
// waiter and is valid until the waiter is freed. Expired asynchronous waiters are purged only when
// an asynchronous waiter is registered.
extern "C" const char *prepare_reply(ctl_msg *msg, reply_waiter **slot, uint64_t timeout_ms, json_object *cookie) {
    auto *w = new reply_waiter;
    w->expected = msg->type;
    w->cookie = cookie;
    if (timeout_ms) {
        w->flags |= 1;
        // For example, now 10000 and timeout_ms 5000 give a deadline of 15000.
        w->deadline = timer_millis() + timeout_ms;
    }
    for (;;) {
        char *id = random_string(24);
        w->id = id;
        free(id);
        lock_data();
        if (timeout_ms)
            purge_expired_ck(timer_millis());
        // A duplicate id fails the emplace, and the loop draws another one.
        if (reply_table.emplace(w->id, w).second) {
            unlock_data();
            break;
        }
        unlock_data();
    }
    if (slot)
        *slot = w;
    return w->id.c_str();
}

extern "C" int peek_reply(const char *reply_to, json_object **cookie_out) {
    int result = 1;
    lock_data();
    auto it = reply_to ? reply_table.find(reply_to) : reply_table.end();
    // Only a live asynchronous waiter answers, and the entry is left in place for return_reply.
    if (it != reply_table.end() && (it->second->flags & 1) && timer_millis() <= it->second->deadline) {
        *cookie_out = json_object_get(it->second->cookie);
        result = 0;
    }
    unlock_data();
    return result;
}

// Checks are made in order, and any failure leaves result at 1. A refused synchronous answer is
// freed after the unlock, as the header promises.
extern "C" int return_reply(ctl_msg *answer, const char *reply_to, json_object **cookie_out) {
    int result = 1;
    lock_data();
    do {
        if (!reply_to)
            break;
        size_t len = strlen(reply_to);
        // prepare_reply always registers 24-character ids, so any other length cannot match.
        if (len != 24) {
            NA_LOG(LOG_ERROR, nullptr, "Invalid len (%zu) reply ID string received : %s", len, reply_to);
            break;
        }
        auto it = reply_table.find(reply_to);
        if (it == reply_table.end()) {
            NA_LOG(LOG_ERROR, nullptr, "Nothing waiting for reply ID %s", reply_to);
            break;
        }
        reply_waiter *w = it->second;
        if (answer && answer->type != w->expected) {
            NA_LOG(LOG_ERROR, nullptr, "Reply id %s came with type %u, but %u was expected", reply_to,
                   static_cast<unsigned>(answer->type), static_cast<unsigned>(w->expected));
            break;
        }
        // A null answer marks an asynchronous reply; flags & 1 is 0 or 1, so the two compare
        // directly.
        int async = answer ? 0 : 1;
        if (async != (w->flags & 1)) {
            NA_LOG(LOG_ERROR, nullptr, "Reply id %s expects async status %d, but we prepared with async status %d",
                   reply_to, async, w->flags & 1);
            break;
        }
        if (w->answer) {
            NA_LOG(LOG_ERROR, nullptr, "Reply id %s - reply message already recorded!", reply_to);
            break;
        }
        // The record now belongs to the waiter; clearing answer keeps it from being freed below.
        // The waiter stays in the table so that await_reply can take and remove it.
        if (answer) {
            w->answer = answer;
            answer = nullptr;
            pthread_cond_broadcast(&data_cond);
            result = 0;
            break;
        }
        // An expired or live asynchronous answer both erase and free the waiter; only a live one
        // gives the cookie and success.
        uint64_t now = timer_millis();
        if (now > w->deadline) {
            NA_LOG(LOG_ERROR, nullptr, "Reply id %s came at %llu, but expired at %llu", reply_to,
                   static_cast<unsigned long long>(now), static_cast<unsigned long long>(w->deadline));
        } else {
            if (cookie_out)
                *cookie_out = json_object_get(w->cookie);
            result = 0;
        }
        reply_table.erase(it);
        free_waiter(w);
    } while (false);
    unlock_data();
    if (answer) {
        cleanup_msg(answer);
        free(answer);
    }
    return result;
}

extern "C" ctl_msg *await_reply(ctl_msg *msg, uint64_t deadline) {
    // msg->waiter must be a synchronous waiter from prepare_reply. The loop repeats on early or
    // spurious wakeups and recomputes the remaining time on each pass.
    reply_waiter *w = msg->waiter;
    lock_data();
    while (!w->answer) {
        uint64_t now = timer_millis();
        if (now >= deadline) {
            NA_LOG(LOG_ERROR, msg->tree, "%p W/S request needed response for %s, but timed out",
                   static_cast<void *>(msg->tree ? msg->tree->wsi : nullptr), w->id.c_str());
            break;
        }
        struct timespec ts;
        future_time(&ts, deadline - now);
        pthread_cond_timedwait(&data_cond, &data_lock, &ts);
    }
    // On a timeout the answer is null. Clearing w->answer keeps free_waiter from freeing the
    // record that is returned, and the waiter is removed either way.
    ctl_msg *answer = w->answer;
    w->answer = nullptr;
    reply_table.erase(w->id);
    msg->waiter = nullptr;
    unlock_data();
    free_waiter(w);
    return answer;
}

extern "C" void detach_reply(ctl_msg *msg) {
    lock_data();
    // Not through the waiter: an asynchronous one may already be answered and freed by the reader.
    if (msg->waiter && msg->type != CTL_QUERY_PACKAGE)
        NA_LOG(LOG_FATAL(4), msg->tree, "Message type %d has no timeout, but non-async reply ID was generated",
               msg->type);
    // Only a CTL_QUERY_PACKAGE message may arrive here with a waiter. The pointer is cleared, not
    // freed, because the table keeps the waiter until it is answered or purged.
    msg->waiter = nullptr;
    unlock_data();
}

// The waiter is freed only when the table still maps its id to this very waiter; one that is
// already removed is left alone.
extern "C" void drop_reply_waiter(reply_waiter *w) {
    if (!w)
        return;
    lock_data();
    auto it = reply_table.find(w->id);
    bool mine = it != reply_table.end() && it->second == w;
    if (mine)
        reply_table.erase(it);
    unlock_data();
    if (mine)
        free_waiter(w);
}

extern "C" size_t reply_table_size(void) {
    lock_data();
    size_t n = reply_table.size();
    unlock_data();
    return n;
}

extern "C" void free_int_message(int_message *r) {
    json_object_put(r->parsed);
    free(r->text);
    qm7bus_free_address(r->sender, 1);
    qm7bus_free_sender_data(r->sender_data, r->sender_data_count);
    // Zeroing leaves no pointers behind in the record after it has been released.
    memset(r, 0, sizeof *r);
}

// The first call alone builds the shared parts under init_lock: transport choice, bus library,
// socket pair, epoll set, wake fd and reader thread. Every call then adds a ws_instance for its
// tree and starts the transport on it.
extern "C" void my_init(nodeagent_tree_t *tree) {
    NA_CHECK_PTHREAD(pthread_mutex_lock(&init_lock));
    if (!started) {
        started = true;
        NA_LOG(LOG_INFO, nullptr, "Using qm7bus agent infrastructure");
        if (!ws_transport)
            ws_transport = &qm7bus_transport;
        NA_CHECK_PTHREAD(cond_init_monotonic(&data_cond));
        qm7bus_ll_config config{};
        if (debug)
            config.debug = ws_debug_print;
        int rc = qm7bus_init_ll(&config);
        if (rc)
            NA_LOG(LOG_FATAL(19), nullptr, "Failed to initialize Qm7Bus : %s", qm7bus_strerr(rc));
        if (qm7bus_chain_address(&auth_permission, QM7BUS_ADDR_GROUP, "auth-permission", 1))
            NA_LOG(LOG_FATAL(19), nullptr, "Assertion %s failed",
                   "!qm7bus_chain_address(&auth_permission, QM7BAT_GROUP, \"auth-permission\", 1)");
        int sp[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sp) != 0)
            fatal_call("socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sp)");
        ws_read_ctl = sp[0];
        ws_write_ctl = sp[1];
        poll_fd = epoll_create1(EPOLL_CLOEXEC);
        if (poll_fd < 0)
            fatal_call("poll_fd = epoll_create(1)");
        // Only the bus thread's end is non-blocking; the reader reads only after EPOLLIN has
        // reported a record.
        if (set_non_block(ws_write_ctl) != 0)
            fatal_call("set_non_block(ws_write_ctl)");
        struct epoll_event ev{};
        ev.events = EPOLLIN;
        if (epoll_ctl(poll_fd, EPOLL_CTL_ADD, ws_read_ctl, &ev) != 0)
            fatal_call("epoll_ctl(poll_fd, EPOLL_CTL_ADD, ws_read_ctl, &ev)");
        reader_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (reader_wake_fd < 0)
            fatal_call("eventfd(0, EFD_NONBLOCK)");
        // The wake fd is tagged with this pointer, while the socket's entry was added with a
        // zeroed data field; that lets run tell the two apart.
        ev.data.ptr = &reader_wake_fd;
        if (epoll_ctl(poll_fd, EPOLL_CTL_ADD, reader_wake_fd, &ev) != 0)
            fatal_call("epoll_ctl(poll_fd, EPOLL_CTL_ADD, reader_wake_fd, &ev)");
        pthread_t r;
        rc = pthread_create(&r, nullptr, run, nullptr);
        if (rc)
            NA_LOG(LOG_FATAL(17), nullptr, "%s - %s (%d)", "pthread_create(&r, 0, run, 0)", strerror(rc), rc);
        join_list.push_back(r);
    }
    NA_CHECK_PTHREAD(pthread_mutex_unlock(&init_lock));
    // The transport's init fills in the instance's bus fields.
    auto *wsi = static_cast<ws_instance *>(f_malloc(sizeof(ws_instance)));
    wsi->tree = tree;
    tree->wsi = wsi;
    ws_transport->init(wsi);
}

// Order matters here. The reader is stopped and joined first, then the remaining folded counts are
// written and the transport is stopped. Only after both threads have ended are the unread records
// and the asynchronous waiters freed, so nothing is handed over while they are released.
extern "C" void ws_stop(void) {
    NA_CHECK_PTHREAD(pthread_mutex_lock(&init_lock));
    std::vector<pthread_t> threads;
    threads.swap(join_list);
    bool was_started = started;
    NA_CHECK_PTHREAD(pthread_mutex_unlock(&init_lock));
    reader_stop.store(true);
    if (!threads.empty())
        ws_wake_reader();
    for (pthread_t t : threads)
        pthread_join(t, nullptr);
    report_folded_lines(1);
    if (was_started && ws_transport)
        ws_transport->stop();
    drop_unread_messages();
    drop_unanswered_replies();
}

extern "C" void drop_unanswered_replies(void) {
    lock_data();
    // The time is ignored because every_one drops every asynchronous waiter.
    purge_expired_ck(0, true);
    unlock_data();
}

extern "C" int ws_send(nodeagent_tree_t *tree, json_object *envelope, bus_address *chain) {
    // The envelope and chain are taken over even on refusal, so callers never free them.
    if (!tree || !tree->wsi || !ws_transport) {
        json_object_put(envelope);
        qm7bus_free_address(chain, 1);
        return 1;
    }
    return ws_transport->send(tree->wsi, envelope, chain);
}

extern "C" void ws_wake_reader(void) {
    // Before the first my_init there is no reader to wake. The write adds to the eventfd counter,
    // and its result is not checked.
    if (reader_wake_fd < 0)
        return;
    uint64_t one = 1;
    ssize_t rc = write(reader_wake_fd, &one, sizeof one);
    (void)rc;
}
