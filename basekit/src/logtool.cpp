// logtool: logs each line of standard input through the common logger, at a chosen level or raw.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "basekit_log.h"

namespace {
volatile sig_atomic_t stop_flag = 0;

void on_sigint(int) { stop_flag = 1; }

int usage(const char *prog) {
    printf("Usage: %s [OPTION...]\n\n%s", prog,
           "Options:\n  -l <log file>  : log file name\n  -L <json file> : log config file\n"
           "  -h             : this help\n");
    return 1;
}
} // namespace

int main(int argc, char **argv) {
    // No SA_RESTART: a SIGINT ends a blocked read, and the loop below then stops.
    struct sigaction sa = {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);

    printf("basekit version: %s\n", basekit_version());

    const char *cfgfile = nullptr;
    const char *logfile = nullptr;
    bool raw = false;
    int counter = 0;
    int opt;
    while ((opt = getopt(argc, argv, "L:l:pvh")) != -1) {
        switch (opt) {
        case 'L':
            cfgfile = optarg;
            break;
        case 'l':
            logfile = optarg;
            break;
        case 'p':
            raw = true;
            counter = 4;
            break;
        case 'v':
            ++counter;
            break;
        default:
            return usage(argv[0]);
        }
    }

    if (cfgfile) {
        logInit(cfgfile, logfile, counter);
    } else {
        LoggitConfig cfg = {};
        cfg.level = counter;
        cfg.rawlevel = 0;
        cfg.color = true;
        cfg.logpath = logfile;
        cfg.compress = LOGGIT_COMPRESS_ZSTD;
        cfg.maxsize = 1000000;
        cfg.maxfiles = 5;
        cfg.flushperiod = 250;
        logInitCfg(&cfg);
    }

    const int level = counter < LOGGIT_D2BG ? counter : LOGGIT_D2BG;
    char *line = nullptr;
    size_t cap = 0;
    while (!stop_flag) {
        ssize_t n = getline(&line, &cap, stdin);
        if (n < 0)
            break;
        // The logger drops a line that its full queue refuses (its callers never wait); an input line
        // is offered again until the writer has made room, so that nothing read is lost.
        if (raw) {
            // A line that starts with a NUL has no text to write; lograw's 0 would not mean a full queue.
            if (line[0] != '\0' && dbg_level >= gLogger->cfg->rawlevel)
                while (lograw("%s", line) == 0 && !stop_flag)
                    usleep(1000);
        } else if (dbg_level >= level) {
            while (_dbglog(level, __FILE__, __LINE__, "%s", line) == 0 && !stop_flag)
                usleep(1000);
        }
    }
    free(line);
    logClose();
    return 0;
}
