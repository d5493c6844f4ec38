// A scratch directory that goes when its process ends, however it ends. A time limit (CTest's kills the
// whole process tree at once), a crash or a signal runs no destructor and no atexit handler, so a
// watcher process outside that tree and session waits for the end of a socket only the owner holds, and
// then removes the directory. The owner that removes (or keeps) the directory itself releases the
// watcher, which then leaves it alone.
//
//   std::string dir = "/tmp/name-XXXXXX";       mkdtemp(dir.data());
//   int watch = scratch::watch(dir);           // -1 when no watcher could start (then nothing changes)
//   ...
//   std::filesystem::remove_all(dir);
//   scratch::release(watch);
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace scratch {

// Starts the watcher of path (a directory this process made). Returns the descriptor that keeps it
// waiting, owned by the caller (see release), or -1. Call it from one thread at a time per path; the
// descriptor is close-on-exec, so programs the owner starts do not hold the watcher back.
inline int watch(const std::string &path) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return -1;
    // Everything the watcher needs is made before the fork: after it, only system calls.
    std::vector<char> target(path.begin(), path.end());
    target.push_back('\0');
    char rm[] = "/bin/rm", rf[] = "-rf", end[] = "--";
    char *argv[] = {rm, rf, end, target.data(), nullptr};
    const pid_t first = fork();
    if (first == 0) {
        // A session of its own, and the child of nobody in the owner's tree once the middle process ends.
        setsid();
        if (fork() != 0)
            _exit(0);
        close(fds[1]);
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || dup2(fds[0], 0) < 0 || dup2(null, 1) < 0 || dup2(null, 2) < 0)
            _exit(1);
        close_range(3, ~0U, 0);  // the owner's descriptors (pipes a test runner waits on among them)
        char c;
        ssize_t n;
        do
            n = read(0, &c, 1);
        while (n < 0 && errno == EINTR);
        if (n == 0)  // the owner ended without a word: the directory is left to us
            execv(argv[0], argv);
        _exit(0);
    }
    close(fds[0]);
    if (first < 0) {
        close(fds[1]);
        return -1;
    }
    while (waitpid(first, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fds[1];
}

// Tells the watcher that the owner took care of the directory (removed or kept it): it ends without
// touching it. -1 is a no-op.
inline void release(int watch_fd) {
    if (watch_fd < 0)
        return;
    const char done = 'd';
    ssize_t n;
    do
        n = send(watch_fd, &done, 1, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    close(watch_fd);
}

}  // namespace scratch
