/*
 * Test helpers for running CAN code against the hub. They check the hub's socket variables, send
 * one-shot text commands to its control socket and parse its trace file. RawCan wraps a raw PF_CAN
 * socket bound to one interface, turning received frames into TraceFrame values. set_link and
 * run_ip change interfaces through ioctl and the ip tool. Child spawns a process and stops it with
 * SIGTERM, then SIGKILL if it outlasts the timeout, through the shared wait_child loop.
 */
#include "canharness.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace canharness {

namespace {
std::string env(const char *name) {
    const char *v = getenv(name);
    return v ? v : "";
}
}  // namespace

bool available() { return !env("CANHUB_SOCKET").empty() && !env("CANHUB_CONTROL").empty(); }

std::string test_dir() { return env("CAN_TEST_DIR"); }

// Opens a fresh connection per command and exchanges one message each way. With SOCK_SEQPACKET an
// answer longer than the 512-byte buffer is cut short rather than split.
std::string hub_command(const std::string &command) {
    std::string path = env("CANHUB_CONTROL");
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path is copied with its terminating NUL, so it must be strictly shorter than sun_path.
    if (fd < 0 || path.empty() || path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("hub control socket not available");
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 ||
        send(fd, command.data(), command.size(), MSG_NOSIGNAL) < 0) {
        close(fd);
        throw std::runtime_error("hub control: " + std::string(strerror(errno)));
    }
    pollfd p{fd, POLLIN, 0};
    char buf[512];
    // n stays -1 unless an answer is readable within 5000 ms. A recv of 0 (the hub closed the
    // connection) yields an empty string rather than an error.
    ssize_t n = poll(&p, 1, 5000) == 1 ? recv(fd, buf, sizeof buf, 0) : -1;
    close(fd);
    if (n < 0)
        throw std::runtime_error("hub control: no answer");
    return std::string(buf, static_cast<size_t>(n));
}

std::string trace_text() {
    // The answer to "sync" is discarded. What matters is that it arrives before the file is
    // opened, and a missing answer throws.
    hub_command("sync");
    std::ifstream in(env("CANHUB_TRACE"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<TraceFrame> read_trace() {
    std::vector<TraceFrame> out;
    std::string text = trace_text();
    // The hub goes on writing while the file is read: a last line without its newline is not whole.
    text.resize(text.rfind('\n') + 1);
    // With no newline at all, rfind gives npos and npos + 1 wraps to 0, so the whole text is
    // dropped.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream l(line);
        TraceFrame f;
        std::string id, type;
        // The line "120 vcan0 3 1A0 FD 2 DE AD ! late" gives id 0x1A0, fd true, len 2, data {0xDE,
        // 0xAD} and mark " ! late". A token that is not hex makes stoul throw out of read_trace.
        l >> f.us >> f.iface >> f.sender >> id >> type >> f.len;
        f.id = static_cast<uint32_t>(std::stoul(id, nullptr, 16));
        f.fd = type == "FD";
        std::string tok;
        while (l >> tok) {
            if (tok == "!") {
                std::string rest;
                std::getline(l, rest);
                f.mark = " !" + rest;
                break;
            }
            f.data.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
        }
        out.push_back(std::move(f));
    }
    return out;
}

// {0x0A, 0xFF} gives "0A FF" and an empty vector gives "". The buffer holds a space, two digits
// and the NUL.
std::string hex(const std::vector<uint8_t> &bytes) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
        s += b;
    }
    return s;
}

RawCan::RawCan(const std::string &ifname, uint32_t filter_id, bool fd) {
    fd_ = socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
    if (fd_ < 0)
        throw std::runtime_error("CAN socket: " + std::string(strerror(errno)));
    if (fd) {
        int on = 1;
        setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &on, sizeof on);
    }
    // A filter_id of 0 installs no filter. Otherwise a frame passes when its id equals filter_id
    // under CAN_EFF_MASK, so flag bits above the mask are not compared. Both setsockopt results
    // are ignored.
    if (filter_id) {
        can_filter f{filter_id, CAN_EFF_MASK};
        setsockopt(fd_, SOL_CAN_RAW, CAN_RAW_FILTER, &f, sizeof f);
    }
    sockaddr_can addr{};
    addr.can_family = AF_CAN;
    // An unknown name makes if_nametoindex return 0, and ifindex 0 binds to every CAN interface.
    addr.can_ifindex = static_cast<int>(if_nametoindex(ifname.c_str()));
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        close(fd_);
        throw std::runtime_error("CAN bind " + ifname + ": " + strerror(errno));
    }
}

