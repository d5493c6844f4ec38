// The bus client: connection state machine, both ways of running it, sending and the callbacks.
//
// One Client per started record. The loop side (the library's thread, or the caller's thread inside
// qm7bus_run_client) owns the connection's set-up and tear-down, the decoder and the callbacks. The TLS
// session of a running connection and the bytes waiting to be written are shared under `io_mu_`: a
// sending thread that finds the session free writes the queue itself (its frame last), so an answer
// does not wait for the loop's thread to wake; when the session is busy, or the socket cannot take it
// all, the loop is woken through an eventfd and writes the rest. Every frame goes through the one send
// queue, so frames leave in the order their sends took the queue lock. Lock order: io_mu_, then mu_.
// Callbacks always run on the loop side with no lock held, so they may send or stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "capi.hpp"
#include "certext.hpp"
#include "tls.hpp"

namespace qm7 {

namespace {

std::atomic<void (*)(const char *)> g_debug{nullptr};
std::mutex g_ll_mu;
int g_ll_refs = 0;

// Threads of released clients that have not ended yet (qm7bus_fini_ll waits for them).
std::mutex g_threads_mu;
// Never destroyed: a released client's thread may still be ending when a program that skipped
// qm7bus_fini_ll returns from main and the static objects go.
std::condition_variable &g_threads_cv = *new std::condition_variable;
int g_ending_threads = 0;

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxQueued = 32u * 1024u * 1024u; // bytes of frames waiting to go out
constexpr size_t kMaxPending = 65536;              // messages waiting for their acknowledgement
constexpr auto kConnectTimeout = std::chrono::seconds(5);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr auto kBackoffFirst = std::chrono::milliseconds(100);
constexpr auto kBackoffMax = std::chrono::milliseconds(3000);

struct Pending {
    bus_message *msg;
    void *custom;
};

enum class State { Idle, Connecting, Handshake, Welcome, Running };

class Client;
std::mutex g_clients_mu;
// Never destroyed: a program that returns from main without stopping its clients may still have threads
// that send through them while the static objects go.
std::unordered_map<qm7bus_client *, std::shared_ptr<Client>> &g_clients =
    *new std::unordered_map<qm7bus_client *, std::shared_ptr<Client>>;

std::shared_ptr<Client> find_client(qm7bus_client *rec) {
    std::lock_guard lk(g_clients_mu);
    auto it = g_clients.find(rec);
    return it == g_clients.end() ? nullptr : it->second;
}

class Client {
  public:
    Client(qm7bus_client *rec, std::string host, std::string port, ssl_ctx_ptr ctx)
        : rec_(rec), host_(std::move(host)), port_(std::move(port)), ctx_(std::move(ctx)),
          threaded_(rec->poll == nullptr) {}
    ~Client() {
        if (wake_fd_ >= 0)
            close(wake_fd_);
        if (epoll_fd_ >= 0)
            close(epoll_fd_);
        if (fd_ >= 0)
            close(fd_);
    }

    bool threaded() const { return threaded_; }
    std::atomic<bool> failed{false}; // the start failed; only a stop (and its release) remains

    int setup() {
        wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_fd_ < 0)
            return QM7BUS_ERR_SYSTEM;
        if (threaded_) {
            epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
            if (epoll_fd_ < 0)
                return QM7BUS_ERR_SYSTEM;
        }
        return QM7BUS_OK;
    }

    // Any thread.
    int send(bus_message *m, void *custom) {
        if (m->length > QM7BUS_MAX_DATA)
            return QM7BUS_ERR_TOO_BIG;
        if (m->length && !m->data)
            return QM7BUS_ERR_INVALID;
        auto dest = chain_from_c(m->destination);
        if (!dest)
            return QM7BUS_ERR_INVALID;
        // The frame is built outside the lock, so big messages from several threads do not queue up here.
        uint64_t seq = seq_.fetch_add(1, std::memory_order_relaxed) + 1;
        std::string frame = make_send(seq, *dest, m->content_type ? m->content_type : "", m->data, m->length);
        if (frame.empty())
            return QM7BUS_ERR_TOO_BIG;
        std::unique_lock lk(mu_);
        if (stopping_)
            return QM7BUS_ERR_STOPPED;
        if (!connected_)
            return QM7BUS_ERR_NOT_CONNECTED;
        if (queued_ > kMaxQueued || pending_.size() >= kMaxPending)
            return QM7BUS_ERR_QUEUE_FULL;
        queued_ += frame.size();
        outq_.push_back(std::move(frame));
        pending_.emplace(seq, Pending{m, custom});
        m->stream_id = static_cast<uint32_t>(seq & 0xfffff);
        // From here on the message may be acknowledged and handed back at any moment: m is not touched.
        // A send from a callback needs no wake-up: the run that called it writes the queue before it ends.
        if (std::this_thread::get_id() == loop_thread_.load(std::memory_order_relaxed))
            return QM7BUS_OK;
        lk.unlock();
        if (write_from_sender())
            return QM7BUS_OK;
        lk.lock();
        wake_locked();
        return QM7BUS_OK;
    }

