/*
 * Runs a single-threaded TLS message broker on one epoll loop. start builds a server context for
 * TLS 1.2 or later that demands client certificates, then opens the listening socket, the epoll
 * set and a wake eventfd. run accepts peers and finishes each handshake. It takes each peer's
 * address chain and sender data from its certificate, and routes every Send frame to the other
 * registered peers whose chains match, answering the sender with an ack. Outgoing frames wait in a
 * byte-limited queue per peer and are written after all reads of a round, while presence frames
 * announce arrivals and departures. stop sets the atomic flag and writes to the eventfd so that
 * run returns.
 */
#include "broker.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <vector>

#include "certext.hpp"
#include "pem_file.hpp"
#include "tls.hpp"
#include "wire.hpp"

namespace qm7 {

namespace {

using Clock = std::chrono::steady_clock;
// A peer that has not finished its handshake within this time is closed by the sweep at the end of
// a round.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// flush joins whole queued frames into one write buffer until it reaches this size, so the buffer
// can exceed it by up to one frame.
constexpr size_t kCoalesce = 256 * 1024;

// One connection. Until a finished handshake sets registered, the peer only handshakes. closing
// marks it for removal at the end of the round, and after that nothing is queued for it or
// flushed.
struct Peer {
    int fd = -1;
    ssl_ptr ssl;
    bool registered = false;
    bool closing = false;
    Clock::time_point deadline;
    std::string name; // for the log: address and port
    Chain chain;
    Items items;
    FrameDecoder dec;
    // Frames are shared so that one delivery or presence frame is stored once for all recipients.
    // queued is the byte sum of frames still in queue, and it is checked against peer_queue_limit.
    std::deque<std::shared_ptr<const std::string>> queue;
    size_t queued = 0;
    // wbuf is refilled only once woff reaches its end, so a partial or blocked TLS write is
    // retried with the same bytes.
    std::string wbuf;
    size_t woff = 0;
    bool want_write = false; // output waits for the socket
    bool dirty = false;      // on the list of peers to flush this round
    uint32_t events = 0;
};

// Builds log text: a chain of special 3 then ua "x" gives "special:3,ua:x", and an empty chain
// gives "-".
std::string chain_text(const Chain &c) {
    std::string s;
    for (const auto &a : c) {
        if (!s.empty())
            s += ",";
        s += a.kind == 1 ? "special:" + std::to_string(a.special) : (a.kind == 2 ? "ua:" : "group:") + a.name;
    }
    return s.empty() ? "-" : s;
}

// Length of the well-formed UTF-8 sequence of a printable character at s (at most n bytes), or 0: no
// overlong forms, no surrogates, nothing above U+10FFFF and no C1 control character.
size_t utf8_printable(const unsigned char *s, size_t n) {
    size_t len;
    uint32_t cp;
    if (s[0] >= 0xc2 && s[0] <= 0xdf) {
        len = 2;
        cp = s[0] & 0x1fu;
    } else if (s[0] >= 0xe0 && s[0] <= 0xef) {
        len = 3;
        cp = s[0] & 0x0fu;
    } else if (s[0] >= 0xf0 && s[0] <= 0xf4) {
        len = 4;
        cp = s[0] & 0x07u;
    } else {
        return 0;
    }
    if (n < len)
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3fu);
    }
    // Example: C3 A9 gives cp (0x03 << 6) | 0x29 = 0xE9 and length 2. C2 85 gives 0x85, a C1
    // control, so the result is 0. E0 80 80 gives 0, below the 0x800 minimum, so that overlong
    // form is also 0.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) || (cp >= 0x80 && cp <= 0x9f))
        return 0;
    return len;
}

// A log text as one safe line: control characters, invalid UTF-8 and the backslash itself are written
// as \xNN (the backslash as \\), so that what a certificate says cannot forge or garble log lines.
std::string log_escape(const char *text) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    const size_t n = std::strlen(text);
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        if (s[i] >= 0x20 && s[i] < 0x7f) {
            if (s[i] == '\\')
                out += '\\';
            out += static_cast<char>(s[i++]);
            continue;
        }
        if (size_t len = utf8_printable(s + i, n - i)) {
            out.append(text + i, len);
            i += len;
            continue;
        }
        char hex[5];
        std::snprintf(hex, sizeof hex, "\\x%02x", s[i++]);
        out += hex;
    }
    return out;
}

} // namespace

