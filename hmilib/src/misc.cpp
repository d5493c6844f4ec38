// Small helpers: allocation that never fails, the debug printer, the monotonic clock, random numbers
// for reply ids and the two info files that keep campaign facts across restarts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "internal.h"

extern "C" {
// Exported C flag; panelapp sets it from -d and tests it directly before its own timestamped
// prints.
PANELBRIDGE_API int hmi_debug = 0;
// Both path buffers start empty, and store_info returns -1 for an empty path, so writing through
// one fails until a caller fills it.
PANELBRIDGE_API char HMI_INFO_FILE_PATH[HMI_INFO_PATH_SIZE] = "";
PANELBRIDGE_API char HMI_INFO_FILE_PATH_2[HMI_INFO_PATH_SIZE] = "";
}

namespace {
// Optional line sink. It is atomic so that a hook installed from one thread is seen by hmi_log
// running on another; null means output goes to stdout only.
std::atomic<void (*)(const char *)> g_log_hook{nullptr};
// Path of the random device for get_random_num. Only the pointer is kept, so the string must
// outlive its use; null selects /dev/urandom.
std::atomic<const char *> g_random_source{nullptr};
// Lets the time-based srand fallback run at most once, even when several threads fall back at the
// same moment.
std::once_flag g_seed_once;
} // namespace

namespace panelbridge {
void set_log_hook(void (*hook)(const char *line)) { g_log_hook.store(hook); }
void set_random_source(const char *path) { g_random_source.store(path); }
} // namespace panelbridge

