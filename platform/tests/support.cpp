/*
 * Implements the test helpers: TempDir makes a unique directory with mkdtemp and removes it
 * recursively when destroyed. run() forks, points the child's stdout and stderr at pipes, and
 * drains both with poll until both close or about 30 s pass. StdoutCapture points descriptor 1 at
 * a file inside its own TempDir, which is constructed before the constructor body runs, and
 * restores the saved descriptor when destroyed.
 */
#include "support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace platform_test {

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "platform-test.XXXXXX").string();
    // mkdtemp writes the random suffix into the buffer in place, which becomes the path.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::filesystem::remove_all(path, ec);
}

Outcome run(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
    int out[2], err[2];
    // O_CLOEXEC keeps stray pipe ends out of the exec'd program; the copies dup2 makes on 1 and 2
    // do not carry the flag, so those stay open.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> envs;
    for (char **e = environ; *e; ++e) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char *> args, envp;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const auto &e : envs) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // execve does no PATH search, so argv[0] must be a path; exit status 127 means the exec
        // failed.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // Closing the write ends here is what lets read() return 0 once the child's side closes.
    close(out[1]);
    close(err[1]);
    Outcome r;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Whole seconds are compared, so the limit falls between 30 and 31 s; the output gathered
        // so far is kept.
        if (now.tv_sec - start.tv_sec > 30) {
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, 1000) <= 0) continue;
        for (auto &p : fds) {
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
            char buf[4096];
            ssize_t n = read(p.fd, buf, sizeof buf);
            // End of file or a read error closes that stream and counts it as done.
            if (n <= 0) {
                close(p.fd);
                p.fd = -1;
                --open_fds;
            } else {
                (p.fd == out[0] ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto &p : fds)
        if (p.fd >= 0) close(p.fd);
    int st = 0;
    waitpid(pid, &st, 0);
    // A kill by the timeout's SIGKILL (9) gives status 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    // getline drops each newline; a last line without one is still kept, and empty text gives no
    // lines.
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

StdoutCapture::StdoutCapture() {
    // The flush sends text already buffered to the old stdout, not into the capture.
    fflush(stdout);
    saved_ = dup(1);
    int fd = open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 1);
    close(fd);
}

StdoutCapture::~StdoutCapture() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
}

std::string StdoutCapture::text() {
    // The flush puts stdio's buffered text into the file before it is read.
    fflush(stdout);
    return read_file(dir_ / "stdout");
}

}  // namespace platform_test
