// The logger's front: configuration records, start and stop, and the formatting of lines in the
// calling thread. The writer thread and the files live in log_writer.cpp.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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
constexpr size_t kTagSize = 31;     // a coloured tag, cut to 30 characters
constexpr uint16_t kQueueSize = 4096;
constexpr char kMsgName[] = "logg";

struct tag_row {
    const char *tag;
    int colour;
};
// Indexed by level + 2; row 0 is every level outside -1..5.
constexpr tag_row kTags[8] = {{"", 0},       {"FATAL", 31}, {"ERR ", 31}, {"WARN", 33},
                              {"INFO", 32},  {"DBG ", 35},  {"D2BG", 36}, {"D3BG", 36}};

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
        return kTextKeep + std::strlen(ellipsis);
    }
    return static_cast<size_t>(n);
}

void emit(const char *text, size_t len, int level) {
    if (logger_runs()) {
        msg_queue_put(gLogger->queue, basekit::in_rotation ? basekit::kRotationMsgName : kMsgName, text,
                      static_cast<unsigned>(len + 1), 0);
        return;
    }
    fputs(text, stdout);
    if (level <= LOGGIT_INFO)
        fflush(stdout);
}

void free_logger(Loggit *lg) {
    if (!lg)
        return;
    msg_queue_free(lg->queue);
    if (lg->file)
        std::fclose(static_cast<FILE *>(lg->file));
    if (lg->cfg)
        std::free(const_cast<char *>(lg->cfg->logpath));
    std::free(lg->cfg);
    std::free(lg);
}

// Reads the whole configuration file into a NUL-terminated buffer; NULL with the error logged.
basekit::cstr_ptr read_config_file(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        return nullptr;
    }
    long size = static_cast<long>(st.st_size);
    basekit::cstr_ptr buf(static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1)));
    if (!buf) {
        dbglog(LOGGIT_ERR, "Error malloc(%ld)", size + 1);
        close(fd);
        return nullptr;
    }
    long got = 0;
    while (got < size) {
        ssize_t n = read(fd, buf.get() + got, static_cast<size_t>(size - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    close(fd);
    if (got < size) {
        dbglog(LOGGIT_ERR, "Error reading %s %ld bytes, expected %ld", path, got, size);
        return nullptr;
    }
    buf.get()[size] = '\0';
    return buf;
}
} // namespace

extern "C" {

int _dbglog(int level, const char *file, int line, const char *fmt, ...) {
    int64_t now;
    char stamp[32];
    time_us_format(*utc_time_us(&now), stamp, sizeof stamp);

    char text[kTextSize];
    va_list ap;
    va_start(ap, fmt);
    size_t len = format_text(text, sizeof text, "...", fmt, ap);
    va_end(ap);
    if (len > 0 && text[len - 1] == '\n' && len <= kTextKeep - 1)
        text[--len] = '\0';

    const int64_t r = int64_t{level} + 2;
    const auto row = static_cast<size_t>(r >= 0 && r <= 7 ? r : 0);
    const char *tag = kTags[row].tag;
    char coloured[kTagSize];
    if (gLogger->cfg->color) {
        snprintf(coloured, sizeof coloured, "\x1b[1;%dm%s\x1b[1;0m", kTags[row].colour, tag);
        tag = coloured;
    }

    const char *base = file ? std::strrchr(file, '/') : nullptr;
    base = base ? base + 1 : (file ? file : "");
    char out[kLineSize];
    int n = snprintf(out, sizeof out, "[%s] %s %s:%d %s\n", stamp, tag, base, line, text);
    if (n < 0)
        return 0;
    size_t outlen = static_cast<size_t>(n) < sizeof out ? static_cast<size_t>(n) : sizeof out - 1;
    emit(out, outlen, level);
    return static_cast<int>(outlen);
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
    emit(text, len, LOGGIT_DBG);
    return static_cast<int>(len);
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
        if (!text) {
            dbglog(LOGGIT_ERR, "Error reading %s", cfgfile);
        } else if (basekit::loggit_parse_config(text.get(), &parsed, &owned) == 0) {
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
        usleep(static_cast<useconds_t>(gLogger->cfg->flushperiod) * 1000u);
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