struct Broker::Impl {
    BrokerOptions opts;
    ssl_ctx_ptr ctx;
    Chain own_chain;
    int listen_fd = -1;
    int epoll_fd = -1;
    int wake_fd = -1;
    int port = 0;
    std::atomic<bool> running{true};
    std::unordered_map<int, std::unique_ptr<Peer>> peers;
    std::vector<Peer *> dirty;
    bool listening = true;
    Clock::time_point accept_again{};

    // Writes only when verbose. The message is formatted into 1024 bytes, which cuts longer ones,
    // and the whole result goes through log_escape.
    void log(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        if (!opts.verbose)
            return;
        char buf[1024];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        std::fprintf(stderr, "qm7broker: %s\n", log_escape(buf).c_str());
    }

    // Sets up TLS, then the listening socket, then epoll and the eventfd. On any failure it stores
    // a reason in *why and returns false; descriptors already opened are closed by the destructor.
    bool start(std::string *why) {
        ctx.reset(SSL_CTX_new(TLS_server_method()));
        if (!ctx) {
            *why = ssl_errors();
            return false;
        }
        SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
        // Partial writes let SSL_write return after sending part of wbuf, which flush tracks with
        // woff. The moving-buffer mode accepts a retried write whose buffer address differs from
        // the first try.
        SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // The files are read through the bounded reader, then handed to OpenSSL from memory: OpenSSL's
        // own file loaders would wait on a FIFO and read a huge file whole.
        std::string cert_pem, key_pem, ca_pem, read_why;
        if (!read_pem_file(opts.cert, &cert_pem, &read_why) || !read_pem_file(opts.key, &key_pem, &read_why) ||
            !read_pem_file(opts.ca, &ca_pem, &read_why)) {
            *why = read_why;
            return false;
        }
        bool first = true;
        // A first flag that is still true after the call is taken to mean the file held no
        // certificate.
        if (!add_chain_pem(ctx.get(), cert_pem, &first, &read_why) || first) {
            *why = "certificate " + opts.cert + ": " + (first ? "no certificate in the file" : read_why);
            return false;
        }
        pkey_ptr key = read_private_key_pem(key_pem);
        // The key text is wiped as soon as parsing has been tried, whether or not it worked.
        OPENSSL_cleanse(key_pem.data(), key_pem.size());
        if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
            *why = "private key " + opts.key + ": " + ssl_errors();
            return false;
        }
        if (add_trust_pem(ctx.get(), ca_pem) == 0) {
            *why = "CA " + opts.ca + ": no certificate in the file";
            return false;
        }
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        if (X509 *own = SSL_CTX_get0_certificate(ctx.get()))
            own_chain = cert_chain(own).value_or(Chain{});