    // Any thread.
    int stop() {
        std::lock_guard lk(mu_);
        if (!stopping_) {
            stopping_ = true;
            wake_locked();
        }
        return QM7BUS_OK;
    }

    // Loop side. One round of work; true once the client is released (nothing may touch it after).
    bool run(int *wish_ms) {
        // The own thread blocks SIGPIPE for good; a caller's thread only while we run.
        std::optional<SigpipeGuard> no_sigpipe;
        if (!threaded_)
            no_sigpipe.emplace();
        // Marks this thread as inside a run until the run returns (sends from its callbacks need no wake-up).
        loop_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        struct LeaveRun {
            std::atomic<std::thread::id> &t;
            ~LeaveRun() { t.store(std::thread::id(), std::memory_order_relaxed); }
        } leave{loop_thread_};
        if (!armed_) {
            armed_ = true;
            watch(wake_fd_, QM7BUS_POLL_READ);
        }
        uint64_t drained;
        if (read(wake_fd_, &drained, sizeof drained) < 0 && errno != EAGAIN)
            debug("qm7bus: reading the wake-up descriptor - %s", std::strerror(errno));
        bool stopping;
        {
            std::lock_guard lk(mu_);
            woken_ = false;
            stopping = stopping_;
        }
        if (stopping) {
            shutdown();
            return true;
        }
        auto now = Clock::now();
        busy_ = false;
        switch (state_) {
        case State::Idle:
            if (now >= next_attempt_)
                begin_connect();
            break;
        case State::Connecting:
            continue_connect(now);
            break;
        case State::Handshake:
            continue_handshake(now);
            break;
        case State::Welcome:
        case State::Running:
            pump(now);
            break;
        }
        update_watch();
        *wish_ms = wish(Clock::now());
        return false;
    }

    // The library's own thread.
    void thread_main() {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        epoll_event evs[8];
        for (;;) {
            int wish_ms = -1;
            if (run(&wish_ms))
                break;
            int n = epoll_wait(epoll_fd_, evs, 8, wish_ms < 0 ? 1000 : wish_ms);
            if (n < 0 && errno != EINTR) {
                debug("qm7bus: epoll_wait - %s", std::strerror(errno));
                usleep(10000);
            }
        }
    }

    // Caller-driven poll callback or the own thread's epoll set.
    int watch(int fd, int flags) {
        if (!threaded_)
            return rec_->poll(rec_, fd, flags);
        if (flags & QM7BUS_POLL_REMOVE) {
            epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
            return 0;
        }
        epoll_event ev{};
        ev.events = ((flags & QM7BUS_POLL_READ) ? EPOLLIN : 0u) | ((flags & QM7BUS_POLL_WRITE) ? EPOLLOUT : 0u);
        ev.data.fd = fd;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0)
            return 0;
        return epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : -1;
    }

    qm7bus_client *rec_;

  private:
    // A sending thread writes the queue itself. False when the loop must finish the work: the session is
    // busy or not running, the socket took only part, or the write failed (the loop then drops the
    // connection).
    bool write_from_sender() {
        std::unique_lock io(io_mu_, std::try_to_lock);
        if (!io.owns_lock() || !io_open_)
            return false;
        SigpipeGuard no_sigpipe; // the caller's thread may not block SIGPIPE
        bool ok = write_locked() && wbuf_.empty();
        ERR_clear_error(); // leave no OpenSSL error behind on the caller's thread
        return ok;
    }