RawCan::~RawCan() {
    if (fd_ >= 0)
        close(fd_);
}

// Returns 0 on a full write, otherwise -errno. More than 8 bytes forces CANFD_MTU even when fd is
// false, so 12 bytes with fd false are written as a 72-byte frame.
int RawCan::send(uint32_t id, const std::vector<uint8_t> &data, bool fd) {
    canfd_frame f{};
    f.can_id = id;
    f.len = static_cast<uint8_t>(data.size());
    memcpy(f.data, data.data(), std::min<size_t>(data.size(), sizeof f.data));
    size_t size = fd || data.size() > 8 ? CANFD_MTU : CAN_MTU;
    return write(fd_, &f, size) == static_cast<ssize_t>(size) ? 0 : -errno;
}

// A timeout, poll error or empty read all give nullopt. The FD flag comes from the read size, and
// the copy is capped at 64 bytes whatever len claims.
std::optional<TraceFrame> RawCan::recv(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1)
        return std::nullopt;
    canfd_frame f{};
    ssize_t n = read(fd_, &f, sizeof f);
    if (n <= 0)
        return std::nullopt;
    TraceFrame t;
    t.id = f.can_id;
    t.fd = n == CANFD_MTU;
    t.len = f.len;
    t.data.assign(f.data, f.data + std::min<unsigned>(f.len, 64));
    return t;
}

// Reads the current flags and writes them back with only IFF_UP changed. Returns 0 or -errno, and
// the name is cut to IFNAMSIZ - 1 characters.
int set_link(const std::string &ifname, bool up) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
    int r = ioctl(s, SIOCGIFFLAGS, &ifr);
    if (r == 0) {
        if (up)
            ifr.ifr_flags |= IFF_UP;
        else
            ifr.ifr_flags &= ~IFF_UP;
        r = ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    int err = r < 0 ? -errno : 0;
    close(s);
    return err;
}

namespace {
// The returned pointers point into store, so store must outlive them. Every environment entry
// except one starting with LD_PRELOAD= is kept.
std::vector<char *> clean_environment(std::vector<std::string> &store) {
    for (char **e = environ; *e; ++e)
        if (strncmp(*e, "LD_PRELOAD=", 11) != 0)
            store.emplace_back(*e);
    std::vector<char *> out;
    for (auto &s : store)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Polls every 2 ms. Returns the exit status, 128 plus the signal number for a killed child, or -1
// on a waitpid error. On timeout it returns -1 after SIGKILL and reaping the child.
int wait_child(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
}  // namespace

// posix_spawnp finds ip on PATH. Gives -1 if spawning fails or ip runs past 10 s, otherwise ip's
// exit code.
int run_ip(const std::vector<std::string> &args) {
    std::vector<std::string> argv_store{"ip"};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : argv_store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    auto envp = clean_environment(env_store);
    pid_t pid;
    if (posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), envp.data()) != 0)
        return -1;
    return wait_child(pid, std::chrono::milliseconds(10000));
}

// Unlike run_ip, args[0] must be a usable path, since posix_spawn does no PATH search. The child
// inherits the full environment, LD_PRELOAD included. A given stdout_path is created or truncated
// with mode 0644.
Child::Child(const std::vector<std::string> &args, const std::string &stdout_path) {
    std::vector<std::string> store(args);
    std::vector<char *> argv;
    for (auto &a : store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!stdout_path.empty())
        posix_spawn_file_actions_addopen(&fa, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int r = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (r != 0)
        throw std::runtime_error("spawn " + args[0] + ": " + strerror(r));
}

Child::~Child() { stop(); }

// Setting pid_ to -1 makes later calls, including the one in the destructor, return -1 without
// signalling again.
int Child::stop(std::chrono::milliseconds timeout) {
    if (pid_ <= 0)
        return -1;
    kill(pid_, SIGTERM);
    int rc = wait_child(pid_, timeout);
    pid_ = -1;
    return rc;
}

// Succeeds as soon as stat finds the path, checking every 2 ms. It does not check that the file is
// complete.
bool Child::wait_for_file(const std::string &path, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    struct stat st;
    while (stat(path.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace canharness
