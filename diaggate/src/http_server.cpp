#include "http_server.h"

#include "log.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace diaggate {

// A connection's byte stream as the library reads it, with a budget of bytes per request: once the
// budget is spent, reads fail and the library answers the request with an error status.
class HttpServer::ConnectionStream : public httplib::Stream {
public:
    void begin_request(size_t budget) {
        budget_ = budget;
        exhausted_ = false;
        request_started();
    }
    bool exhausted() const { return exhausted_; }

    ssize_t read(char *ptr, size_t size) final {
        if (budget_ == 0) {
            exhausted_ = true;
            return -1;
        }
        const ssize_t n = read_some(ptr, std::min(size, budget_));
        if (n > 0)
            budget_ -= static_cast<size_t>(n);
        return n;
    }

    // True when a request has started to arrive (or the peer closed) before the idle time ran out.
    virtual bool wait_for_request(bool check_running, const httplib::Server &server) = 0;

protected:
    virtual ssize_t read_some(char *ptr, size_t size) = 0;
    virtual void request_started() {}

private:
    size_t budget_ = 0;
    bool exhausted_ = false;
};

namespace {

using Stream = HttpServer::ConnectionStream;
using Clock = std::chrono::steady_clock;

// Waits until fd is ready for events, at most timeout_ms; false on time-out or error.
bool wait_fd(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int rc = ::poll(&p, 1, timeout_ms);
        if (rc < 0 && errno == EINTR)
            continue;
        return rc > 0;
    }
}

void address_of(const sockaddr_storage &addr, std::string &ip, int &port) {
    char host[NI_MAXHOST];
    char serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<const sockaddr *>(&addr), sizeof addr, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        ip = host;
        port = std::atoi(serv);
    }
}

class SocketStream final : public Stream {
public:
    explicit SocketStream(int sock) : sock_(sock) {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getpeername(sock, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
            address_of(addr, remote_ip_, remote_port_);
        len = sizeof addr;
        if (::getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
            address_of(addr, local_ip_, local_port_);
    }

    bool is_readable() const override { return used_ < filled_ || wait_fd(sock_, POLLIN, kIoTimeoutSeconds * 1000); }
    bool is_writable() const override { return wait_fd(sock_, POLLOUT, kIoTimeoutSeconds * 1000); }

    ssize_t write(const char *ptr, size_t size) override {
        if (!is_writable())
            return -1;
        for (;;) {
            const ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        ip = remote_ip_;
        port = remote_port_;
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        ip = local_ip_;
        port = local_port_;
    }
    socket_t socket() const override { return sock_; }

    bool wait_for_request(bool check_running, const httplib::Server &server) override {
        if (used_ < filled_)
            return true;
        // Short steps, so that a stopping server does not wait for idle connections.
        constexpr int kStepMs = 100;
        for (int waited = 0; waited < kKeepAliveSeconds * 1000; waited += kStepMs) {
            if (check_running && !server.is_running())
                return false;
            if (wait_fd(sock_, POLLIN, kStepMs))
                return true;
        }
        return false;
    }

protected:
    void request_started() override { request_deadline_ = Clock::now() + std::chrono::seconds(kRequestSeconds); }

    ssize_t read_some(char *ptr, size_t size) override {
        if (used_ == filled_) {
            // Wait for more of the request no longer than a read may wait, nor past the request's deadline.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(request_deadline_ - Clock::now()).count();
            if (left <= 0 || !wait_fd(sock_, POLLIN, static_cast<int>(std::min<long long>(left, kIoTimeoutSeconds * 1000))))
                return -1;
            // The library reads the request head byte by byte: read ahead into the buffer.
            const ssize_t n = receive(buffer_, sizeof buffer_);
            if (n <= 0)
                return n;
            used_ = 0;
            filled_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, filled_ - used_);
        std::memcpy(ptr, buffer_ + used_, n);
        used_ += n;
        return static_cast<ssize_t>(n);
    }

private:
    ssize_t receive(char *ptr, size_t size) {
        for (;;) {
            const ssize_t n = ::recv(sock_, ptr, size, 0);
            if (n < 0 && errno == EINTR)
                continue;
            return n;
        }
    }

    int sock_;
    std::string remote_ip_, local_ip_;
    int remote_port_ = -1, local_port_ = -1;
    char buffer_[4096];
    size_t used_ = 0, filled_ = 0;
    Clock::time_point request_deadline_ = Clock::time_point::max();
};

class MemoryStream final : public Stream {
public:
    explicit MemoryStream(std::string_view input) : input_(input) {}
    const std::string &output() const { return output_; }

    bool is_readable() const override { return !input_.empty(); }
    bool is_writable() const override { return true; }
    ssize_t write(const char *ptr, size_t size) override {
        output_.append(ptr, size);
        return static_cast<ssize_t>(size);
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override {
        ip = "127.0.0.1";
        port = 40000;
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override {
        ip = "127.0.0.1";
        port = 8080;
    }
    socket_t socket() const override { return INVALID_SOCKET; }
    bool wait_for_request(bool, const httplib::Server &) override { return !input_.empty(); }

protected:
    ssize_t read_some(char *ptr, size_t size) override {
        const size_t n = std::min(size, input_.size());
        std::memcpy(ptr, input_.data(), n);
        input_.remove_prefix(n);
        return static_cast<ssize_t>(n);
    }

private:
    std::string_view input_;
    std::string output_;
};

// Set on the accepting thread while it hands a connection that no thread could take to the task: the
// connection is then closed at once instead of served.
thread_local bool t_refuse_connection = false;

// One thread per accepted connection, in place of the library's fixed pool: every connection is
// served at once, as long as the system gives threads. A connection that gets none is refused (closed
// unanswered) so that the accepting thread never serves a client itself. shutdown() waits for the
// connection threads, which use the server.
class ConnectionThreads final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        auto task = std::make_shared<std::function<void()>>(std::move(fn));
        {
            std::lock_guard<std::mutex> guard(lock_);
            ++active_;
        }
        try {
            std::thread([this, task] {
                (*task)();
                finished();
            }).detach();
        } catch (const std::system_error &) {
            finished();
            t_refuse_connection = true;
            (*task)();
            t_refuse_connection = false;
            note_refusal();
        }
    }

    void shutdown() override {
        std::unique_lock<std::mutex> guard(lock_);
        idle_.wait(guard, [this] { return active_ == 0; });
    }

private:
    void finished() {
        std::lock_guard<std::mutex> guard(lock_);
        if (--active_ == 0)
            idle_.notify_all();
    }

    // One line per second at most, with the refusals since the last line (called on the accepting thread).
    void note_refusal() {
        ++refused_;
        const auto now = Clock::now();
        if (logged_once_ && now - last_log_ < std::chrono::seconds(1))
            return;
        log_line(Priority::error, "Server", "No thread for a new connection: %zu connection(s) refused", refused_);
        refused_ = 0;
        last_log_ = now;
        logged_once_ = true;
    }

    std::mutex lock_;
    std::condition_variable idle_;
    size_t active_ = 0;
    size_t refused_ = 0;
    Clock::time_point last_log_{};
    bool logged_once_ = false;
};

// Set when an answer ends its connection: a request that could not be parsed or broke a limit leaves
// the stream at an unknown place.
thread_local bool t_close_after_answer = false;

bool ends_connection(int status) { return status == 400 || status == 413 || status == 414; }

}  // namespace

HttpServer::HttpServer(DiscoveryEndpoints &endpoints) : endpoints_(endpoints) {
    new_task_queue = [] { return new ConnectionThreads; };
    set_address_family(AF_INET);
    // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would let a second
    // server share a port that is already taken instead of failing.
    set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    set_tcp_nodelay(true);
    set_keep_alive_timeout(kKeepAliveSeconds);
    set_read_timeout(kIoTimeoutSeconds);
    set_write_timeout(kIoTimeoutSeconds);
    set_payload_max_length(kMaxRequestBody);

    set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        if (req.method != "GET")
            return HandlerResponse::Unhandled;
        std::optional<Answer> answer = endpoints_.get(req.target);
        if (!answer)
            return HandlerResponse::Unhandled;
        res.status = answer->status;
        res.body = std::move(answer->body);
        // The answer is always whole: ranges do not apply to it. The request object is the library's
        // own, non-const one.
        const_cast<httplib::Request &>(req).ranges.clear();
        return HandlerResponse::Handled;
    });
    set_exception_handler([](const httplib::Request &, httplib::Response &res, std::exception_ptr) {
        res.status = 500;
        res.body.clear();
    });
    set_post_routing_handler([](const httplib::Request &, httplib::Response &res) {
        // Answers carry no Content-Type; the library adds one to every body.
        res.headers.erase("Content-Type");
        // Nor the library's Keep-Alive count: a connection here serves any number of requests.
        res.headers.erase("Keep-Alive");
        if (ends_connection(res.status)) {
            t_close_after_answer = true;
            if (!res.has_header("Connection"))
                res.set_header("Connection", "close");
        }
    });
}