    // Moves the send queue behind what waits to be written and writes as much as the socket takes.
    // Called with io_mu_ held, on a running or welcoming session. False when the write failed.
    bool write_locked() {
        if (write_failed_)
            return false;
        {
            std::lock_guard lk(mu_);
            for (auto &f : outq_) {
                queued_ -= f.size();
                if (wbuf_.size() == woff_) {
                    wbuf_ = std::move(f);
                    woff_ = 0;
                } else {
                    wbuf_.append(f);
                }
            }
            outq_.clear();
        }
        while (woff_ < wbuf_.size()) {
            ERR_clear_error();
            int n = SSL_write(ssl_.get(), wbuf_.data() + woff_, static_cast<int>(std::min<size_t>(wbuf_.size() - woff_, 1 << 20)));
            if (n > 0) {
                woff_ += static_cast<size_t>(n);
                continue;
            }
            int e = SSL_get_error(ssl_.get(), n);
            if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ)
                break;
            write_failed_ = true;
            return false;
        }
        if (woff_ == wbuf_.size()) {
            wbuf_.clear();
            woff_ = 0;
        }
        want_write_ = woff_ < wbuf_.size();
        return true;
    }

    void wake_locked() {
        if (!woken_) {
            woken_ = true;
            uint64_t one = 1;
            ssize_t r = write(wake_fd_, &one, sizeof one);
            (void)r; // a full counter already wakes the loop
        }
    }

    void status(int code) {
        if (rec_->on_status)
            rec_->on_status(rec_, code);
    }

    void schedule_retry() {
        auto jitter = std::uniform_int_distribution<int>(0, static_cast<int>(backoff_.count() / 5))(rng_);
        next_attempt_ = Clock::now() + backoff_ + std::chrono::milliseconds(jitter);
        backoff_ = std::min(backoff_ * 2, std::chrono::duration_cast<std::chrono::milliseconds>(kBackoffMax));
        state_ = State::Idle;
    }

    void begin_connect() {
        status(QM7BUS_STATUS_START);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo *res = nullptr;
        if (getaddrinfo(host_.c_str(), port_.c_str(), &hints, &res) != 0 || !res) {
            debug("qm7bus: cannot resolve %s", host_.c_str());
            status(QM7BUS_STATUS_RESOLUTION_FAILED);
            schedule_retry();
            return;
        }
        int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int rc = fd < 0 ? -1 : connect(fd, res->ai_addr, res->ai_addrlen);
        int err = errno;
        freeaddrinfo(res);
        if (fd < 0 || (rc != 0 && err != EINPROGRESS)) {
            if (fd >= 0)
                close(fd);
            debug("qm7bus: connect to %s:%s - %s", host_.c_str(), port_.c_str(), std::strerror(err));
            status(QM7BUS_STATUS_CONNECTION_FAILED);
            schedule_retry();
            return;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (rec_->keepalive) {
            int idle = 5, intvl = 2, cnt = 3;
            setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
            setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
            setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
            setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
        }
        fd_ = fd;
        watched_ = -1;
        deadline_ = Clock::now() + kConnectTimeout;
        state_ = State::Connecting;
        want_write_ = true;
        continue_connect(Clock::now());
    }

    void continue_connect(Clock::time_point now) {
        pollfd p{fd_, POLLOUT, 0};
        if (poll(&p, 1, 0) <= 0) {
            if (now >= deadline_)
                drop(QM7BUS_STATUS_CONNECTION_FAILED, "connect timed out");
            return;
        }
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            drop(QM7BUS_STATUS_CONNECTION_FAILED, std::strerror(err));
            return;
        }
        ssl_.reset(SSL_new(ctx_.get()));
        if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) {
            drop(QM7BUS_STATUS_REGISTRATION_FAILED, "SSL_new");
            return;
        }
        SSL_set_connect_state(ssl_.get());
        deadline_ = now + kHandshakeTimeout;
        state_ = State::Handshake;
        continue_handshake(now);
    }

    void continue_handshake(Clock::time_point now) {
        int rc = SSL_do_handshake(ssl_.get());
        if (rc != 1) {
            int e = SSL_get_error(ssl_.get(), rc);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                want_write_ = e == SSL_ERROR_WANT_WRITE;
                if (now >= deadline_)
                    drop(QM7BUS_STATUS_REGISTRATION_FAILED, "TLS handshake timed out");
                return;
            }
            long v = SSL_get_verify_result(ssl_.get());
            std::string why = v != X509_V_OK ? X509_verify_cert_error_string(v) : ssl_errors();
            drop(QM7BUS_STATUS_REGISTRATION_FAILED, why.c_str());
            return;
        }
        want_write_ = false;
        // Only a peer whose certificate names the broker may serve as our broker.
        x509_ptr peer(SSL_get1_peer_certificate(ssl_.get()));
        auto chain = peer ? cert_chain(peer.get()) : std::nullopt;
        bool is_broker = false;
        if (chain)
            for (const auto &a : *chain)
                is_broker |= a.kind == 1 && a.special == QM7BUS_SPECIAL_BROKER;
        if (!is_broker) {
            drop(QM7BUS_STATUS_REGISTRATION_FAILED, "the peer's certificate does not name the broker");
            return;
        }
        deadline_ = now + kHandshakeTimeout;
        state_ = State::Welcome;
        pump(now);
    }

    // Reads and handles frames, then writes what is queued.
    void pump(Clock::time_point now) {
        if (state_ == State::Welcome && now >= deadline_) {
            drop(QM7BUS_STATUS_REGISTRATION_FAILED, "no welcome from the broker");
            return;
        }
        char buf[65536];
        for (int rounds = 0;; ++rounds) {
            if (rounds == 64) {
                busy_ = true; // come back soon; let the caller's loop breathe
                break;
            }
            int n, e = SSL_ERROR_NONE;
            {
                std::lock_guard io(io_mu_);
                n = SSL_read(ssl_.get(), buf, sizeof buf);
                if (n <= 0)
                    e = SSL_get_error(ssl_.get(), n);
            }
            if (n > 0) {
                dec_.feed(buf, static_cast<size_t>(n));
                std::string payload;
                while (dec_.next(payload)) {
                    auto f = parse_frame(reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
                    if (!f) {
                        drop(QM7BUS_STATUS_CONNECTION_ABORTED, "malformed frame from the broker");
                        return;
                    }
                    if (!handle(*f))
                        return;
                }
                if (dec_.error()) {
                    drop(QM7BUS_STATUS_CONNECTION_ABORTED, "oversized frame from the broker");
                    return;
                }
                continue;
            }
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
                break;
            drop(e == SSL_ERROR_ZERO_RETURN ? QM7BUS_STATUS_CONNECTION_ABORTED : QM7BUS_STATUS_CONNECTION_BROKE,
                 "connection closed");
            return;
        }
        flush();
    }

    void flush() {
        bool ok;
        {
            std::lock_guard io(io_mu_);
            ok = write_locked();
        }
        if (!ok)
            drop(QM7BUS_STATUS_CONNECTION_BROKE, "write failed");
    }

    // false when the connection was dropped.
    bool handle(Frame &f) {
        // Once a stop is asked for, nothing new reaches the callbacks; the next run winds the client up.
        if (stopping_.load(std::memory_order_relaxed) && (f.type == FrameType::Deliver || f.type == FrameType::Presence))
            return true;
        switch (f.type) {
        case FrameType::Welcome:
            if (state_ != State::Welcome)
                break;
            state_ = State::Running;
            backoff_ = kBackoffFirst;
            {
                std::lock_guard io(io_mu_);
                io_open_ = true; // sending threads may write from now on
                std::lock_guard lk(mu_);
                connected_ = true;
            }
            debug("qm7bus: connected to %s:%s", host_.c_str(), port_.c_str());
            status(QM7BUS_STATUS_RUNNING);
            return true;
        case FrameType::Ack: {
            Pending p{};
            {
                std::lock_guard lk(mu_);
                auto it = pending_.find(f.seq);
                if (it == pending_.end())
                    break;
                p = it->second;
                pending_.erase(it);
            }
            if (rec_->on_delivery)
                rec_->on_delivery(rec_, p.msg, p.custom, f.ok ? 1 : 0);
            return true;
        }
        case FrameType::Presence:
            if (rec_->presence && rec_->on_presence) {
                bus_address *c = nullptr, *d = nullptr;
                if (chain_to_c(f.chain, &c) == QM7BUS_OK && chain_to_c(f.chain2, &d) == QM7BUS_OK)
                    rec_->on_presence(rec_, c, d);
                qm7bus_free_address(c, 1);
                qm7bus_free_address(d, 1);
            }
            return true;
        case FrameType::Deliver: {
            if (!rec_->on_message)
                break;
            bus_message m{};
            std::string ct = std::move(f.content_type);
            m.content_type = ct.c_str();
            f.data.push_back('\0'); // one NUL beyond the data, so a text always ends
            m.data = f.data.data();
            m.length = f.data.size() - 1;
            m.stream_id = static_cast<uint32_t>(++in_seq_ & 0xfffff);
            if (chain_to_c(f.chain, &m.source) == QM7BUS_OK &&
                items_to_c(f.items, &m.sender_data) == QM7BUS_OK) {
                m.sender_data_count = f.items.size();
                rec_->on_message(rec_, &m);
            }
            qm7bus_free_address(m.source, 1);
            free_items_c(m.sender_data, f.items.size());
            return true;
        }
        case FrameType::Send:
            drop(QM7BUS_STATUS_CONNECTION_ABORTED, "unexpected frame from the broker");
            return false;
        }
        return true;
    }

    // Closes the connection; every message waiting for its acknowledgement is reported not delivered.
    void close_connection() {
        std::unordered_map<uint64_t, Pending> failed;
        {
            // No sending thread is inside the session once we hold io_mu_, and none enters it again.
            std::lock_guard io(io_mu_);
            io_open_ = false;
            write_failed_ = false;
            if (fd_ >= 0) {
                watch(fd_, QM7BUS_POLL_REMOVE);
                ssl_.reset();
                close(fd_);
                fd_ = -1;
            }
            wbuf_.clear();
            woff_ = 0;
            want_write_ = false;
            std::lock_guard lk(mu_);
            connected_ = false;
            failed.swap(pending_);
            outq_.clear();
            queued_ = 0;
        }
        watched_ = -1;
        dec_ = FrameDecoder();
        for (auto &[seq, p] : failed)
            if (rec_->on_delivery)
                rec_->on_delivery(rec_, p.msg, p.custom, 0);
    }

    void drop(int code, const char *why) {
        debug("qm7bus: connection to %s:%s lost (%s)", host_.c_str(), port_.c_str(), why);
        state_ = State::Idle; // callbacks below see a dead connection
        close_connection();
        status(code);
        schedule_retry();
    }

    void update_watch() {
        if (fd_ < 0)
            return;
        bool want_write;
        {
            std::lock_guard io(io_mu_);
            want_write = want_write_;
        }
        int flags = QM7BUS_POLL_READ | (want_write || state_ == State::Connecting ? QM7BUS_POLL_WRITE : 0);
        if (flags != watched_ && watch(fd_, flags) == 0)
            watched_ = flags;
    }

    int wish(Clock::time_point now) const {
        if (busy_)
            return 0;
        Clock::time_point when;
        switch (state_) {
        case State::Idle:
            when = next_attempt_;
            break;
        case State::Connecting:
        case State::Handshake:
        case State::Welcome:
            when = deadline_;
            break;
        default:
            return -1;
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count() + 1;
        return ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60000));
    }

    void shutdown() {
        close_connection();
        state_ = State::Idle;
        status(QM7BUS_STATUS_CLIENT_STOPPED);
        if (armed_)
            watch(wake_fd_, QM7BUS_POLL_REMOVE);
    }

    std::string host_, port_;
    ssl_ctx_ptr ctx_;
    bool threaded_;
    int wake_fd_ = -1;
    int epoll_fd_ = -1;

    std::mutex mu_;
    std::atomic<bool> stopping_{false}; // written under mu_; read without it between frames
    bool connected_ = false;
    bool woken_ = false;
    std::atomic<uint64_t> seq_{0};
    std::vector<std::string> outq_;
    size_t queued_ = 0;
    std::unordered_map<uint64_t, Pending> pending_;

    std::atomic<std::thread::id> loop_thread_{};

    // The session shared with sending threads: guarded by io_mu_ while io_open_ is set (from the
    // welcome until the connection closes); before that the loop alone sets it up.
    std::mutex io_mu_;
    bool io_open_ = false;
    bool write_failed_ = false; // a sending thread's write failed: the loop drops the connection
    bool want_write_ = false;
    ssl_ptr ssl_;
    std::string wbuf_;
    size_t woff_ = 0;
    int fd_ = -1;

    // Loop side only.
    bool armed_ = false;
    bool busy_ = false;
    State state_ = State::Idle;
    int watched_ = -1;
    FrameDecoder dec_;
    uint64_t in_seq_ = 0;
    Clock::time_point next_attempt_{};
    Clock::time_point deadline_{};
    std::chrono::milliseconds backoff_ = kBackoffFirst;
    std::minstd_rand rng_{std::random_device{}()};
};

