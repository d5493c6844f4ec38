#include "mgmtserver/rawtls.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace mgmtserver {

namespace {
// Reading stops once the head reaches this size, though one read may take it up to 4095 bytes
// further.
constexpr size_t kMaxHead = 64 * 1024;
// Each handshake, read or write step waits at most this long for the socket to become ready.
constexpr int kIoTimeoutMs = 10000;
} // namespace

struct RawTlsResponder::Impl {
    SSL_CTX *ctx = nullptr;
    int listen_fd = -1;
    // Nothing ever reads the stop byte, so after stop() the pipe stays readable and every later
    // wait fails at once, including those of a thread started again.
    int stop_pipe[2] = {-1, -1};
    uint16_t port = 0;
    std::thread thread;

    mutable std::mutex lock;
    mutable std::condition_variable changed;
    std::string answer;
    After after = After::Close;
    std::vector<std::string> heads;

    // Waits for events on fd or the stop pipe; false on stop, time-out (timeout_ms >= 0) or error.
    bool wait(int fd, short events, int timeout_ms) const {
        pollfd p[2] = {{fd, events, 0}, {stop_pipe[0], POLLIN, 0}};
        for (;;) {
            const int rc = ::poll(p, 2, timeout_ms);
            if (rc < 0 && errno == EINTR)
                continue;
            // True only if fd is ready for events, or has hung up or failed, and no stop byte is
            // pending. A timeout of -1 waits without limit.
            return rc > 0 && !(p[1].revents & POLLIN) && (p[0].revents & (events | POLLHUP | POLLERR));
        }
    }
    void serve(int fd);
    void run();
};

// Handles one accepted connection on the listener thread, so a slow or held client delays every
// later connection. A failed handshake records no head.
void RawTlsResponder::Impl::serve(int fd) {
    SSL *ssl = SSL_new(ctx);
    if (!ssl)
        return;
    SSL_set_fd(ssl, fd);
    // The socket is non-blocking: every step waits for readiness, bounded, and gives up on stop().
    const auto step = [&](auto op) {
        for (;;) {
            const int rc = op();
            if (rc > 0)
                return rc;
            const int err = SSL_get_error(ssl, rc);
            // WANT_READ and WANT_WRITE wait for readiness and retry. Any other error, a timeout or
            // stop gives -1.
            if (err == SSL_ERROR_WANT_READ ? !wait(fd, POLLIN, kIoTimeoutMs)
                : err == SSL_ERROR_WANT_WRITE ? !wait(fd, POLLOUT, kIoTimeoutMs)
                                              : true)
                return -1;
        }
    };
    std::string head;
    if (step([&] { return SSL_accept(ssl); }) > 0) {
        char buf[4096];
        while (head.size() < kMaxHead && head.find("\r\n\r\n") == std::string::npos) {
            const int n = step([&] { return SSL_read(ssl, buf, sizeof buf); });
            if (n <= 0)
                break;
            head.append(buf, static_cast<size_t>(n));
        }
        const size_t end = head.find("\r\n\r\n");
        std::string bytes;
        After then;
        {
            std::lock_guard<std::mutex> g(lock);
            // The head is cut right after its "\r\n\r\n". Without one, everything read is kept.
            heads.push_back(end == std::string::npos ? head : head.substr(0, end + 4));
            changed.notify_all();
            // answer and after are read under the same lock that records the head. A set_answer
            // made later therefore applies only to the next connection.
            bytes = answer;
            then = after;
        }
        size_t off = 0;
        while (off < bytes.size()) {
            const int n = step([&] { return SSL_write(ssl, bytes.data() + off, static_cast<int>(bytes.size() - off)); });
            if (n <= 0)
                break;
            off += static_cast<size_t>(n);
        }
        if (then == After::Hold) {
            // Read and drop whatever comes until the client leaves or the responder stops.
            while (wait(fd, POLLIN, -1)) {
                // Bytes are read only to drain them. WANT_READ just loops back to wait, while a
                // close or any other error ends the hold.
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0 && SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ)
                    break;
            }
        } else {
            SSL_shutdown(ssl);
        }
    }
    SSL_free(ssl);
    // Clears this thread's OpenSSL error queue so errors do not carry into the next connection's
    // SSL_get_error.
    ERR_clear_error();
}

void RawTlsResponder::Impl::run() {
    while (wait(listen_fd, POLLIN, -1)) {
        // The socket is non-blocking, which serve's step loop relies on. A failed accept is
        // skipped, and the loop waits again.
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        serve(fd);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}

RawTlsResponder::RawTlsResponder(const std::string &cert_chain_file, const std::string &key_file)
    : impl_(std::make_unique<Impl>()) {
    Impl &i = *impl_;
    i.ctx = SSL_CTX_new(TLS_server_method());
    if (!i.ctx || SSL_CTX_use_certificate_chain_file(i.ctx, cert_chain_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(i.ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
        ERR_clear_error();
        if (i.ctx)
            SSL_CTX_free(i.ctx);
        throw std::runtime_error("cannot load " + cert_chain_file + " and " + key_file);
    }
    i.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port is left at 0 by the zeroed addr, so the kernel picks one, and getsockname reads it back
    // into port.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (i.listen_fd < 0 || ::bind(i.listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(i.listen_fd, 16) != 0 || ::getsockname(i.listen_fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        ::pipe2(i.stop_pipe, O_CLOEXEC) != 0) {
        // errno is saved before close can change it.
        const std::string reason = std::strerror(errno);
        if (i.listen_fd >= 0)
            ::close(i.listen_fd);
        SSL_CTX_free(i.ctx);
        throw std::runtime_error("cannot listen on loopback: " + reason);
    }
    i.port = ntohs(addr.sin_port);
}

RawTlsResponder::~RawTlsResponder() {
    // The thread is joined before the descriptors and context it uses are released.
    stop();
    ::close(impl_->listen_fd);
    ::close(impl_->stop_pipe[0]);
    ::close(impl_->stop_pipe[1]);
    SSL_CTX_free(impl_->ctx);
}

void RawTlsResponder::set_answer(std::string bytes, After after) {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->answer = std::move(bytes);
    impl_->after = after;
}

void RawTlsResponder::start() {
    if (!impl_->thread.joinable())
        impl_->thread = std::thread([this] { impl_->run(); });
}

void RawTlsResponder::stop() {
    if (!impl_->thread.joinable())
        return;
    const char byte = 1;
    // The write is retried if a signal interrupts it, and join then waits for run() to see the
    // stop byte and return.
    while (::write(impl_->stop_pipe[1], &byte, 1) < 0 && errno == EINTR) {
    }
    impl_->thread.join();
}

uint16_t RawTlsResponder::port() const { return impl_->port; }

std::string RawTlsResponder::url(const std::string &path) const {
    return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}

std::vector<std::string> RawTlsResponder::request_heads() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->heads;
}

// Counts every head since construction, not only new ones. True once at least n are recorded
// within timeout_ms, false on timeout.
bool RawTlsResponder::wait_requests(size_t n, int timeout_ms) const {
    std::unique_lock<std::mutex> g(impl_->lock);
    return impl_->changed.wait_for(g, std::chrono::milliseconds(timeout_ms), [&] { return impl_->heads.size() >= n; });
}

} // namespace mgmtserver
