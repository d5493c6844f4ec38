// Finding and stopping the unit's applications by program name.
#include "procstop.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "basekit_log.h"
#include "sysutil.h"

namespace eolk {

namespace {

constexpr size_t kKernelNameMax = 15;  // what the kernel keeps of a program's name
constexpr int kStopRounds = 3;
constexpr int kRoundWaitMs = 2000;
constexpr size_t kProcFileMax = 64 * 1024;

std::string_view last_component(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The value of a "Key:\tvalue" line of a status text, or an empty view.
std::string_view status_field(std::string_view status, std::string_view key) {
    size_t at = 0;
    while (at < status.size()) {
        size_t end = status.find('\n', at);
        std::string_view line = status.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
            line.remove_prefix(key.size() + 1);
            size_t start = line.find_first_not_of(" \t");
            return start == std::string_view::npos ? std::string_view() : line.substr(start);
        }
        if (end == std::string_view::npos)
            break;
        at = end + 1;
    }
    return {};
}

// The first n decimal numbers of a text, separated by blanks; false when fewer are there.
bool leading_numbers(std::string_view text, unsigned long *out, int n) {
    for (int i = 0; i < n; ++i) {
        size_t start = text.find_first_not_of(" \t");
        if (start == std::string_view::npos || text[start] < '0' || text[start] > '9')
            return false;
        text.remove_prefix(start);
        unsigned long v = 0;
        size_t k = 0;
        for (; k < text.size() && text[k] >= '0' && text[k] <= '9'; ++k) {
            if (v > (~0UL - 9) / 10)
                return false;
            v = v * 10 + static_cast<unsigned long>(text[k] - '0');
        }
        out[i] = v;
        text.remove_prefix(k);
    }
    return true;
}

// A small /proc file whole (they report a size of 0, so it is read to its end), or empty.
std::string read_proc(const std::string &path) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || out.size() + static_cast<size_t>(n) > kProcFileMax)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

ProcessView view_of(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid);
    ProcessView v;
    v.status = read_proc(dir + "/status");
    v.comm = read_proc(dir + "/comm");
    v.cmdline = read_proc(dir + "/cmdline");
    char target[4096];
    ssize_t n = readlink((dir + "/exe").c_str(), target, sizeof target);
    if (n > 0 && static_cast<size_t>(n) < sizeof target)
        v.exe.assign(target, static_cast<size_t>(n));
    return v;
}

int pidfd_open(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int send_signal(int pidfd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Waits until every process of fds has ended or the time is up; closes them all.
void wait_ended(std::vector<int> &fds, int limit_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    std::vector<struct pollfd> pfds;
    for (int fd : fds)
        pfds.push_back({fd, POLLIN, 0});
    while (!pfds.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        int n = poll(pfds.data(), pfds.size(), static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR)
            break;
        for (size_t i = pfds.size(); i-- > 0;) {
            if (pfds[i].revents)
                pfds.erase(pfds.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    for (int fd : fds)
        close(fd);
    fds.clear();
}

}  // namespace

bool runs_program(const ProcessView &p, std::string_view name, uid_t uid) {
    if (name.empty())
        return false;
    // Real and effective user both the unit's: another user's process, or one that a set-user-ID
    // program made another user's, is left alone.
    unsigned long ids[2];
    if (!leading_numbers(status_field(p.status, "Uid"), ids, 2) || ids[0] != uid || ids[1] != uid)
        return false;
    std::string_view state = status_field(p.status, "State");
    if (state.empty() || state[0] == 'Z' || state[0] == 'X')
        return false;
    std::string_view comm = p.comm;
    if (!comm.empty() && comm.back() == '\n')
        comm.remove_suffix(1);
    if (comm != name.substr(0, kKernelNameMax))
        return false;
    std::string_view exe = p.exe;
    constexpr std::string_view deleted = " (deleted)";  // a program replaced on disk while it runs
    if (exe.size() > deleted.size() && exe.substr(exe.size() - deleted.size()) == deleted)
        exe.remove_suffix(deleted.size());
    if (!exe.empty() && last_component(exe) == name)
        return true;
    std::string_view args = p.cmdline;
    for (int i = 0; i < 3 && !args.empty(); ++i) {
        size_t end = args.find('\0');
        std::string_view arg = args.substr(0, end);
        if (last_component(arg) == name)
            return true;
        if (end == std::string_view::npos)
            break;
        args.remove_prefix(end + 1);
    }
    return false;
}

std::vector<pid_t> find_processes(const std::string &name) {
    std::vector<pid_t> out;
    DIR *d = opendir("/proc");
    if (!d)
        return out;
    const uid_t uid = geteuid();
    const pid_t self = getpid();
    while (struct dirent *e = readdir(d)) {
        char *end = nullptr;
        long pid = strtol(e->d_name, &end, 10);
        if (*end || pid <= 0 || pid == self)
            continue;
        if (runs_program(view_of(static_cast<pid_t>(pid)), name, uid))
            out.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
    return out;
}

int stop_applications(const std::string &list, signal_sender send) {
    if (!send)
        send = send_signal;
    // Blanks around a name are the list's layout ("a-app, b-app"), not part of the name.
    constexpr const char *blanks = " \t\r\n\v\f";
    std::vector<std::string> names;
    size_t i = 0;
    while (i < list.size()) {
        size_t j = list.find(',', i);
        if (j == std::string::npos)
            j = list.size();
        if (j > i) {
            std::string name = list.substr(i, j - i);
            size_t first = name.find_first_not_of(blanks);
            names.push_back(first == std::string::npos ? std::string()
                                                       : name.substr(first, name.find_last_not_of(blanks) - first + 1));
        }
        i = j + 1;
    }
    if (names.empty()) {
        dbglog(LOGGIT_ERR, "Failed to get app list to stop\n");
        return -1;
    }
    int rc = 0;
    const uid_t uid = geteuid();
    for (const auto &name : names) {
        if (name.empty()) {
            dbglog(LOGGIT_ERR, "Refusing an empty name in the list of applications to stop: '%s'\n",
                   printable(list).c_str());
            rc = -1;
            continue;
        }
        // A name with a path in it would not say which program it means.
        if (name.find('/') != std::string::npos || name == "." || name == "..") {
            dbglog(LOGGIT_ERR, "Refusing to stop '%s': not a plain program name\n", printable(name).c_str());
            rc = -1;
            continue;
        }
        for (int round = 0; round < kStopRounds; ++round) {
            std::vector<pid_t> pids = find_processes(name);
            if (pids.empty())
                break;
            std::vector<int> fds;
            for (pid_t pid : pids) {
                // Looked at again through the descriptor: should the PID have been taken by another
                // process meanwhile, the signal goes to the old one, which has ended.
                int fd = pidfd_open(pid);
                if (fd < 0)
                    continue;
                if (!runs_program(view_of(pid), name, uid)) {
                    close(fd);
                    continue;
                }
                dbglog(LOGGIT_INFO, "Stopping '%s': SIGKILL to pid %d\n", name.c_str(), pid);
                if (send(fd, SIGKILL) != 0 && errno != ESRCH)
                    dbglog(LOGGIT_ERR, "Failed to kill %d\n", pid);
                fds.push_back(fd);
            }
            wait_ended(fds, kRoundWaitMs);
        }
        if (!find_processes(name).empty()) {
            dbglog(LOGGIT_ERR, "Failed to stop '%s'\n", name.c_str());
            rc = -1;
        }
    }
    return rc;
}

}  // namespace eolk