// Ends the record's client: forgets it, then calls the release callback (which may start it again).
// Only the caller that takes the client out of the table releases it: concurrent stops of a client that
// never started must not call the release callback twice, nor end a client the callback started anew.
bool release(qm7bus_client *rec, std::shared_ptr<Client> &c) {
    {
        std::lock_guard lk(g_clients_mu);
        auto it = g_clients.find(rec);
        if (it == g_clients.end() || it->second != c) {
            c.reset();
            return false;
        }
        g_clients.erase(it);
        __atomic_store_n(&rec->internal, nullptr, __ATOMIC_RELEASE);
    }
    if (rec->release)
        rec->release(rec);
    c.reset();
    return true;
}

void *thread_entry(void *arg) {
    auto *holder = static_cast<std::shared_ptr<Client> *>(arg);
    std::shared_ptr<Client> c = std::move(*holder);
    delete holder;
    c->thread_main();
    {
        std::lock_guard lk(g_threads_mu);
        ++g_ending_threads;
    }
    release(c->rec_, c);
    // OpenSSL's per-thread state goes now, not in a key destructor that may race the process's exit.
    OPENSSL_thread_stop();
    // Notified under the lock: once qm7bus_fini_ll sees the count drop, this thread no longer touches the
    // condition, which may go with the process's static objects right after.
    {
        std::lock_guard lk(g_threads_mu);
        --g_ending_threads;
        g_threads_cv.notify_all();
    }
    return nullptr;
}