void hmi_log(const char *file, int line, const char *format, ...) {
    char stamp[32];
    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    strftime(stamp, sizeof stamp, "%m-%d:%H:%M:%S", &local);
    va_list ap;
    va_start(ap, format);
    char *text = nullptr;
    int n = vasprintf(&text, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    const char *base = strrchr(file, '/');
    base = base ? base + 1 : file;
    char *whole = nullptr;
    if (asprintf(&whole, "[%s] %s:%d %s", stamp, base, line, text) >= 0) {
        // One write per line, so that lines of several threads do not interleave.
        size_t len = strlen(whole);
        // A newline is appended only when the text lacks one, so "done\n" and "done" both print as
        // one line.
        bool newline = len > 0 && whole[len - 1] == '\n';
        fprintf(stdout, newline ? "%s" : "%s\n", whole);
        fflush(stdout);
        // The hook receives the same stamped line, including any trailing newline, and must not
        // keep the pointer, because it is freed right after the call.
        if (auto hook = g_log_hook.load())
            hook(whole);
        free(whole);
    }
    free(text);
}

// Masks every JSON "pin" value in a copy of the message so it can be logged; null input gives
// "(null)".
std::string redact_message(const char *text) {
    if (!text)
        return "(null)";
    std::string s = text;
    static const std::string key = "\"pin\"";
    size_t from = 0;
    for (;;) {
        size_t at = s.find(key, from);
        if (at == std::string::npos)
            break;
        size_t p = at + key.size();
        while (p < s.size() && isspace(static_cast<unsigned char>(s[p])))
            ++p;
        // A "pin" that is not followed by a colon is plain text, so the search restarts one
        // character later.
        if (p >= s.size() || s[p] != ':') {
            from = at + 1;
            continue;
        }
        ++p;
        while (p < s.size() && isspace(static_cast<unsigned char>(s[p])))
            ++p;
        size_t end = p;
        // A quoted value is masked with its quotes. A backslash skips the escaped character, so
        // "12\"3" counts as one string, and an unterminated string is masked to the end of the
        // text.
        if (end < s.size() && s[end] == '"') {
            ++end;
            while (end < s.size() && s[end] != '"')
                end += s[end] == '\\' ? 2 : 1;
            end = end < s.size() ? end + 1 : s.size();
        } else {
            // An unquoted value runs up to the next separator; e.g. "pin": 1234} has 1234 replaced
            // and keeps the brace.
            while (end < s.size() && !strchr(",}] \t\r\n", s[end]))
                ++end;
        }
        static const std::string mask = "\"<redacted>\"";
        s.replace(p, end - p, mask);
        // Resuming after the inserted mask keeps it from being scanned again.
        from = p + mask.size();
    }
    return s;
}

extern "C" {

// Returns zeroed memory. A request of 0 bytes becomes 1, so a distinct non-null pointer still
// comes back; on failure the process aborts, so callers never test for null.
PANELBRIDGE_API void *f_malloc(size_t size) {
    void *p = calloc(1, size ? size : 1);
    if (!p) {
        HMI_DEBUG("Failed to malloc %ld bytes", static_cast<long>(size));
        abort();
    }
    return p;
}

PANELBRIDGE_API void *f_realloc(void *pointer, size_t size) {
    // Same zero-size and abort rules as f_malloc, but bytes beyond the old size are not zeroed, as
    // with realloc.
    void *p = realloc(pointer, size ? size : 1);
    if (!p) {
        HMI_DEBUG("Failed to realloc %p to %ld bytes", pointer, static_cast<long>(size));
        abort();
    }
    return p;
}

PANELBRIDGE_API char *f_strdup(const char *text) {
    // Null passes through as null; otherwise the copy includes the terminator and is released with
    // free.
    if (!text)
        return nullptr;
    size_t n = strlen(text) + 1;
    auto *copy = static_cast<char *>(f_malloc(n));
    memcpy(copy, text, n);
    return copy;
}

PANELBRIDGE_API char *f_asprintf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    char *text = nullptr;
    int n = vasprintf(&text, format, ap);
    va_end(ap);
    // Returns null on a format or allocation failure; the caller frees the result.
    return n < 0 ? nullptr : text;
}

PANELBRIDGE_API int64_t currentms(void) {
    struct timespec ts {};
    // The raw monotonic clock ignores wall-clock steps, so differences measure elapsed time; e.g.
    // 12 s and 345678901 ns give 12345 ms.
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

PANELBRIDGE_API uint32_t get_random_num(void) {
    const char *source = g_random_source.load();
    if (!source)
        source = "/dev/urandom";
    // A fresh descriptor is opened on each call, and close-on-exec keeps it out of child
    // processes.
    int fd = open(source, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        uint32_t value = 0;
        ssize_t n = read(fd, &value, sizeof value);
        close(fd);
        // A short read counts as a failure and falls through to the time-based fallback.
        if (n == static_cast<ssize_t>(sizeof value))
            return value;
    } else {
        int err = errno;
        HMI_DEBUG("Create random string fail, Open /dev/urandom fail, error: %d, reason: %s", err, strerror(err));
    }
    HMI_DEBUG("Create random string fail. So use time based randomizer seed");
    // srand runs at most once per process because of g_seed_once.
    std::call_once(g_seed_once, [] { srand(static_cast<unsigned>(time(nullptr))); });
    return static_cast<uint32_t>(random());
}

// Written through a temporary file that is flushed and renamed: a power cut leaves the old file or the
// new one, never an empty one.
PANELBRIDGE_API int store_info(const char *path, int first, int second, const char *word) {
    // A null or empty path is refused before any file is created.
    if (!path || !*path) {
        HMI_DEBUG("store_info : ERROR\r");
        return -1;
    }
    std::string tmp = std::string(path) + ".tmp";
    // O_NOFOLLOW refuses a symbolic link at the temporary name, and O_TRUNC drops anything left by
    // an interrupted earlier run.
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        HMI_DEBUG("store_info : ERROR\r");
        return -1;
    }
    // Writes three lines: the two integers and the word, with a null word written as an empty
    // line.
    char *text = f_asprintf("%d\n%d\n%s\n", first, second, word ? word : "");
    bool ok = text != nullptr;
    size_t len = ok ? strlen(text) : 0, done = 0;
    while (ok && done < len) {
        ssize_t n = write(fd, text + done, len - done);
        // A write interrupted by a signal is retried. Partial writes advance done, and a zero or
        // failing write ends the loop with ok false.
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    free(text);
    ok = ok && fchmod(fd, 0600) == 0 && fsync(fd) == 0;
    // close is called even after an earlier failure, so the descriptor is always released.
    ok = close(fd) == 0 && ok;
    // On any failure the temporary file is removed and the old file stays in place.
    if (!ok || rename(tmp.c_str(), path) != 0) {
        unlink(tmp.c_str());
        HMI_DEBUG("store_info : ERROR\r");
        return -1;
    }
    return 0;
}

PANELBRIDGE_API int read_info(const char *path, int *first, int *second, char *word) {
    FILE *f = path ? fopen(path, "re") : nullptr;
    if (!f) {
        HMI_DEBUG("read_info : ERROR\r");
        return -1;
    }
    // Starts from the caller's values so that fields which do not match keep them. A null word
    // pointer reads into a local buffer that is then dropped.
    int a = first ? *first : 0, b = second ? *second : 0;
    char local[HMI_INFO_PATH_SIZE];
    char *w = word ? word : local;
    // The count is not examined: fields that do not match keep the caller's values.
    int n = fscanf(f, "%d %d %4095s", &a, &b, w);
    (void)n;
    fclose(f);
    if (first)
        *first = a;
    if (second)
        *second = b;
    return 0;
}

// Returns 0 when the path exists, whatever kind of file it is, and -1 when it is missing or null;
// this is the inverse of a boolean test.
PANELBRIDGE_API int persistent_file_exist(const char *path) {
    struct stat st {};
    if (path && stat(path, &st) == 0)
        return 0;
    HMI_DEBUG("%s : file not present.", path ? path : "(null)");
    return -1;
}

PANELBRIDGE_API int persistent_file_delete(const char *path) {
    // remove also deletes an empty directory; the result is 0 on success and -1 otherwise.
    if (path && remove(path) == 0)
        return 0;
    HMI_DEBUG("Unable to remove file : %s", path ? path : "(null)");
    return -1;
}

} // extern "C"
