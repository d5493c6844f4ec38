// The logger's front: configuration records, start and stop, and the formatting of lines in the
// calling thread. The writer thread and the files live in log_writer.cpp.
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "basekit_log.h"
#include "basekit_queue.h"
#include "basekit_util.h"
#include "build_version.h"
#include "internal.h"

extern "C" {
int32_t dbg_level = 0;
LoggitConfig defaultCfg = {
    .level = 0,
    .rawlevel = 4,
    .color = true,
    .logpath = nullptr,
    .compress = LOGGIT_COMPRESS_ZSTD,
    .maxsize = 1000000,
    .maxfiles = 5,
    .flushperiod = 1000,
};
Loggit defaultLogger = {
    .queue = nullptr,
    .thread = {},
    .running = 0,
    .cfg = &defaultCfg,
    .file = nullptr,
    .written = 0,
    .rotation = 0,
    .unflushed = false,
    .last_flush_us = 0,
};
Loggit *gLogger = &defaultLogger;
}

namespace {
constexpr size_t kTextSize = 1023;  // formatted text of one line
constexpr size_t kTextKeep = 1019;  // characters kept of a longer text, before "..."
constexpr size_t kLineSize = 1279;  // a whole line with its NUL
constexpr uint16_t kQueueSize = 4096;
// The largest configuration file read; a few hundred bytes are usual.
constexpr size_t kMaxConfigBytes = 1024 * 1024;
constexpr char kMsgName[] = "logg";

struct tag_row {
    const char *tag;
    const char *coloured; // "\x1b[1;%dm%s\x1b[1;0m" with the row's colour, built in
};
// Indexed by level + 2; row 0 is every level outside -1..5.
constexpr tag_row kTags[8] = {
    {"", "\x1b[1;0m\x1b[1;0m"},
    {"FATAL", "\x1b[1;31mFATAL\x1b[1;0m"},
    {"ERR ", "\x1b[1;31mERR \x1b[1;0m"},
    {"WARN", "\x1b[1;33mWARN\x1b[1;0m"},
    {"INFO", "\x1b[1;32mINFO\x1b[1;0m"},
    {"DBG ", "\x1b[1;35mDBG \x1b[1;0m"},
    {"D2BG", "\x1b[1;36mD2BG\x1b[1;0m"},
    {"D3BG", "\x1b[1;36mD3BG\x1b[1;0m"},
};

// The line's time stamp. The text up to the seconds changes once a second: each thread keeps its
// last one, which spares the calendar conversion for most lines.
void format_stamp(int64_t now_us, char *stamp, size_t size) {
    thread_local int64_t cached_sec = -1;
    thread_local char cached[16];
    const int64_t sec = now_us / 1000000;
    if (sec != cached_sec || now_us < 0) {
        if (time_us_format(now_us, stamp, size) != 18) {
            stamp[0] = '\0';
            return;
        }
        std::memcpy(cached, stamp, 14);
        cached_sec = sec;
        return;
    }
    const int ms = static_cast<int>((now_us % 1000000) / 1000);
    std::memcpy(stamp, cached, 14);
    stamp[14] = '.';
    stamp[15] = static_cast<char>('0' + ms / 100);
    stamp[16] = static_cast<char>('0' + ms / 10 % 10);
    stamp[17] = static_cast<char>('0' + ms % 10);
    stamp[18] = '\0';
}

// Appends text to a line of at most cap - 1 characters, cutting what does not fit.
struct line_buf {
    char *buf;
    size_t cap;
    size_t len = 0;
    void add(const char *s, size_t n) {
        if (n > cap - 1 - len)
            n = cap - 1 - len;
        std::memcpy(buf + len, s, n);
        len += n;
    }
    void add(const char *s) { add(s, std::strlen(s)); }
    void add_int(int v) {
        char digits[16];
        int n = snprintf(digits, sizeof digits, "%d", v);
        add(digits, static_cast<size_t>(n));
    }
};

bool logger_runs() { return gLogger->queue != nullptr; }

// Formats fmt into text (kTextSize bytes); a text longer than 1018 characters keeps its first 1019
// followed by ellipsis. Returns the length.
size_t format_text(char *text, size_t textsize, const char *ellipsis, const char *fmt, va_list ap) {
    int n = vsnprintf(text, textsize, fmt, ap);
    if (n < 0) {
        text[0] = '\0';
        return 0;
    }
    if (static_cast<size_t>(n) > kTextKeep - 1) {
        std::memcpy(text + kTextKeep, ellipsis, std::strlen(ellipsis) + 1);
        return std::strlen(text); // a "%c" of 0 ends the text early
    }
    return std::strlen(text);
}

// Queues or prints one text; false when the full queue refused it.
bool emit(const char *text, size_t len, int level) {
    if (logger_runs())
        return msg_queue_put(gLogger->queue, basekit::in_rotation ? basekit::kRotationMsgName : kMsgName, text,
                             static_cast<unsigned>(len + 1), 0) == 1;
    fputs(text, stdout);
    if (level <= LOGGIT_INFO)
        fflush(stdout);
    return true;
}

void free_logger(Loggit *lg) {
    if (!lg)
        return;
    msg_queue_free(lg->queue);
    basekit::loggit_close_file(lg);
    if (lg->cfg)
        std::free(const_cast<char *>(lg->cfg->logpath));
    std::free(lg->cfg);
    std::free(lg);
}

// Reads the whole configuration file into a NUL-terminated buffer; NULL with the reason logged.
basekit::cstr_ptr read_config_file(const char *path) {
    char *text = nullptr;
    const int rc = read_regular_file(path, kMaxConfigBytes, &text, nullptr);
    if (rc != READ_FILE_OK)
        dbglog(LOGGIT_ERR, "Error reading %s: %s", path, read_regular_file_error(rc));
    return basekit::cstr_ptr(text);
}
} // namespace

