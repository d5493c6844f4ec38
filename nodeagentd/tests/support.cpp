/*
 * Helpers for the core's tests: a throwaway directory under /tmp, a redirect of the log into an
 * unnamed temporary file, a loopback TCP listener, counters over captured log text, and a
 * fork-and-exec runner. log_capture points the shared output_file at its own stream for its whole
 * lifetime, so every log write in between can be read back with text(). mute_server accepts on a
 * background thread that polls a flag, and its destructor stops that thread before closing
 * anything it uses. run_program builds on temp_dir and read_file: the child's stdout and stderr go
 * to files in a fresh directory that are read once the child has ended or been killed.
 */
#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "core/alloc.h"

// Allocation failures must come back as NULL so that the wrappers' own exit can be seen.
extern "C" __attribute__((visibility("default"))) const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace testsupport {

temp_dir::temp_dir() {
    char tmpl[] = "/tmp/nodeagent-test-XXXXXX";
    // mkdtemp replaces the six X in the local buffer and creates the directory with owner-only
    // access; path takes a copy before the buffer goes out of scope.
    path = mkdtemp(tmpl);
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails or the
    // directory is already gone.
    std::filesystem::remove_all(path, ec);
}

log_capture::log_capture() {
    // tmpfile gives an unnamed file that is deleted when closed, so a capture leaves nothing
    // behind.
    file = tmpfile();
    output_file = file;
}

log_capture::~log_capture() {
    // The log sink is detached before the stream is closed, so no later log write goes to a closed
    // FILE.
    output_file = nullptr;
    fclose(file);
}

std::string log_capture::text() {
    // The flush makes buffered log writes part of the size that ftell then reports at the end of
    // the file.
    fflush(file);
    long end = ftell(file);
    std::string s(static_cast<size_t>(end), '\0');
    rewind(file);
    size_t got = fread(s.data(), 1, s.size(), file);
    // A short read trims the string to what was actually read.
    s.resize(got);
    // Seeking back to the end makes later log writes append after the text already read instead of
    // overwriting it from the start.
    fseek(file, 0, SEEK_END);
    return s;
}

mute_server::mute_server(bool hold) : hold_(hold) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // A zero sin_port lets the kernel choose a free port; getsockname below reads back which one
    // it chose.
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    // If any step fails, port stays 0 and no acceptor thread is started, which the destructor
    // allows for.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
        return;
    port = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] {
        while (!done_) {
            pollfd p{fd_, POLLIN, 0};
            // The 100 ms poll timeout lets the loop notice done_ within about that time instead of
            // blocking in accept.
            if (poll(&p, 1, 100) <= 0)
                continue;
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            ++taken;
            // held_ is only touched by this thread until the destructor has joined it.
            if (hold_)
                held_.push_back(c);
            else
                close(c);
        }
    });
}

mute_server::~mute_server() {
    // The thread is stopped and joined first, because it still uses fd_ and held_, which are
    // closed below.
    done_ = true;
    if (acceptor_.joinable())
        acceptor_.join();
    for (int c : held_)
        close(c);
    if (fd_ >= 0)
        close(fd_);
}

void restore_descriptor_limit() {
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        // Only the soft limit is raised, and only up to the hard limit, which needs no privilege.
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

int node_writes(const std::string &log_text, const std::string &path) {
    int n = 0;
    // Only the three flag forms that stand for a write are searched, so "(vd)" saves are never
    // counted.
    for (const char *letters : {"(Vd)", "(vD)", "(VD)"}) {
        const std::string line = "LTC SAVE " + path + " " + letters + " : OK";
        // A match counts only when it ends the text or is followed by a newline, so a longer line
        // that starts the same way is ignored. For example, "LTC SAVE a (VD) : OK\n" with path "a"
        // gives 1.
        for (size_t at = log_text.find(line); at != std::string::npos; at = log_text.find(line, at + 1))
            if (at + line.size() == log_text.size() || log_text[at + line.size()] == '\n')
                ++n;
    }
    return n;
}

size_t occurrences(const std::string &text, const std::string &needle) {
    size_t n = 0;
    // The search restarts one character after each match, so overlapping matches count: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

std::string read_file(const std::string &path) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const std::vector<std::string> &env) {
    // The directory lives until the function returns, which is after both output files have been
    // read.
    temp_dir dir;
    std::string out_path = dir.file("out"), err_path = dir.file("err");
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(err, 2);
        for (const auto &e : env)
            putenv(strdup(e.c_str()));
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // execv does no PATH search, so program has to be a path; if exec fails, status 127 is
        // reported.
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    run_result r{-1, "", ""};
    int status = 0;
    // Bounded wait: 30 s at most.
    for (int i = 0; i < 3000; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // A child ending on a signal maps past 128, so SIGKILL (9) gives 137.
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    // When the 3000 polls of 10 ms each run out, the child is killed and reaped so no zombie is
    // left, and status stays -1.
    if (r.status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    return r;
}

}  // namespace testsupport