        // The port follows the last colon, so "[::1]:7000" gives host "::1" once the brackets are
        // stripped. An empty host listens on all addresses through AI_PASSIVE, and AI_NUMERICSERV
        // requires a numeric port.
        auto colon = opts.listen.rfind(':');
        if (colon == std::string::npos) {
            *why = "listen address must be HOST:PORT";
            return false;
        }
        std::string host = opts.listen.substr(0, colon), service = opts.listen.substr(colon + 1);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']')
            host = host.substr(1, host.size() - 2);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
        addrinfo *res = nullptr;
        int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
        if (gai != 0) {
            *why = "listen address " + opts.listen + ": " + gai_strerror(gai);
            return false;
        }
        // Only the first resolved address is used.
        listen_fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        if (listen_fd >= 0)
            setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (listen_fd < 0 || bind(listen_fd, res->ai_addr, res->ai_addrlen) != 0 || listen(listen_fd, 128) != 0) {
            *why = "listen on " + opts.listen + ": " + std::strerror(errno);
            freeaddrinfo(res);
            return false;
        }
        freeaddrinfo(res);
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        // The port is read back from the socket, so a listen port of 0 reports the port the system
        // picked.
        getsockname(listen_fd, reinterpret_cast<sockaddr *>(&ss), &len);
        port = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port
                                              : reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
        epoll_fd = epoll_create1(EPOLL_CLOEXEC);
        wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (epoll_fd < 0 || wake_fd < 0) {
            *why = std::string("epoll/eventfd: ") + std::strerror(errno);
            return false;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        // data.ptr tells the sources apart in run: null is the listening socket, &wake_fd is the
        // eventfd, and any other value is a Peer. A Peer's address stays fixed because peers holds
        // each one by unique_ptr.
        ev.data.ptr = nullptr;
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &ev);
        ev.data.ptr = &wake_fd;
        epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &ev);
        return true;
    }

    ~Impl() {
        for (auto &[fd, p] : peers)
            close(fd);
        peers.clear();
        if (listen_fd >= 0)
            close(listen_fd);
        if (epoll_fd >= 0)
            close(epoll_fd);
        if (wake_fd >= 0)
            close(wake_fd);
    }

    void set_events(Peer &p, uint32_t events) {
        if (p.events == events)
            return;
        epoll_event ev{};
        ev.events = events;
        ev.data.ptr = &p;
        epoll_ctl(epoll_fd, EPOLL_CTL_MOD, p.fd, &ev);
        p.events = events;
    }

    // A zero mask keeps the listening socket registered but silent, so new connections wait in the
    // backlog until listening is turned back on.
    void set_listening(bool on) {
        epoll_event ev{};
        ev.events = on ? static_cast<uint32_t>(EPOLLIN) : 0u;
        ev.data.ptr = nullptr;
        epoll_ctl(epoll_fd, EPOLL_CTL_MOD, listen_fd, &ev);
        listening = on;
    }

    // Accepts until the backlog reports EAGAIN. A peer that gets no TLS object or no epoll
    // registration is closed at once. Each accepted peer starts with read interest only and with
    // the handshake deadline.
    void accept_all() {
        for (;;) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            int fd = accept4(listen_fd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors: stop listening for a moment instead of spinning on the backlog.
                    log("accept - %s; new connections wait", std::strerror(errno));
                    set_listening(false);
                    // While not listening, run waits at most 50 ms per round, so listening resumes
                    // within about 50 ms of this moment.
                    accept_again = Clock::now() + std::chrono::milliseconds(200);
                } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                    log("accept - %s", std::strerror(errno));
                }
                return;
            }
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            auto p = std::make_unique<Peer>();
            p->fd = fd;
            char host[NI_MAXHOST] = "?", serv[NI_MAXSERV] = "?";
            getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, host, sizeof host, serv, sizeof serv,
                        NI_NUMERICHOST | NI_NUMERICSERV);
            p->name = std::string(host) + ":" + serv;
            p->ssl.reset(SSL_new(ctx.get()));
            if (!p->ssl || SSL_set_fd(p->ssl.get(), fd) != 1) {
                close(fd);
                ERR_clear_error();
                continue;
            }
            SSL_set_accept_state(p->ssl.get());
            p->deadline = Clock::now() + kHandshakeTimeout;
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.ptr = p.get();
            p->events = EPOLLIN;
            if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
                close(fd);
                continue;
            }
            peers.emplace(fd, std::move(p));
        }
    }

    void enqueue(Peer &p, std::shared_ptr<const std::string> frame) {
        if (p.closing)
            return;
        // The frame is dropped and the peer marked closing when its pending bytes would pass the
        // limit, e.g. with a 1 MiB limit, 900 KiB pending and a 200 KiB frame.
        if (p.queued + frame->size() > opts.peer_queue_limit) {
            log("%s (%s) does not read; dropped", p.name.c_str(), chain_text(p.chain).c_str());
            p.closing = true;
            return;
        }
        p.queued += frame->size();
        p.queue.push_back(std::move(frame));
        mark_dirty(p);
    }

    void mark_dirty(Peer &p) {
        if (!p.dirty) {
            p.dirty = true;
            dirty.push_back(&p);
        }
    }

    // Builds one frame and shares it among all other registered peers. A connect puts the chain in
    // make_presence's first argument and a disconnect in its second. A peer with an empty chain is
    // never announced.
    void broadcast_presence(const Peer &about, bool connected) {
        if (about.chain.empty())
            return;
        auto frame = std::make_shared<const std::string>(
            connected ? make_presence(about.chain, {}) : make_presence({}, about.chain));
        for (auto &[fd, q] : peers)
            if (q.get() != &about && q->registered)
                enqueue(*q, frame);
    }

    // While TLS wants more I/O, only the epoll mask changes. On failure the method logs the
    // verification error if the certificate was rejected, or OpenSSL's queued errors otherwise,
    // and then marks the peer closing.
    void handshake(Peer &p) {
        int rc = SSL_do_handshake(p.ssl.get());
        if (rc != 1) {
            int e = SSL_get_error(p.ssl.get(), rc);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                set_events(p, e == SSL_ERROR_WANT_WRITE ? EPOLLIN | EPOLLOUT : EPOLLIN);
                return;
            }
            long v = SSL_get_verify_result(p.ssl.get());
            std::string why = v != X509_V_OK ? X509_verify_cert_error_string(v) : ssl_errors();
            log("%s refused: %s", p.name.c_str(), why.empty() ? "TLS handshake failed" : why.c_str());
            p.closing = true;
            return;
        }
        x509_ptr cert(SSL_get1_peer_certificate(p.ssl.get()));
        std::optional<Chain> chain;
        // A verified certificate is still refused when cert_chain cannot read a chain from it.
        if (!cert || SSL_get_verify_result(p.ssl.get()) != X509_V_OK || !(chain = cert_chain(cert.get()))) {
            log("%s refused: unusable bus extensions in its certificate", p.name.c_str());
            p.closing = true;
            return;
        }
        p.chain = std::move(*chain);
        p.items = cert_items(cert.get());
        p.registered = true;
        set_events(p, EPOLLIN);
        log("%s connected as %s", p.name.c_str(), chain_text(p.chain).c_str());
        // The welcome goes first. Next comes one presence frame with the broker's chain and the
        // chains of every other live registered peer. Only then are the others told of the
        // newcomer.
        enqueue(p, std::make_shared<const std::string>(make_welcome(p.chain)));
        Chain present = own_chain;
        for (auto &[fd, q] : peers)
            if (q.get() != &p && q->registered && !q->closing)
                present.insert(present.end(), q->chain.begin(), q->chain.end());
        if (!present.empty())
            enqueue(p, std::make_shared<const std::string>(make_presence(present, {})));
        broadcast_presence(p, true);
    }

    // The delivery frame is built on the first match, carries the sender's chain and items, and is
    // shared by every matching recipient. ok ends true only if some recipient is still open after
    // enqueue. The sender always gets an ack with f.seq and ok.
    void route(Peer &from, Frame &f) {
        std::shared_ptr<const std::string> frame;
        bool ok = false;
        for (auto &[fd, q] : peers) {
            if (q.get() == &from || !q->registered || q->closing || !chain_matches(f.chain, q->chain))
                continue;
            if (!frame) {
                std::string bytes = make_deliver(from.chain, from.items, f.content_type, f.data);
                if (bytes.empty())
                    break; // the stamped message would exceed the frame limit
                frame = std::make_shared<const std::string>(std::move(bytes));
            }
            enqueue(*q, frame);
            ok |= !q->closing;
        }
        enqueue(from, std::make_shared<const std::string>(make_ack(f.seq, ok)));
    }

    void readable(Peer &p) {
        char buf[65536];
        // Reads at most 64 times 64 KiB per event. The sockets are registered without EPOLLET, so
        // data left unread is reported again next round.
        for (int rounds = 0; rounds < 64 && !p.closing; ++rounds) {
            int n = SSL_read(p.ssl.get(), buf, sizeof buf);
            if (n <= 0) {
                int e = SSL_get_error(p.ssl.get(), n);
                if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
                    p.closing = true;
                ERR_clear_error();
                return;
            }
            p.dec.feed(buf, static_cast<size_t>(n));
            std::string payload;
            while (!p.closing && p.dec.next(payload)) {
                auto f = parse_frame(reinterpret_cast<const uint8_t *>(payload.data()), payload.size());
                // A peer may send only Send frames. Any other type, or a frame that does not
                // parse, closes the connection.
                if (!f || f->type != FrameType::Send) {
                    log("%s (%s) sent a malformed frame; dropped", p.name.c_str(), chain_text(p.chain).c_str());
                    p.closing = true;
                    return;
                }
                route(p, *f);
            }
            if (p.dec.error()) {
                log("%s (%s) sent an oversized frame; dropped", p.name.c_str(), chain_text(p.chain).c_str());
                p.closing = true;
            }
        }
    }

    // Writes until the queue and buffer are empty or TLS blocks. It asks for EPOLLOUT while output
    // remains, and that event marks the peer dirty so run calls flush again.
    void flush(Peer &p) {
        while (!p.closing) {
            if (p.woff == p.wbuf.size()) {
                p.wbuf.clear();
                p.woff = 0;
                while (!p.queue.empty() && p.wbuf.size() < kCoalesce) {
                    p.wbuf += *p.queue.front();
                    p.queued -= p.queue.front()->size();
                    p.queue.pop_front();
                }
                if (p.wbuf.empty())
                    break;
            }
            int n = SSL_write(p.ssl.get(), p.wbuf.data() + p.woff, static_cast<int>(p.wbuf.size() - p.woff));
            if (n > 0) {
                p.woff += static_cast<size_t>(n);
                continue;
            }
            int e = SSL_get_error(p.ssl.get(), n);
            if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ)
                p.closing = true;
            ERR_clear_error();
            break;
        }
        p.want_write = p.woff < p.wbuf.size() || !p.queue.empty();
        if (!p.closing)
            set_events(p, p.want_write ? EPOLLIN | EPOLLOUT : EPOLLIN);
    }

    // The fd is copied before erase because erase destroys p.
    void close_peer(Peer &p) {
        if (p.registered)
            log("%s (%s) disconnected", p.name.c_str(), chain_text(p.chain).c_str());
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, p.fd, nullptr);
        close(p.fd);
        int fd = p.fd;
        bool registered = p.registered;
        p.registered = false;
        if (registered)
            broadcast_presence(p, false);
        peers.erase(fd);
    }

    // Each round handles events, flushes dirty peers, resumes listening after a pause, and removes
    // peers that are closing or past their handshake deadline.
    void run() {
        SigpipeGuard no_sigpipe;
        std::vector<epoll_event> evs(64);
        while (running) {
            int n = epoll_wait(epoll_fd, evs.data(), static_cast<int>(evs.size()), listening ? 1000 : 50);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                log("epoll_wait - %s", std::strerror(errno));
                break;
            }
            for (int i = 0; i < n; ++i) {
                void *ptr = evs[static_cast<size_t>(i)].data.ptr;
                uint32_t e = evs[static_cast<size_t>(i)].events;
                if (ptr == nullptr) {
                    accept_all();
                    continue;
                }
                if (ptr == &wake_fd) {
                    uint64_t v;
                    while (read(wake_fd, &v, sizeof v) > 0) {
                    }
                    continue;
                }
                auto *p = static_cast<Peer *>(ptr);
                if (p->closing)
                    continue;
                if (!p->registered) {
                    handshake(*p);
                    if (p->registered && !p->closing)
                        readable(*p); // data may have come with the handshake's last flight
                } else {
                    // Errors and hangups also go to readable, where the failing SSL_read marks the
                    // peer closing.
                    if (e & (EPOLLIN | EPOLLERR | EPOLLHUP))
                        readable(*p);
                    if (e & EPOLLOUT)
                        mark_dirty(*p);
                }
            }
            // Writes go out after all reads of this round, so small frames share TLS records.
            while (!dirty.empty()) {
                auto batch = std::move(dirty);
                dirty.clear();
                for (Peer *p : batch) {
                    p->dirty = false;
                    if (!p->closing)
                        flush(*p);
                }
            }
            auto now = Clock::now();
            if (!listening && now >= accept_again)
                set_listening(true);
            std::vector<int> gone;
            for (auto &[fd, p] : peers)
                if (p->closing || (!p->registered && now >= p->deadline))
                    gone.push_back(fd);
            // Only closing or unregistered peers are erased here, and enqueue never marks either
            // kind dirty, so the dirty list holds no pointer to an erased peer.
            for (int fd : gone) {
                auto it = peers.find(fd);
                if (it != peers.end())
                    close_peer(*it->second);
            }
            // Disconnect notices queued by close_peer go out now.
            while (!dirty.empty()) {
                auto batch = std::move(dirty);
                dirty.clear();
                for (Peer *p : batch) {
                    p->dirty = false;
                    if (!p->closing)
                        flush(*p);
                }
            }
        }
    }
};

// The Impl is built first and the options are moved in afterwards. port stays 0 until start has
// bound the socket.
Broker::Broker(BrokerOptions opts) : impl_(std::make_unique<Impl>()) { impl_->opts = std::move(opts); }
Broker::~Broker() = default;
bool Broker::start(std::string *why) { return impl_->start(why); }
int Broker::port() const { return impl_->port; }
void Broker::run() { impl_->run(); }
// Clears the running flag and writes to the eventfd, so a run blocked in epoll_wait wakes,
// finishes its round and returns. The write's result is ignored.
void Broker::stop() {
    impl_->running = false;
    uint64_t one = 1;
    ssize_t r = write(impl_->wake_fd, &one, sizeof one);
    (void)r;
}

} // namespace qm7