// Splits "tcp://host:port" (port 9133 when left out; [v6]:port for IPv6).
bool parse_url(const char *url, std::string &host, std::string &port) {
    std::string u = url && *url ? url : QM7BUS_DEFAULT_URL;
    constexpr std::string_view scheme = "tcp://";
    if (u.compare(0, scheme.size(), scheme) != 0)
        return false;
    std::string rest = u.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    port = "9133";
    if (!rest.empty() && rest[0] == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos)
            return false;
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            port = rest.substr(1);
        }
    } else {
        auto colon = rest.rfind(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos)
            port = rest.substr(colon + 1);
    }
    if (host.empty())
        host = "127.0.0.1";
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long p = std::strtol(port.c_str(), nullptr, 10);
    return p > 0 && p < 65536 && host.find_first_of("/?#@ ") == std::string::npos;
}

} // namespace

void debug(const char *fmt, ...) {
    auto fn = g_debug.load();
    if (!fn)
        return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fn(buf);
}

} // namespace qm7

using namespace qm7;

extern "C" QM7BUS_API int qm7bus_init_ll(const qm7bus_ll_config *config) {
    std::lock_guard lk(g_ll_mu);
    ++g_ll_refs;
    if (config)
        g_debug.store(config->debug);
    OPENSSL_init_ssl(0, nullptr);
    return QM7BUS_OK;
}

