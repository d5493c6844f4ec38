// The logger's writer thread: writes queued lines to the log file, flushes it periodically, rotates it
// by size, prunes old numbered files and compresses the rotated ones.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

void rotate(Loggit *lg) {
    in_rotation = true;
    const char *logpath = lg->cfg->logpath;
    const int32_t n = lg->rotation;
    lg->written = 0;
    std::fclose(lg->file);
    lg->file = nullptr;
    cstr_ptr numbered(asprintf_s("%s.%d", logpath, n));
    if (numbered && rename(logpath, numbered.get()) != 0)
        dbglog(LOGGIT_ERR, "Error renaming %s", logpath);
    prune(lg, n);
    lg->rotation = n + 1;
    if (numbered)
        compress_as_configured(lg, numbered.get());
    loggit_open_file(lg);
    in_rotation = false;
}

void flush_now(Loggit *lg) {
    std::fflush(lg->file ? lg->file : stdout);
    lg->unflushed = false;
    mono_time_us(&lg->last_flush_us);
}

} // namespace

void loggit_open_file(Loggit *lg) noexcept {
    const char *logpath = lg->cfg->logpath;
    if (!logpath)
        return;
    struct stat st;
    if (stat(logpath, &st) == 0) {
        cstr_ptr prev(asprintf_s("%s.prev", logpath));
        if (prev && rename(logpath, prev.get()) == 0)
            compress_as_configured(lg, prev.get());
    }
    FILE *f = std::fopen(logpath, "wbe");
    if (!f) {
        int err = errno;
        dbglog(LOGGIT_ERR, "Error opening %s err(%d)=%s", logpath, err, strerror(err));
    }
    lg->file = f;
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
        FILE *f = lg->file;
        if (!f) {
            fwrite(text, 1, textlen, stdout);
            lg->unflushed = true;
            msg_queue_pop(lg->queue);
            continue;
        }
        if (fwrite(text, 1, textlen, f) == textlen) {
            lg->unflushed = true;
            int64_t now;
            mono_time_us(&now);
            if (static_cast<int32_t>(now - lg->last_flush_us) >= period_us)
                flush_now(lg);
            lg->written += static_cast<uint32_t>(textlen);
            if (lg->written >= lg->cfg->maxsize && !(name && std::strcmp(name, kRotationMsgName) == 0))
                rotate(lg);
        }
        msg_queue_pop(lg->queue);
    }
    return nullptr;
}

} // namespace basekit
