// Directory, program and process helpers of the boot helper.
#include "sysutil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "basekit_log.h"
#include "certkit_files.h"

// Passed to posix_spawn so that the program inherits this process's environment.
extern char **environ;

namespace eolk {

namespace {

// Closes the descriptor when leaving scope; copying is deleted so that one descriptor is never
// closed twice.
struct fd_guard {
    int fd = -1;
    explicit fd_guard(int f = -1) : fd(f) {}
    ~fd_guard() {
        if (fd >= 0)
            close(fd);
    }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
};

// The match is on a substring of the whole path, so "dir/eolkeeper.ini.bak" is kept too.
bool keeps_file(const std::string &path) {
    return path.find("eolkeeper.ini") != std::string::npos || path.find("otahelper.ini") != std::string::npos;
}

}  // namespace

int exit_code(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// lstat keeps symbolic links from being followed: a link at path is refused as not a directory,
// and a link inside is unlinked like a file.
int clean_dir(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) {
            dbglog(LOGGIT_WARN, "there's no dir %s\n", path.c_str());
            return 0;
        }
        dbglog(LOGGIT_ERR, "Invalid dir: %s\n", path.c_str());
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        dbglog(LOGGIT_ERR, "Invalid dir: %s\n", path.c_str());
        return -1;
    }
    DIR *d = opendir(path.c_str());
    if (!d) {
        dbglog(LOGGIT_ERR, "Invalid dir: %s\n", path.c_str());
        return -1;
    }
    int rc = 0;
    while (struct dirent *e = readdir(d)) {
        // Skips "." and "..", and also every other name that starts with a dot; such entries stay
        // and keep the directory.
        if (e->d_name[0] == '.')
            continue;
        std::string child = path + "/" + e->d_name;
        struct stat cst;
        // An entry that vanished or cannot be examined is passed over without changing the result.
        if (lstat(child.c_str(), &cst) != 0)
            continue;
        if (S_ISDIR(cst.st_mode)) {
            if (clean_dir(child) != 0) {
                dbglog(LOGGIT_ERR, "Failed to remove dir %s\n", child.c_str());
                rc = -1;
            }
        } else if (!keeps_file(child) && unlink(child.c_str()) != 0) {
            dbglog(LOGGIT_ERR, "Failed to remove path %s: %m\n", child.c_str());
            rc = -1;
        }
    }
    closedir(d);
    // A directory that still holds kept files stays.
    if (rmdir(path.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST)
        rc = -1;
    return rc;
}

int make_dirs(const std::string &path, mode_t mode) { return mkdirp(path.c_str(), mode); }

int copy_tree(const std::string &from, const std::string &to) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec)
        return -1;
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::copy_symlinks,
             ec);
    return ec ? -1 : 0;
}

int write_file_atomic(const std::string &path, const std::string &data, mode_t mode) {
    std::string tmp = path + ".tmp";
    // O_TRUNC discards a leftover temporary file; O_NOFOLLOW refuses a symbolic link at the
    // temporary path.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0)
        return -1;
    size_t done = 0;
    bool ok = true;
    while (ok && done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write counts as failure, so the loop cannot spin forever.
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // Data is flushed before the rename, so the new name never points at content not yet on disk.
    if (ok && fsync(fd) != 0)
        ok = false;
    if (close(fd) != 0)
        ok = false;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        // errno is kept across unlink so that the caller sees the cause of the failure.
        int err = errno;
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    // For "a/b/c" the directory is "a/b"; for "c", with no slash, it is empty and "." is opened; a
    // failed directory flush does not change the result.
    std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
    fd_guard dfd(open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.fd >= 0)
        fsync(dfd.fd);
    return 0;
}

int run_program(const std::vector<std::string> &argv, std::string *output, size_t cap, const std::string &stdin_file,
                const std::vector<std::string> &log_args) {
    if (argv.empty() || argv[0].empty()) {
        dbglog(LOGGIT_ERR, "Invalid cmd\n");
        return -1;
    }
    std::string shown;
    for (const auto &a : log_args.empty() ? argv : log_args) {
        if (!shown.empty())
            shown += ' ';
        shown += a;
    }
    dbglog(LOGGIT_DBG, "Run: %s\n", shown.c_str());

    // Standard input is always replaced, so the program never reads this process's standard input.
    fd_guard in(open(stdin_file.empty() ? "/dev/null" : stdin_file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) {
        dbglog(LOGGIT_ERR, "Failed to open %s: %m\n", stdin_file.c_str());
        return -1;
    }
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        dbglog(LOGGIT_ERR, "Failed to popen %s: %m\n", argv[0].c_str());
        return -1;
    }
    fd_guard rd(p[0]), wr(p[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The dup2 actions give the child copies without the close-on-exec flag, while the original
    // pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&fa, in.fd, 0);
    posix_spawn_file_actions_adddup2(&fa, wr.fd, 1);
    // With output, standard error is not redirected and stays this process's own.
    if (!output)
        posix_spawn_file_actions_adddup2(&fa, wr.fd, 2);
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        errno = rc;
        dbglog(LOGGIT_ERR, "Failed to popen %s: %m\n", argv[0].c_str());
        return -1;
    }
    // The parent's write end is closed so that read reports end of file once the child and
    // anything that shares its pipe have closed it.
    close(wr.fd);
    wr.fd = -1;

    std::string line;
    auto flush_line = [&] {
        if (!line.empty())
            dbglog(LOGGIT_INFO, "\t%s\n", line.c_str());
        line.clear();
    };
    char buf[1024];
    for (;;) {
        ssize_t n = read(rd.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (output) {
            size_t room = cap > output->size() ? cap - output->size() : 0;
            // Beyond cap, data is still read and dropped, so the child never blocks on a full
            // pipe; for example, with cap 10, 8 bytes held and 5 read, 2 are appended.
            output->append(buf, std::min(room, static_cast<size_t>(n)));
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            // A line is logged at each newline or once it reaches 1023 bytes, so a 2500-byte line
            // becomes log lines of 1023, 1023 and 454 bytes; empty lines are not logged.
            if (buf[i] == '\n' || line.size() >= 1023)
                flush_line();
            if (buf[i] != '\n')
                line += buf[i];
        }
    }
    flush_line();
    int st = 0;
    // The wait is retried after a signal, so the child is reaped and its status returned.
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) {
            dbglog(LOGGIT_ERR, "Failed to pclose: %m\n");
            return -1;
        }
    }
    dbglog(LOGGIT_INFO, "'%s' is executed, ret=%d\n", argv[0].c_str(), exit_code(st));
    return st;
}

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        // For example "a\nb\\" becomes "a\x0ab\x5c"; the five-byte buffer fits the four characters
        // of \xNN plus the NUL.
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char esc[5];
            snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    return out;
}

}  // namespace eolk

namespace eolk {

// Log lines and both stdio streams are flushed by hand because _exit skips atexit handlers, stdio
// flushing and destructors.
void end_process(int status) {
    logFlush();
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

}  // namespace eolk