extern "C" {

int _dbglog(int level, const char *file, int line, const char *fmt, ...) {
    int64_t now;
    char stamp[32];
    format_stamp(*utc_time_us(&now), stamp, sizeof stamp);

    char text[kTextSize];
    va_list ap;
    va_start(ap, fmt);
    size_t len = format_text(text, sizeof text, "...", fmt, ap);
    va_end(ap);
    if (len > 0 && len <= kTextKeep - 1 && text[len - 1] == '\n')
        text[--len] = '\0';

    const int64_t r = int64_t{level} + 2;
    const tag_row &row = kTags[r >= 0 && r <= 7 ? r : 0];
    const char *base = file ? std::strrchr(file, '/') : nullptr;
    base = base ? base + 1 : (file ? file : "");

    // "[%s] %s %s:%d %s\n", cut to the line's size.
    char out[kLineSize];
    line_buf b{out, sizeof out};
    b.add("[", 1);
    b.add(stamp);
    b.add("] ", 2);
    b.add(gLogger->cfg->color ? row.coloured : row.tag);
    b.add(" ", 1);
    b.add(base);
    b.add(":", 1);
    b.add_int(line);
    b.add(" ", 1);
    b.add(text, len);
    b.add("\n", 1);
    out[b.len] = '\0';
    return emit(out, b.len, level) ? static_cast<int>(b.len) : 0;
}

int lograw(const char *fmt, ...) {
    if (dbg_level < gLogger->cfg->rawlevel)
        return 0;
    // One byte more than a log line's text: the cut form is 1019 characters and "...\n".
    char text[kTextSize + 1];
    va_list ap;
    va_start(ap, fmt);
    size_t len = format_text(text, sizeof text, "...\n", fmt, ap);
    va_end(ap);
    if (len == 0)
        return 0;
    return emit(text, len, LOGGIT_DBG) ? static_cast<int>(len) : 0;
}

void logInitCfg(const LoggitConfig *cfg) {
    // Copied before a running logger is closed: cfg may be that logger's own record.
    const LoggitConfig req = cfg ? *cfg : defaultCfg;
    char *path = req.logpath ? strdup(req.logpath) : nullptr;
    if (logger_runs())
        logClose();
    dbg_level = req.level;

    auto *lg = static_cast<Loggit *>(std::calloc(1, sizeof(Loggit)));
    auto *copy = static_cast<LoggitConfig *>(std::malloc(sizeof(LoggitConfig)));
    if (!lg || !copy || (req.logpath && !path)) {
        // Logging stays on standard output.
        dbglog(LOGGIT_ERR, "Error malloc");
        std::free(path);
        std::free(copy);
        std::free(lg);
        return;
    }
    *copy = req;
    copy->logpath = path;
    lg->cfg = copy;
    mono_time_us(&lg->last_flush_us);

    basekit::loggit_open_file(lg);
    lg->queue = msg_queue_new(kQueueSize, 0);
    if (!lg->queue) {
        dbglog(LOGGIT_ERR, "Error malloc");
        free_logger(lg);
        return;
    }
    __atomic_store_n(&lg->running, 1, __ATOMIC_SEQ_CST);
    if (pthread_create(&lg->thread, nullptr, basekit::loggit_writer, lg) != 0) {
        dbglog(LOGGIT_ERR, "Error starting the log writer");
        free_logger(lg);
        return;
    }
    gLogger = lg;
}

void logInit(const char *cfgfile, const char *logfile, int leveldelta) {
    LoggitConfig cfg = defaultCfg;
    basekit::cstr_ptr owned_path;
    if (cfgfile) {
        basekit::cstr_ptr text = read_config_file(cfgfile);
        LoggitConfig parsed = defaultCfg;
        bool owned = false;
        if (text && basekit::loggit_parse_config(text.get(), &parsed, &owned) == 0) {
            cfg = parsed;
            if (owned)
                owned_path.reset(const_cast<char *>(parsed.logpath));
        }
        // Otherwise the file is ignored, as if none had been given.
    }
    if (logfile)
        cfg.logpath = logfile;
    cfg.level += leveldelta;
    logInitCfg(&cfg);
}

void logFlush(void) {
    if (logger_runs() && gLogger->cfg->flushperiod > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(gLogger->cfg->flushperiod));
}

const char *logReportConfig(void) {
    static char report[1023];
    const LoggitConfig *c = gLogger->cfg;
    snprintf(report, sizeof report,
             "loggit level=%d, rawlvl=%d, color=%d, logpath=%s, maxsize=%zd, maxfiles=%d compress=%d\n", c->level,
             c->rawlevel, c->color ? 1 : 0, c->logpath ? c->logpath : "(null)", static_cast<ssize_t>(c->maxsize),
             c->maxfiles, c->compress);
    return report;
}

void logClose(void) {
    Loggit *lg = gLogger;
    if (!lg->queue)
        return;
    if (dbg_level > 1)
        _dbglog(LOGGIT_INFO, __FILE__, __LINE__, "========Closing log========");
    __atomic_store_n(&lg->running, 0, __ATOMIC_SEQ_CST);
    // Wake the writer so that it drains the queue now instead of after its idle wait; an empty text
    // is dropped by the writer.
    msg_queue_put(lg->queue, kMsgName, "", 1, 0);
    pthread_join(lg->thread, nullptr);
    gLogger = &defaultLogger;
    free_logger(lg);
}

char *f_basename(const char *path) {
    if (!path)
        return nullptr;
    size_t len = std::strlen(path);
    if (len == 0)
        return strdup(".");
    while (len > 1 && path[len - 1] == '/')
        --len;
    if (len == 1 && path[0] == '/')
        return strdup("/");
    size_t start = len;
    while (start > 0 && path[start - 1] != '/')
        --start;
    return strndup(path + start, len - start);
}

const char *basekit_version(void) { return BUILD_VERSION_TEXT; }

} // extern "C"
