// The bus transport: one bus client per tree with the identity stored in that tree, all driven by
// the bus thread "qm7bus", which polls the library's descriptors itself. Incoming messages leave the
// bus thread at once, as records through the socket pair to the reader thread.
#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <openssl/crypto.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/alloc.h"
#include "core/bus_port.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/options.h"
#include "core/thread_data.h"
#include "core/timeutil.h"
#include "nodeagent_node.h"
#include "runtime/peer_lines.h"
#include "runtime/task.h"
#include "runtime/ws.h"
#include "tree/tree.h"

// One record per descriptor the bus library asked to have watched; its address is the epoll data
// pointer, so an event leads straight back to the instance and descriptor, and events keeps the
// last requested epoll mask.
struct ws_fd_record {
    int fd;
    ws_instance *wsi;
    uint32_t events;
};

namespace {

// Records waiting for the reader beyond these many are dropped: a peer that floods the daemon must
// neither make it grow without bound nor take the room of the other peers.
constexpr size_t reader_queue_limit = 8192;
// With 8192 overall and 1024 per sender, at least eight senders at their own cap are needed to
// fill the whole queue.
constexpr size_t reader_queue_sender_limit = 1024;

using fd_table = std::unordered_map<int, ws_fd_record *>;

// The single epoll set for all clients, made once in init_connect. data.ptr tells its entries
// apart: nullptr for ws_write_ctl, &wake_fd for the eventfd, and a ws_fd_record for each library
// descriptor.
int msg_poll_fd = -1;
int wake_fd = -1;
// Set once under init_lock, so the epoll set, the eventfd and the bus thread are made only for the
// first instance that connects.
bool transport_started;
pthread_mutex_t init_lock = PTHREAD_MUTEX_INITIALIZER;
// Clients initialised on any thread wait here until the bus thread swaps them out and moves them
// to running_clients.
std::vector<qm7bus_client *> waiting_clients;  // init_lock
std::vector<qm7bus_client *> running_clients;  // bus thread
// reader_queue and reader_queue_senders are pushed and popped together, so the front sender always
// belongs to the front record; queued_per_sender keeps a count per sender key and loses the key
// when the count reaches zero.
std::deque<int_message> reader_queue;          // bus thread
std::deque<std::string> reader_queue_senders;  // bus thread: the sender of each queued record
std::unordered_map<std::string, size_t> queued_per_sender;  // bus thread
// Holds the bus thread, joined in bus_stop.
std::vector<pthread_t> join_list;
// The smallest non-negative wait any client asked for since the last poll; -1 means none, and
// epoll_wait then waits without a limit.
int wish_ms = -1;
// Counts every dropped record; only every thousandth drop is logged.
unsigned long dropped_records;

// Guards first_connect_pending of every ws_instance; connect_cond signals its end.
pthread_mutex_t connect_lock = PTHREAD_MUTEX_INITIALIZER;
// Initialised lazily through init_connect_cond, so any of the connect functions below may be the
// first caller.
pthread_cond_t connect_cond;
std::once_flag connect_once;
// Number of threads currently inside ws_await_first_connect.
size_t connect_waiters;  // connect_lock

void init_connect_cond() { std::call_once(connect_once, [] { NA_CHECK_PTHREAD(cond_init_monotonic(&connect_cond)); }); }

ws_instance *wsi_of(qm7bus_client *client) { return static_cast<ws_instance *>(client->user_data); }
// The instance's fds field holds an fd_table made in init_connect with new, stored under the
// ws_fd_record pointer type and cast back here.
fd_table &fds_of(ws_instance *wsi) { return *reinterpret_cast<fd_table *>(wsi->fds); }

uint64_t monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Example: 2 s and 500000 ns give 2000500 µs.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Overwrites the bytes in place with OPENSSL_cleanse, so key text does not stay in memory the
// string later frees; the length is unchanged.
void wipe(std::string &s) {
    if (!s.empty())
        OPENSSL_cleanse(s.data(), s.size());
}

// Logs the named call with errno's text at the fatal level.
void fatal_call(const char *call) { NA_LOG(LOG_FATAL(6), nullptr, "%s - %s (%d)", call, strerror(errno), errno); }

// The PEM blocks of a node's stored value file (NULL-terminated), or NULL.
bus_pem_buffer **read_pem_buffers(nodeagent_tree_t *tree, const char *path) {
    // The value-file path is copied into a std::string because the node that owns it is freed on
    // the next line.
    nodeagent_node_t *node = nodeagent_node_find(tree, path, 0);
    if (!node)
        return nullptr;
    std::string file = nodeagent_node_get_value_file(node) ? nodeagent_node_get_value_file(node) : "";
    nodeagent_node_free(node);
    // Non-blocking: a FIFO put in place of the file never stalls the start.
    int fd = f_open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    // A missing node or an unopenable file gives NULL; a non-regular, empty or unmappable file
    // gives a list with no blocks instead.
    if (fd < 0) {
        NA_LOG(LOG_ERROR, tree, "opening node file %s for %s - %s (%d)", file.c_str(), path, strerror(errno), errno);
        return nullptr;
    }
    // fstat on the opened descriptor, so the type and size checks apply to the very file that was
    // opened.
    struct stat st;
    if (fstat(fd, &st) != 0) {
        NA_LOG(LOG_ERROR, tree, "Seeking %s - %s (%d)", file.c_str(), strerror(errno), errno);
        close(fd);
        return nullptr;
    }
    std::vector<bus_pem_buffer *> blocks;
    if (!S_ISREG(st.st_mode)) {
        NA_LOG(LOG_ERROR, tree, "Node file %s for %s is not a regular file", file.c_str(), path);
    } else if (st.st_size > 0) {
        void *map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (map == MAP_FAILED) {
            NA_LOG(LOG_ERROR, tree, "mapping %d from %s - %s (%d)", fd, file.c_str(), strerror(errno), errno);
        } else {
            const char *p = static_cast<const char *>(map), *end = p + st.st_size;
            std::string block;
            bool inside = false;
            // Skips bare line ends, cuts each line at '\n' and strips a trailing '\r', so CRLF and
            // LF files parse alike.
            while (p < end) {
                if (*p == '\n' || *p == '\r') {
                    ++p;
                    continue;
                }
                const char *eol = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
                if (!eol)
                    eol = end;
                std::string line(p, static_cast<size_t>(eol - p));
                p = eol;
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                // Outside a block only a line starting "-----BEGIN " opens one, and text between
                // blocks is ignored; inside, every line is kept until one starting "-----END ". A
                // block with no END line gives no buffer.
                if (!inside) {
                    // At least 12 characters means something follows the 11-character "-----BEGIN
                    // " prefix.
                    if (line.size() >= 12 && line.compare(0, 11, "-----BEGIN ") == 0) {
                        inside = true;
                        block = line + "\n";
                    }
                } else {
                    block += line + "\n";
                    if (line.size() >= 10 && line.compare(0, 9, "-----END ") == 0) {
                        // The buffer holds a NUL-terminated copy, and length counts that NUL: a
                        // 64-character block gets length 65.
                        auto *b = static_cast<bus_pem_buffer *>(f_malloc(sizeof(bus_pem_buffer)));
                        b->data = f_strndup(block.data(), block.size());
                        b->length = static_cast<uint32_t>(block.size() + 1);
                        b->format = QM7BUS_FORMAT_PEM;
                        blocks.push_back(b);
                        inside = false;
                        // The block text is wiped once copied, and each line after use, so key
                        // material does not linger in freed string memory.
                        wipe(block);
                    }
                }
                wipe(line);
            }
            munmap(map, static_cast<size_t>(st.st_size));
        }
    }
    close(fd);
    auto **list = static_cast<bus_pem_buffer **>(f_malloc((blocks.size() + 1) * sizeof(bus_pem_buffer *)));
    for (size_t i = 0; i < blocks.size(); ++i)
        list[i] = blocks[i];
    // The caller owns the list and every buffer in it.
    return list;
}

// Looks the password up each time the library asks, through the instance kept in identity->custom;
// a missing node yields a duplicated empty string, so the caller frees the result either way.
char *broker_key_password(bus_identity *identity) {
    auto *wsi = static_cast<ws_instance *>(identity->custom);
    char *pw = nodeagent_node_find_chr(wsi->tree, "./DADiz/Broker/PrivateKeyPassword", 0);
    return pw ? pw : f_strdup("");
}

// Library callback to start, change or stop watching a descriptor: a new descriptor gets a record
// and EPOLL_CTL_ADD, a known one EPOLL_CTL_MOD with the new mask, and removal deletes it and frees
// its record. Returns 0 or -1.
int handle_qm7bus_poll(qm7bus_client *client, int fd, int flags) {
    ws_instance *wsi = wsi_of(client);
    fd_table &table = fds_of(wsi);
    auto it = table.find(fd);
    if (flags & QM7BUS_POLL_REMOVE) {
        // ENOENT and EBADF count as success because the descriptor may already be closed or never
        // added; the record is freed in every case.
        int rc = epoll_ctl(msg_poll_fd, EPOLL_CTL_DEL, fd, nullptr);
        if (rc != 0 && (errno == ENOENT || errno == EBADF))
            rc = 0;
        if (debug)
            NA_LOG(LOG_DEBUG, wsi->tree, "Requested to remove FD %d from poll", fd);
        if (it != table.end()) {
            free(it->second);
            table.erase(it);
        }
        return rc == 0 ? 0 : -1;
    }
    // Example: READ|WRITE gives EPOLLIN|EPOLLOUT. With neither flag the mask is 0 and epoll still
    // reports only errors and hangups.
    uint32_t events = 0;
    if (flags & QM7BUS_POLL_READ)
        events |= EPOLLIN;
    if (flags & QM7BUS_POLL_WRITE)
        events |= EPOLLOUT;
    struct epoll_event ev{};
    ev.events = events;
    if (it == table.end()) {
        auto *rec = static_cast<ws_fd_record *>(f_malloc(sizeof(ws_fd_record)));
        rec->fd = fd;
        rec->wsi = wsi;
        rec->events = events;
        ev.data.ptr = rec;
        // If the add fails the record is freed, so the table only names registered descriptors.
        if (epoll_ctl(msg_poll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            free(rec);
            return -1;
        }
        table.emplace(fd, rec);
        return 0;
    }
    it->second->events = events;
    ev.data.ptr = it->second;
    return epoll_ctl(msg_poll_fd, EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : -1;
}

// Runs on the bus thread. It drops non-JSON and empty messages with rate-limited logs, enforces
// both queue caps, then copies text, sender address and sender data into a record queued for the
// reader.
void handle_qm7bus_message(qm7bus_client *client, bus_message *message) {
    ws_instance *wsi = wsi_of(client);
    if (!message->content_type || strcmp(message->content_type, "application/json") != 0) {
        if (peer_line_due(wsi->tree, message->source, "Skipping message with an unsupported content type"))
            NA_LOG(LOG_ERROR, wsi->tree, "Skipping message with an unsupported content type %s from %s",
                   message->content_type ? message->content_type : "<null>", peer_name(message->source).c_str());
        return;
    }
    if (!message->data || message->length == 0) {
        if (peer_line_due(wsi->tree, message->source, "Empty incoming message"))
            NA_LOG(LOG_ERROR, wsi->tree, "Empty incoming message (%zu)? from %s", message->length,
                   peer_name(message->source).c_str());
        return;
    }
    std::string sender = peer_chain_key(message->source);
    // operator[] creates a zero count for a new sender; when that sender's message is dropped the
    // entry is erased again, so refused senders do not pile up in the map.
    size_t &from_sender = queued_per_sender[sender];
    if (reader_queue.size() >= reader_queue_limit || from_sender >= reader_queue_sender_limit) {
        if (from_sender == 0)
            queued_per_sender.erase(sender);
        // The post-increment logs the first drop and then each thousandth one, printing 1, 1001,
        // 2001.
        if (dropped_records++ % 1000 == 0)
            NA_LOG(LOG_ERROR, wsi->tree, "Reader queue full, dropping incoming message (%lu dropped) from %s",
                   dropped_records, peer_name(message->source).c_str());
        return;
    }
    ++from_sender;
    // The text ends at its NUL, or at the end of the data (the library keeps a NUL after it), so a
    // message sent without its NUL keeps its last character.
    int_message r{};
    r.wsi = wsi;
    // Example: data "ab\0cd" with length 5 gives "ab"; "hello" with length 5 and no NUL gives
    // "hello".
    r.text = f_strndup(message->data, strnlen(message->data, message->length));
    // The copies let the record outlive the library's message. r starts zeroed, so
    // sender_data_count stays 0 when there is no sender data or the copy fails.
    qm7bus_copy_address(message->source, 1, &r.sender);
    if (message->sender_data_count &&
        qm7bus_copy_sender_data(message->sender_data, message->sender_data_count, &r.sender_data) == 0)
        r.sender_data_count = message->sender_data_count;
    reader_queue.push_back(r);
    reader_queue_senders.push_back(std::move(sender));
}

// Frees what send_message allocated (data, destination chain and struct); content_type points to a
// literal and is left alone.
void release_message(bus_message *m) {
    free(m->data);
    qm7bus_free_address(m->destination, 1);
    free(m);
}

// Each message the library took is released here, whether it was acknowledged or not.
void handle_qm7bus_delivery(qm7bus_client *, bus_message *message, void *, int ok) {
    if (debug)
        NA_LOG(LOG_DEBUG, nullptr, "BUS %s %05x %p", ok ? "ACK" : "ERR", message->stream_id,
               static_cast<void *>(message));
    release_message(message);
}

// Any presence change asks for an update task run; the addresses are only rendered to JSON for the
// debug line.
void handle_presence(qm7bus_client *client, bus_address *connected, bus_address *disconnected) {
    ws_instance *wsi = wsi_of(client);
    if (debug) {
        char *c = nullptr, *d = nullptr;
        if (connected && qm7bus_address_to_json(connected, &c) != 0)
            c = nullptr;
        if (disconnected && qm7bus_address_to_json(disconnected, &d) != 0)
            d = nullptr;
        NA_LOG(LOG_DEBUG, wsi->tree, "Connected: %s, Disconnected: %s", c ? c : "<null>", d ? d : "<null>");
        free(c);
        free(d);
    }
    request_update_task(wsi->tree, 0, 0, "qm7bus presence modified");
}

// The library reports the begin of every connection attempt, then its outcome.
void handle_status(qm7bus_client *client, int status) {
    // Every outcome, success or failure, ends the first-connect wait.
    if (status != QM7BUS_STATUS_START)
        ws_first_connect_ended(wsi_of(client));
}

// Sends each record as raw struct bytes over the non-blocking socket, so the pointers inside pass
// to the reader. EAGAIN stops with the rest still queued; a short send is logged at the fatal
// level because a partial record cannot be read back.
void flush_bus_queue() {
    while (!reader_queue.empty()) {
        int_message &r = reader_queue.front();
        ssize_t n = send(ws_write_ctl, &r, sizeof r, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            NA_LOG(LOG_FATAL(6), nullptr, "Sending %d of %p through %d - %s (%d)", static_cast<int>(sizeof r),
                   static_cast<void *>(&r), ws_write_ctl, strerror(errno), errno);
        }
        if (static_cast<size_t>(n) != sizeof r)
            NA_LOG(LOG_FATAL(6), nullptr, "Sending %d of %p through %d : only %d sent", static_cast<int>(sizeof r),
                   static_cast<void *>(&r), ws_write_ctl, static_cast<int>(n));
        // Both deques are popped together and the sender's count drops, erasing the key at zero.
        reader_queue.pop_front();
        auto it = queued_per_sender.find(reader_queue_senders.front());
        if (it != queued_per_sender.end() && --it->second == 0)
            queued_per_sender.erase(it);
        reader_queue_senders.pop_front();
    }
}

// Runs one client's pending work and keeps the smallest non-negative wish in wish_ms: wishes 500,
// -1 and 200 leave 200.
void run_client(qm7bus_client *c) {
    int wish = -1;
    qm7bus_run_client(c, &wish);
    if (wish >= 0 && (wish_ms < 0 || wish < wish_ms))
        wish_ms = wish;
}

// Each round adopts new clients, polls, passes ready descriptors to their clients, runs every
// client, flushes records to the reader and turns EPOLLOUT on the write socket on or off.
// keep_running is checked after each wake; bus_stop writes the wake descriptor so the check
// happens promptly.
void *msg_run(void *) {
    set_thread_name(f_strdup("qm7bus"), nullptr, 0);
    // Room for 10 events at first, grown by one whenever a poll fills it.
    std::vector<struct epoll_event> events(10);
    bool watching_out = false;
    while (keep_running.load()) {
        {
            NA_CHECK_PTHREAD(pthread_mutex_lock(&init_lock));
            // Swapping under the lock keeps the lock held only briefly and clears the waiting list
            // in one step.
            std::vector<qm7bus_client *> fresh;
            fresh.swap(waiting_clients);
            NA_CHECK_PTHREAD(pthread_mutex_unlock(&init_lock));
            for (qm7bus_client *c : fresh) {
                // Each new client runs once before the poll, so it can register descriptors and a
                // wish before the thread sleeps.
                run_client(c);
                running_clients.push_back(c);
            }
        }
        // No cap on the wait: the unit sleeps on its battery while nothing happens on the bus, and what
        // must wake the thread does so through the wake descriptor (a new client, stop) or the
        // library's own wish (connection attempts and their deadlines).
        int timeout = wish_ms;
        // Reset so that only the wishes of this round's runs set the next wait.
        wish_ms = -1;
        uint64_t t0 = do_show_perf ? monotonic_us() : 0;
        int n = epoll_wait(msg_poll_fd, events.data(), static_cast<int>(events.size()), timeout);
        // EINTR counts as zero events, and the round goes on to run the clients.
        if (n < 0) {
            if (errno != EINTR)
                NA_LOG(LOG_FATAL(6), nullptr, "epoll_wait - %s (%d)", strerror(errno), errno);
            n = 0;
        }
        if (do_show_perf)
            NA_LOG(LOG_INFO, nullptr, "PERF %d Poll returned", static_cast<int>(monotonic_us() - t0));
        for (int i = 0; i < n; ++i) {
            const struct epoll_event &ev = events[static_cast<size_t>(i)];
            // The eventfd is drained until read fails; otherwise level-triggered epoll would keep
            // reporting it.
            if (ev.data.ptr == &wake_fd) {
                uint64_t v;
                while (read(wake_fd, &v, sizeof v) > 0) {
                }
                continue;
            }
            // Registered with no events at start, the write end reports only errors and hangups,
            // plus EPOLLOUT while it is being watched.
            if (ev.data.ptr == nullptr) {  // the write end of the socket pair
                if (ev.events & EPOLLERR) {
                    int err = get_sock_err(ws_write_ctl);
                    NA_LOG(LOG_FATAL(6), nullptr, "control socket error - %s (%d)", strerror(err), err);
                }
                if (ev.events & EPOLLHUP)
                    NA_LOG(LOG_FATAL(6), nullptr, "hup/nval on %d", ws_write_ctl);
                if (ev.events & EPOLLIN)
                    NA_LOG(LOG_FATAL(6), nullptr, "Read available on write only control socket %d", ws_write_ctl);
                if (ev.events & EPOLLOUT)
                    flush_bus_queue();
                continue;
            }
            auto *rec = static_cast<ws_fd_record *>(ev.data.ptr);
            qm7bus_client *client = rec->wsi->client;
            int flags = 0;
            if (ev.events & EPOLLERR) {
                if (debug)
                    NA_LOG(LOG_DEBUG, nullptr, "Error on %d", rec->fd);
                flags |= QM7BUS_READY_ERROR;
            }
            // A hangup is passed to the library as an error, just like EPOLLERR.
            if (ev.events & EPOLLHUP) {
                if (debug)
                    NA_LOG(LOG_DEBUG, nullptr, "HUP/NVAL on %d", rec->fd);
                flags |= QM7BUS_READY_ERROR;
            }
            if (ev.events & EPOLLIN)
                flags |= QM7BUS_READY_READ;
            if (ev.events & EPOLLOUT)
                flags |= QM7BUS_READY_WRITE;
            qm7bus_flag_poll(client, rec->fd, flags);
        }
        // A full batch may mean more events are waiting; they come on the next wait since epoll is
        // level-triggered. Example: 10 of 10 slots filled makes 11 slots next time.
        if (n == static_cast<int>(events.size())) {
            events.resize(events.size() + 1);
            if (debug)
                NA_LOG(LOG_DEBUG, nullptr, "event poll room extended to %d", static_cast<int>(events.size()));
        }
        if (do_show_perf)
            NA_LOG(LOG_INFO, nullptr, "PERF %d Poll forwarded", static_cast<int>(monotonic_us() - t0));
        // Every running client runs each round, whether or not its descriptors had events.
        for (qm7bus_client *c : running_clients)
            run_client(c);
        if (do_show_perf)
            NA_LOG(LOG_INFO, nullptr, "PERF %d Bus clients ran", static_cast<int>(monotonic_us() - t0));
        // Hand what is queued to the reader now; watch the socket only while records remain.
        flush_bus_queue();
        // EPOLLOUT is watched only while records remain, since a writable socket would otherwise
        // wake the thread without end; epoll_ctl is called only when that need changes.
        bool want_out = !reader_queue.empty();
        if (want_out != watching_out) {
            struct epoll_event ev{};
            ev.events = want_out ? static_cast<uint32_t>(EPOLLOUT) : 0u;
            ev.data.ptr = nullptr;
            if (epoll_ctl(msg_poll_fd, EPOLL_CTL_MOD, ws_write_ctl, &ev) != 0)
                fatal_call("epoll_ctl(msg_poll_fd, EPOLL_CTL_MOD, ws_write_ctl, &ev)");
            watching_out = want_out;
        }
    }
    return nullptr;
}

// Adding to the eventfd counter makes epoll_wait return; the write's result is not checked.
void wake_bus_thread() {
    uint64_t one = 1;
    ssize_t rc = write(wake_fd, &one, sizeof one);
    (void)rc;
}

// The first call under init_lock creates the epoll set, the eventfd and the bus thread;
// ws_write_ctl must already be open. Each call then builds the instance's client (callbacks,
// identity, broker URL), initialises it and hands it to the bus thread.
void init_connect(ws_instance *wsi) {
    nodeagent_tree_t *tree = wsi->tree;
    NA_CHECK_PTHREAD(pthread_mutex_lock(&init_lock));
    if (!transport_started) {
        transport_started = true;
        msg_poll_fd = epoll_create1(EPOLL_CLOEXEC);
        if (msg_poll_fd < 0)
            fatal_call("msg_poll_fd = epoll_create(1)");
        struct epoll_event ev{};
        ev.data.ptr = nullptr;
        if (epoll_ctl(msg_poll_fd, EPOLL_CTL_ADD, ws_write_ctl, &ev) != 0)
            fatal_call("epoll_ctl(msg_poll_fd, EPOLL_CTL_ADD, ws_write_ctl, &ev)");
        wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd < 0)
            fatal_call("eventfd(0, EFD_NONBLOCK)");
        ev.events = EPOLLIN;
        ev.data.ptr = &wake_fd;
        if (epoll_ctl(msg_poll_fd, EPOLL_CTL_ADD, wake_fd, &ev) != 0)
            fatal_call("epoll_ctl(msg_poll_fd, EPOLL_CTL_ADD, wake_fd, &ev)");
        pthread_t r;
        int rc = pthread_create(&r, nullptr, msg_run, nullptr);
        if (rc)
            NA_LOG(LOG_FATAL(17), nullptr, "%s - %s (%d)", "pthread_create(&r, 0, msg_run, 0)", strerror(rc), rc);
        join_list.push_back(r);
    }
    NA_CHECK_PTHREAD(pthread_mutex_unlock(&init_lock));

    // The fd table is made with new and kept in the fds field under the ws_fd_record pointer type;
    // fds_of casts it back.
    auto *client = static_cast<qm7bus_client *>(f_malloc(sizeof(qm7bus_client)));
    wsi->client = client;
    wsi->fds = reinterpret_cast<ws_fd_record *>(new fd_table);
    client->presence = 1;
    client->keepalive = 1;
    client->on_presence = handle_presence;
    client->on_status = handle_status;
    client->on_delivery = handle_qm7bus_delivery;
    client->on_message = handle_qm7bus_message;
    client->poll = handle_qm7bus_poll;
    client->user_data = wsi;

    char *url = nodeagent_node_find_chr(tree, "./DADiz/Broker/Address", 0);
    // A missing or empty address node falls back to QM7BUS_DEFAULT_URL, with a logged error.
    if (!url || !*url) {
        NA_LOG(LOG_ERROR, tree, "Can't get QM7Bus broker URL from ./DADiz/Broker/Address node, using %s",
               QM7BUS_DEFAULT_URL);
        free(url);
        url = f_strdup(QM7BUS_DEFAULT_URL);
    }
    client->identity.kind = static_cast<int>(QM7BUS_IDENTITY_X509);
    bus_pem_buffer **key = read_pem_buffers(tree, "./DADiz/Broker/PrivateKey");
    if (key && key[0]) {
        client->identity.x509.private_key = key[0];
        for (bus_pem_buffer **p = key + 1; *p; ++p) {  // only the first block is the key
            OPENSSL_cleanse((*p)->data, (*p)->length);
            free((*p)->data);
            free(*p);
        }
    }
    // Only the list array is freed here; the first block stays with the client as its private key.
    free(key);
    // Either may be NULL when its node or file cannot be read.
    client->identity.x509.chain = read_pem_buffers(tree, "./DADiz/Broker/Certificate");
    client->identity.x509.trust = read_pem_buffers(tree, "./DADiz/Broker/CABundle");
    client->identity.x509.password_cb = broker_key_password;
    client->identity.custom = wsi;

    // Marked pending before the client exists, so the status reporting the first attempt's outcome
    // finds the flag set and clears it.
    ws_first_connect_begun(wsi);
    int rc = qm7bus_init_client(client, url);
    if (rc)
        NA_LOG(LOG_FATAL(19), tree, "QM7Bus client failed initialization : %s", qm7bus_strerr(rc));
    free(url);
    // Queued under the lock, then the thread is woken, since its wait may have no limit.
    NA_CHECK_PTHREAD(pthread_mutex_lock(&init_lock));
    waiting_clients.push_back(client);
    NA_CHECK_PTHREAD(pthread_mutex_unlock(&init_lock));
    wake_bus_thread();
}

// Serialises the envelope, copies the text into a new message whose length counts the NUL ("{}"
// gives 3), and releases the caller's envelope reference. The destination chain becomes the
// message's. After a successful send the library holds the message until the delivery callback
// frees it; a failed send frees it here and returns 1.
int send_message(ws_instance *wsi, json_object *envelope, bus_address *chain) {
    const char *text = json_object_to_json_string_ext(envelope, JSON_C_TO_STRING_PLAIN);
    auto *m = static_cast<bus_message *>(f_malloc(sizeof(bus_message)));
    m->content_type = "application/json";
    m->destination = chain;
    size_t len = strlen(text);
    // The text belongs to the envelope, which is released below, so it is copied first.
    m->data = f_strndup(text, len);
    m->length = len + 1;
    if (debug) {
        char *shown = redacted_json_text(envelope);
        NA_LOG(LOG_DEBUG, wsi->tree, "BUS SND %p %s", static_cast<void *>(m), shown);
        free(shown);
    }
    json_object_put(envelope);
    if (qm7bus_send_message(wsi->client, m, wsi) == 0)
        return 0;
    if (debug)
        NA_LOG(LOG_DEBUG, wsi->tree, "BUS %s %05x %p", "ERR", m->stream_id, static_cast<void *>(m));
    release_message(m);
    return 1;
}

void bus_stop() {
    // wake_fd is non-negative only once the transport has started.
    if (wake_fd >= 0)
        wake_bus_thread();
    // The join waits until msg_run leaves its loop, which happens once keep_running reads false.
    for (pthread_t t : join_list)
        pthread_join(t, nullptr);
    join_list.clear();
    // The bus thread has ended and no worker sends any more: stop every client and let it run its stop
    // here, so the messages it took and never saw acknowledged come back through the delivery callback.
    for (qm7bus_client *c : running_clients) {
        // A client whose stop fails is skipped and not run again.
        if (qm7bus_stop_client(c) != QM7BUS_OK)
            continue;
        int wish = -1;
        qm7bus_run_client(c, &wish);
    }
    running_clients.clear();
    // The reader has ended before the bus thread: what still waits for it is never read.
    for (int_message &r : reader_queue)
        free_int_message(&r);
    reader_queue.clear();
    reader_queue_senders.clear();
    queued_per_sender.clear();
}

}  // namespace

// The transport's operations: send, connect and stop.
const ws_transport_ops qm7bus_transport = {send_message, init_connect, bus_stop};

extern "C" void ws_first_connect_begun(ws_instance *wsi) {
    init_connect_cond();
    NA_CHECK_PTHREAD(pthread_mutex_lock(&connect_lock));
    wsi->first_connect_pending = 1;
    NA_CHECK_PTHREAD(pthread_mutex_unlock(&connect_lock));
}

// The broadcast happens only while the flag is set, so status reports after the first outcome do
// nothing.
extern "C" void ws_first_connect_ended(ws_instance *wsi) {
    init_connect_cond();
    NA_CHECK_PTHREAD(pthread_mutex_lock(&connect_lock));
    if (wsi->first_connect_pending) {
        wsi->first_connect_pending = 0;
        pthread_cond_broadcast(&connect_cond);
    }
    NA_CHECK_PTHREAD(pthread_mutex_unlock(&connect_lock));
}

// Returns 0 with no instance. Otherwise waits until the flag clears, the deadline passes or
// keep_running turns false, and returns the flag: 1 means still pending. Example: with 5000 ms, an
// outcome at 2 s returns 0. Other wait errors are logged and the loop goes on.
extern "C" int ws_await_first_connect(nodeagent_tree_t *tree, uint64_t timeout_ms) {
    ws_instance *wsi = tree ? tree->wsi : nullptr;
    if (!wsi)
        return 0;
    init_connect_cond();
    struct timespec deadline;
    future_time(&deadline, timeout_ms);
    NA_CHECK_PTHREAD(pthread_mutex_lock(&connect_lock));
    ++connect_waiters;
    while (wsi->first_connect_pending && keep_running.load()) {
        int rc = pthread_cond_timedwait(&connect_cond, &connect_lock, &deadline);
        if (rc == ETIMEDOUT)
            break;
        if (rc)
            NA_LOG(LOG_ERROR, tree, "pthread_cond_timedwait - %s (%d)", strerror(rc), rc);
    }
    --connect_waiters;
    int pending = wsi->first_connect_pending;
    NA_CHECK_PTHREAD(pthread_mutex_unlock(&connect_lock));
    return pending;
}

// Wakes every waiter without touching the flags; each one checks keep_running again and keeps
// waiting until its own deadline if the flag still holds.
extern "C" void ws_wake_connect_waiters(void) {
    init_connect_cond();
    NA_CHECK_PTHREAD(pthread_mutex_lock(&connect_lock));
    pthread_cond_broadcast(&connect_cond);
    NA_CHECK_PTHREAD(pthread_mutex_unlock(&connect_lock));
}

// The bus port of the core: the version banner names the bus library.
extern "C" const char *bus_library_version(void) { return qm7bus_version(); }

// A snapshot that may change as soon as the lock is released.
extern "C" size_t ws_connect_waiters(void) {
    NA_CHECK_PTHREAD(pthread_mutex_lock(&connect_lock));
    size_t n = connect_waiters;
    NA_CHECK_PTHREAD(pthread_mutex_unlock(&connect_lock));
    return n;
}