extern "C" QM7BUS_API void qm7bus_fini_ll(void) {
    {
        std::lock_guard lk(g_ll_mu);
        if (g_ll_refs > 0 && --g_ll_refs == 0)
            g_debug.store(nullptr);
    }
    // A thread counted here has left its loop and only frees what it holds, which on a busy machine can
    // take well over a second; the bound is for a release callback that never returns.
    std::unique_lock lk(g_threads_mu);
    g_threads_cv.wait_for(lk, std::chrono::seconds(60), [] { return g_ending_threads == 0; });
}

extern "C" QM7BUS_API int qm7bus_init_client(qm7bus_client *rec, const char *url) {
    if (!rec)
        return QM7BUS_ERR_INVALID;
    return c_boundary([&]() -> int {
        {
            std::lock_guard lk(g_clients_mu);
            if (g_clients.count(rec))
                return QM7BUS_ERR_BUSY;
        }
        std::string host, port, why;
        int rc = QM7BUS_OK;
        ssl_ctx_ptr ctx;
        if (!parse_url(url, host, port)) {
            rc = QM7BUS_ERR_URL;
            debug("qm7bus: unusable broker URL %s", url ? url : "<null>");
        } else if (!(ctx = make_client_ctx(&rec->identity, &why))) {
            rc = QM7BUS_ERR_IDENTITY;
            debug("qm7bus: unusable identity: %s", why.c_str());
        }
        auto c = std::make_shared<Client>(rec, host, port, std::move(ctx));
        if (rc == QM7BUS_OK)
            rc = c->setup();
        c->failed = rc != QM7BUS_OK;
        {
            std::lock_guard lk(g_clients_mu);
            if (!g_clients.emplace(rec, c).second)
                return QM7BUS_ERR_BUSY;
            __atomic_store_n(&rec->internal, c.get(), __ATOMIC_RELEASE);
        }
        if (rc != QM7BUS_OK)
            return rc;
        if (c->threaded()) {
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
            auto *holder = new std::shared_ptr<Client>(c);
            pthread_t t;
            int err = pthread_create(&t, &attr, thread_entry, holder);
            pthread_attr_destroy(&attr);
            if (err != 0) {
                delete holder;
                c->failed = true;
                return QM7BUS_ERR_SYSTEM;
            }
        }
        return QM7BUS_OK;
    });
}

