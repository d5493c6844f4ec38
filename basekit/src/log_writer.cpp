// The logger's writer thread: writes queued lines to the log file, flushes it periodically, rotates it
// by size, prunes old numbered files and compresses the rotated ones.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include "basekit_log.h"
#include "basekit_queue.h"
#include "basekit_util.h"
#include "internal.h"

namespace basekit {

thread_local bool in_rotation = false;

namespace {

void compress_as_configured(const Loggit *lg, const char *path) {
    if (lg->cfg->compress == LOGGIT_COMPRESS_ZSTD)
        (void)loggit_zstd_file(path);
    else if (lg->cfg->compress == LOGGIT_COMPRESS_ZIP)
        (void)loggit_zip_file(path);
}

// The base name with a backslash before every character that extended regular expressions treat
// specially, so that a name like "a+b(1).log" matches only itself.
cstr_ptr regex_escape(const char *s) {
    static const char kSpecial[] = ".[]()*+?{}|^$\\";
    size_t len = std::strlen(s);
    cstr_ptr out(static_cast<char *>(std::malloc(2 * len + 1)));
    if (!out)
        return nullptr;
    char *o = out.get();
    for (; *s; ++s) {
        if (std::strchr(kSpecial, *s))
            *o++ = '\\';
        *o++ = *s;
    }
    *o = '\0';
    return out;
}

struct regex_guard {
    regex_t re;
    bool live = false;
    ~regex_guard() {
        if (live)
            regfree(&re);
    }
};

// Removes the numbered files of the log whose number is 1 .. newest - maxfiles. Number 0 stays.
void prune(const Loggit *lg, int32_t newest) {
    const char *logpath = lg->cfg->logpath;
    const char *slash = std::strrchr(logpath, '/');
    cstr_ptr dir(slash ? (slash == logpath ? strdup("/") : strndup(logpath, static_cast<size_t>(slash - logpath)))
                       : strdup("."));
    cstr_ptr base(f_basename(logpath));
    if (!dir || !base) {
        dbglog(LOGGIT_ERR, "Error malloc");
        return;
    }
    cstr_ptr escaped = regex_escape(base.get());
    if (!escaped) {
        dbglog(LOGGIT_ERR, "Error malloc");
        return;
    }
    cstr_ptr pattern(asprintf_s("^%s\\.([0-9]+).*$", escaped.get()));
    if (!pattern) {
        dbglog(LOGGIT_ERR, "Error asprintf_s");
        return;
    }
    regex_guard rg;
    if (regcomp(&rg.re, pattern.get(), REG_EXTENDED) != 0) {
        dbglog(LOGGIT_ERR, "Error regcomp %s", pattern.get());
        return;
    }
    rg.live = true;
    dir_ptr d(opendir(dir.get()));
    if (!d) {
        dbglog(LOGGIT_ERR, "Error opendir %s", dir.get());
        return;
    }
    const int64_t limit = int64_t{newest} - lg->cfg->maxfiles;
    while (struct dirent *e = readdir(d.get())) {
        regmatch_t m[2];
        if (regexec(&rg.re, e->d_name, 2, m, 0) != 0 || m[1].rm_so < 0)
            continue;
        char digits[24];
        size_t n = static_cast<size_t>(m[1].rm_eo - m[1].rm_so);
        if (n >= sizeof digits)
            continue; // far beyond any number this run can reach
        std::memcpy(digits, e->d_name + m[1].rm_so, n);
        digits[n] = '\0';
        long long num = std::strtoll(digits, nullptr, 10);
        if (num == 0 || num > limit)
            continue;
        cstr_ptr victim(asprintf_s("%s/%s", dir.get(), e->d_name));
        if (!victim || remove(victim.get()) != 0)
            dbglog(LOGGIT_ERR, "Error removing %s", victim ? victim.get() : e->d_name);
    }
}

// Writers of one log path, in this process or others, coordinate through the lock file "P.lock" beside
// the log, with open-file-description locks: byte 0 is the mutex (shared while a writer appends,
// exclusive while one starts or rotates), byte 1 is held shared by every writer for its life, so a
// starting writer sees whether others are active. The file's text is the number of the next rotated
// file. Only one logger runs in a process, so this state is the process's.
struct SharedState {
    int lock_fd = -1;
    std::string pending; // whole lines not yet written
};
SharedState g_shared;

// Bytes of whole lines collected before they are written in one append.
constexpr size_t kPendingMax = 64 * 1024;

bool range_lock(short type, off_t start, bool wait) {
    if (g_shared.lock_fd < 0)
        return true;
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = 1;
    for (;;) {
        if (fcntl(g_shared.lock_fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

// Holds the mutex byte of the lock file, shared or exclusive, for a scope.
class PathLock {
  public:
    explicit PathLock(short type) { range_lock(type, 0, true); }
    ~PathLock() { range_lock(F_UNLCK, 0, false); }
    PathLock(const PathLock &) = delete;
    PathLock &operator=(const PathLock &) = delete;
};

int32_t read_counter(int32_t fallback) {
    if (g_shared.lock_fd < 0)
        return fallback;
    char buf[24] = {};
    const ssize_t n = pread(g_shared.lock_fd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return 0;
    const long long v = std::strtoll(buf, nullptr, 10);
    return v < 0 || v > INT32_MAX ? 0 : static_cast<int32_t>(v);
}

void write_counter(int32_t n) {
    if (g_shared.lock_fd < 0)
        return;
    char buf[24];
    const int len = std::snprintf(buf, sizeof buf, "%d\n", n);
    if (ftruncate(g_shared.lock_fd, 0) != 0 || pwrite(g_shared.lock_fd, buf, static_cast<size_t>(len), 0) != len)
        dbglog(LOGGIT_ERR, "Error writing the rotation number of %s", gLogger->cfg->logpath);
}

// Opens the live file for appending; lg->file and lg->written follow it.
void open_live(Loggit *lg) {
    const char *logpath = lg->cfg->logpath;
    const int fd = open(logpath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    FILE *f = fd < 0 ? nullptr : fdopen(fd, "a");
    if (!f) {
        int err = errno;
        if (fd >= 0)
            close(fd);
        dbglog(LOGGIT_ERR, "Error opening %s err(%d)=%s", logpath, err, strerror(err));
        lg->file = nullptr;
        return;
    }
    lg->file = f;
    struct stat st;
    lg->written = fstat(fd, &st) == 0 ? static_cast<uint32_t>(st.st_size) : 0;
}

void close_live(Loggit *lg) {
    if (lg->file)
        std::fclose(lg->file);
    lg->file = nullptr;
}

// With the mutex held: when another writer has rotated the live file away, append to the new one.
void follow_live(Loggit *lg) {
    struct stat mine, live;
    if (lg->file && fstat(fileno(lg->file), &mine) == 0 && stat(lg->cfg->logpath, &live) == 0 &&
        mine.st_dev == live.st_dev && mine.st_ino == live.st_ino)
        return;
    close_live(lg);
    open_live(lg);
}

// With the mutex held: appends the pending lines in one write and takes the file's size as written.
void append_pending(Loggit *lg) {
    follow_live(lg);
    if (!lg->file) {
        g_shared.pending.clear();
        return;
    }
    const int fd = fileno(lg->file);
    size_t off = 0;
    while (off < g_shared.pending.size()) {
        const ssize_t n = write(fd, g_shared.pending.data() + off, g_shared.pending.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // a full disk: the lines are lost, as with any failed write
        off += static_cast<size_t>(n);
    }
    g_shared.pending.clear();
    struct stat st;
    if (fstat(fd, &st) == 0)
        lg->written = static_cast<uint32_t>(st.st_size);
}

void rotate(Loggit *lg) {
    in_rotation = true;
    const char *logpath = lg->cfg->logpath;
    {
        PathLock lock(F_WRLCK);
        append_pending(lg);
        // Another writer may have rotated the file a moment ago: then this one is not full yet.
        if (lg->file && lg->written < lg->cfg->maxsize) {
            in_rotation = false;
            return;
        }
        const int32_t n = read_counter(lg->rotation);
        close_live(lg);
        cstr_ptr numbered(asprintf_s("%s.%d", logpath, n));
        if (numbered && rename(logpath, numbered.get()) != 0)
            dbglog(LOGGIT_ERR, "Error renaming %s", logpath);
        prune(lg, n);
        lg->rotation = n + 1;
        write_counter(n + 1);
        if (numbered)
            compress_as_configured(lg, numbered.get());
        open_live(lg);
    }
    in_rotation = false;
}

// Standard output is often shared with other processes (children that inherited it): through a
// buffer that fills up mid-line, their output would land inside a line. Each line goes out in one
// write of its own, after what the program printed itself.
void write_line_to_stdout(const char *text, size_t len) {
    std::fflush(stdout);
    size_t off = 0;
    while (off < len) {
        const ssize_t n = write(STDOUT_FILENO, text + off, len - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // a closed or full output loses the line, as with any failed write
        off += static_cast<size_t>(n);
    }
}

void flush_now(Loggit *lg) {
    if (lg->file) {
        PathLock lock(F_RDLCK);
        append_pending(lg);
    } else {
        std::fflush(stdout);
    }
    lg->unflushed = false;
    mono_time_us(&lg->last_flush_us);
}

} // namespace

void loggit_open_file(Loggit *lg) noexcept {
    const char *logpath = lg->cfg->logpath;
    if (!logpath)
        return;
    g_shared.pending.clear();
    cstr_ptr lockpath(asprintf_s("%s.lock", logpath));
    g_shared.lock_fd = lockpath ? open(lockpath.get(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600) : -1;
    if (g_shared.lock_fd < 0)
        dbglog(LOGGIT_ERR, "Error opening %s.lock: other writers of this log are not coordinated", logpath);
    PathLock lock(F_WRLCK);
    // The first writer of the path keeps the previous run's log and starts the numbering again;
    // later ones join the live file.
    const bool first = g_shared.lock_fd < 0 || range_lock(F_WRLCK, 1, false);
    range_lock(F_RDLCK, 1, false);
    if (first) {
        struct stat st;
        if (stat(logpath, &st) == 0) {
            cstr_ptr prev(asprintf_s("%s.prev", logpath));
            if (prev && rename(logpath, prev.get()) == 0)
                compress_as_configured(lg, prev.get());
        }
        write_counter(0);
    }
    lg->rotation = read_counter(0);
    open_live(lg);
}

void loggit_close_file(Loggit *lg) noexcept {
    close_live(lg);
    if (g_shared.lock_fd >= 0)
        close(g_shared.lock_fd); // releases this writer's locks
    g_shared.lock_fd = -1;
    std::string().swap(g_shared.pending);
}

void *loggit_writer(void *arg) noexcept {
    auto *lg = static_cast<Loggit *>(arg);
    const int32_t period = lg->cfg->flushperiod;
    // A period of 0 would make the idle wait a busy loop.
    const auto idle_ms = static_cast<uint16_t>((period & 0xFFFF) ? (period & 0xFFFF) : 1);
    const int64_t period_us = int64_t{period} * 1000;
    for (;;) {
        const bool running = __atomic_load_n(&lg->running, __ATOMIC_SEQ_CST) != 0;
        const char *name = nullptr;
        const void *payload = nullptr;
        unsigned len = 0;
        // Once closing, the queue is drained without waiting.
        if (!msg_queue_get(lg->queue, &name, &payload, &len, running ? idle_ms : 0)) {
            if (lg->unflushed)
                flush_now(lg);
            if (!running)
                break;
            continue;
        }
        const auto *text = static_cast<const char *>(payload);
        const size_t textlen = strnlen(text, len);
        if (textlen == 0) {
            msg_queue_pop(lg->queue);
            continue;
        }
        if (!lg->file) {
            write_line_to_stdout(text, textlen);
            msg_queue_pop(lg->queue);
            continue;
        }
        // Lines are collected and appended whole, so that other writers' lines never land inside one.
        if (g_shared.pending.size() + textlen > kPendingMax)
            flush_now(lg);
        g_shared.pending.append(text, textlen);
        lg->unflushed = true;
        lg->written += static_cast<uint32_t>(textlen);
        int64_t now;
        mono_time_us(&now);
        if (static_cast<int32_t>(now - lg->last_flush_us) >= period_us)
            flush_now(lg);
        if (lg->written >= lg->cfg->maxsize && !(name && std::strcmp(name, kRotationMsgName) == 0))
            rotate(lg);
        msg_queue_pop(lg->queue);
    }
    return nullptr;
}

} // namespace basekit
