// Running the real program in tests: a child process with its output on pipes, and plain HTTP/1.1
// over loopback sockets.
#ifndef DIAGGATE_PROGRAM_SUPPORT_H
#define DIAGGATE_PROGRAM_SUPPORT_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace diaggate_test {

using Clock = std::chrono::steady_clock;

// status holds the exit code, or 128 plus the signal number when the child was killed, and stays
// -1 until finish sets it.
struct Output {
    int status = -1;
    std::string out, err;
};

// A child process with its standard output and error on pipes.
class Child {
public:
    // before_exec runs in the child, after the pipes are in place; it may change the process's user
    // or limits.
    explicit Child(const std::vector<std::string> &args, const std::function<void()> &before_exec = {}) {
        // After fork both ends of each pipe are open in both processes; each side closes the ends
        // it does not use, so the parent's reads see end of file once the child has exited.
        int out[2], err[2];
        if (::pipe(out) != 0 || ::pipe(err) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
            // before_exec runs after the dup2 calls, so anything it prints goes to the pipes.
            if (before_exec)
                before_exec();
            // args[0] must be a path to the program, since execv does no PATH lookup; the vector
            // ends with the null pointer execv requires.
            std::vector<char *> argv;
            for (const auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]), ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    // Kills and reaps a child that is still running; finish sets pid_ to -1, so a finished child
    // is not signalled again.
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_), ::close(err_);
    }

    // Reads what is available until pred holds or the deadline passes.
    bool read_until(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
        // Returns true once pred holds and false when the limit passes; if both pipes have hung up
        // and nothing more was read, it returns what pred says at that moment.
        const auto deadline = Clock::now() + limit;
        while (!pred()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            // A poll timeout or error goes back to check pred and the time left.
            if (::poll(fds, 2, static_cast<int>(left)) <= 0)
                continue;
            // eof stays true only if neither pipe gave data in this round.
            bool eof = true;
            for (int i = 0; i < 2; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP)))
                    continue;
                char buf[4096];
                const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
                    eof = false;
                }
            }
            // Both pipes hung up with nothing read: the output is complete, so waiting longer
            // cannot change pred.
            if (eof && (fds[0].revents & POLLHUP) && (fds[1].revents & POLLHUP))
                return pred();
        }
        return true;
    }

    // Waits for the process to end (bounded: the bound only ends a hang) and returns its status and output.
    Output finish() {
        read_until([] { return false; }, std::chrono::milliseconds(0));
        const auto deadline = Clock::now() + std::chrono::seconds(120);
        int status = 0;
        // Checks for exit every 20 ms while draining the pipes, so a child that fills a pipe is
        // not left blocked before it can exit.
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            read_until([] { return false; }, std::chrono::milliseconds(20));
        }
        pid_ = -1;
        // Collects output still in the pipes after the child has ended.
        read_until([] { return false; }, std::chrono::milliseconds(200));
        // Example: exit(1) gives 1, while death by SIGKILL, signal 9, gives 137.
        result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result_;
    }
    const Output &so_far() const { return result_; }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    Output result_;
};

// A port that was free a moment ago.
inline int free_port() {
    // Binding to port 0 lets the kernel choose a free port, which getsockname reports; the socket
    // is closed again, so another process may take the port before the caller binds it, and
    // callers retry for that reason.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// Returns -1 if the connection fails; the 5 second receive timeout keeps a silent server from
// blocking read_response for ever.
inline int connect_to(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
    }
    timeval tv{5, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s;
}

struct Response {
    int status = 0;
    std::string head, body;
};

// Reads one answer (head and Content-Length body) from a connection.
inline Response read_response(int s) {
    std::string data;
    char buf[4096];
    // need is npos until the head is complete, then holds the total length of head plus body.
    size_t head_end, need = std::string::npos;
    for (;;) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos && need == std::string::npos) {
            const auto cl = data.find("Content-Length: ");
            // Example: a head ending at offset 100 with Content-Length: 20 gives need 124; without
            // that header, matched in exactly this case, the body is taken as empty.
            need = head_end + 4 + (cl < head_end ? std::stoul(data.substr(cl + 16)) : 0);
        }
        if (need != std::string::npos && data.size() >= need)
            break;
        const ssize_t n = ::recv(s, buf, sizeof buf, 0);
        // A timeout, an error or the peer closing ends reading with what has arrived.
        if (n <= 0)
            break;
        data.append(buf, static_cast<size_t>(n));
    }
    Response r;
    if (head_end == std::string::npos || data.size() < 12)
        return r;
    // The three-digit code follows the 9 characters of "HTTP/1.1 "; the size check of at least 12
    // ensures those bytes exist.
    r.status = std::stoi(data.substr(9, 3));
    r.head = data.substr(0, head_end);
    // If the connection ended before need bytes arrived, substr keeps only what is there.
    r.body = data.substr(head_end + 4, need - head_end - 4);
    return r;
}

// One request per connection with Connection: close; returns status 0 when the connection fails or
// no complete head arrives.
inline Response get(int port, const std::string &target) {
    const int s = connect_to(port);
    if (s < 0)
        return {};
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    ::send(s, req.data(), req.size(), MSG_NOSIGNAL);
    Response r = read_response(s);
    ::close(s);
    return r;
}


}  // namespace diaggate_test

#endif