extern "C" QM7BUS_API int qm7bus_stop_client(qm7bus_client *rec) {
    if (!rec)
        return QM7BUS_ERR_INVALID;
    auto c = find_client(rec);
    if (!c)
        return QM7BUS_ERR_STOPPED;
    if (c->failed) {
        // Never ran: nobody else will ever call the release callback.
        return release(rec, c) ? QM7BUS_OK : QM7BUS_ERR_STOPPED;
    }
    return c->stop();
}

extern "C" QM7BUS_API int qm7bus_run_client(qm7bus_client *rec, int *wish_ms) {
    int dummy = -1;
    if (!wish_ms)
        wish_ms = &dummy;
    *wish_ms = -1;
    if (!rec)
        return QM7BUS_ERR_INVALID;
    auto c = find_client(rec);
    if (!c || c->failed)
        return QM7BUS_ERR_STOPPED;
    if (c->threaded())
        return QM7BUS_ERR_INVALID;
    return c_boundary([&]() -> int {
        if (c->run(wish_ms)) {
            *wish_ms = -1;
            release(rec, c);
        }
        return QM7BUS_OK;
    });
}

extern "C" QM7BUS_API int qm7bus_flag_poll(qm7bus_client *rec, int fd, int flags) {
    (void)fd;
    (void)flags; // every run tries its descriptors without blocking; readiness only wakes the caller
    if (!rec)
        return QM7BUS_ERR_INVALID;
    return find_client(rec) ? QM7BUS_OK : QM7BUS_ERR_STOPPED;
}

extern "C" QM7BUS_API int qm7bus_send_message(qm7bus_client *rec, bus_message *message, void *custom) {
    if (!rec || !message)
        return QM7BUS_ERR_INVALID;
    auto c = find_client(rec);
    if (!c || c->failed)
        return QM7BUS_ERR_STOPPED;
    return c_boundary([&]() -> int { return c->send(message, custom); });
}

extern "C" QM7BUS_API int qm7bus_get_identity_data(const bus_identity *identity, bus_address **chain,
                                                   bus_sender_data **items, size_t *count) {
    if (chain)
        *chain = nullptr;
    if (items)
        *items = nullptr;
    if (count)
        *count = 0;
    if (!identity || !chain)
        return QM7BUS_ERR_INVALID;
    return c_boundary([&]() -> int {
        x509_ptr cert = identity_certificate(identity);
        if (!cert)
            return QM7BUS_ERR_IDENTITY;
        auto c = cert_chain(cert.get());
        if (!c)
            return QM7BUS_ERR_IDENTITY;
        if (items) {
            Items it = cert_items(cert.get());
            int rc = items_to_c(it, items);
            if (rc != QM7BUS_OK)
                return rc;
            if (count)
                *count = it.size();
        }
        int rc = chain_to_c(*c, chain);
        if (rc != QM7BUS_OK && items) {
            free_items_c(*items, count ? *count : 0);
            *items = nullptr;
            if (count)
                *count = 0;
        }
        return rc;
    });
}