void HttpServer::bind_ipv4(const std::string &address, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *found = nullptr;
    const int rc = ::getaddrinfo(address.c_str(), nullptr, &hints, &found);
    if (rc != 0)
        throw std::runtime_error("Can't resolve address '" + address + "': " + ::gai_strerror(rc));
    ::freeaddrinfo(found);

    errno = 0;
    if (!bind_to_port(address, port)) {
        const int err = errno;
        throw std::runtime_error("Can't bind to address " + address + ":" + std::to_string(port) +
                                 (err ? std::string(": ") + std::strerror(err) : std::string()));
    }
    // The library listens with a backlog of 5, too few for a burst of clients connecting at once.
    ::listen(svr_sock_, SOMAXCONN);
}

bool HttpServer::serve_connection(ConnectionStream &strm, bool check_running) {
    const auto no_setup = [](httplib::Request &) {};
    while (strm.wait_for_request(check_running, *this)) {
        strm.begin_request(kMaxRequestHead + kMaxRequestBody);
        t_close_after_answer = false;
        bool connection_closed = false;
        if (!process_request(strm, false, connection_closed, no_setup) || t_close_after_answer || strm.exhausted())
            return false;
        if (connection_closed)
            break;
    }
    return true;
}

bool HttpServer::process_and_close_socket(socket_t sock) {
    if (t_refuse_connection) {
        ::close(sock);
        return false;
    }
    bool clean = false;
    {
        SocketStream strm(sock);
        clean = serve_connection(strm, true);
    }
    if (!clean) {
        // The client may still be sending what we refused. Closing with unread input would reset the
        // connection and could destroy the error answer before the client reads it, so stop sending,
        // then read and drop the rest for a while.
        ::shutdown(sock, SHUT_WR);
        constexpr size_t kMaxDrain = 4 * 1024 * 1024;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        char sink[4096];
        for (size_t drained = 0; drained < kMaxDrain;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !wait_fd(sock, POLLIN, static_cast<int>(left.count())))
                break;
            const ssize_t n = ::recv(sock, sink, sizeof sink, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            drained += static_cast<size_t>(n);
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return clean;
}

std::string HttpServer::serve_bytes(std::string_view input) {
    MemoryStream strm(input);
    (void)serve_connection(strm, false);
    return strm.output();
}

}  // namespace diaggate
