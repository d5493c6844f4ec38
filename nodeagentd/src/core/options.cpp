/*
 * Reads the daemon's command line into process-wide settings and start-up values, then opens the
 * log output. read_command_line first restores every default through reset_settings, parses the
 * options with getopt, sets up the log file named by -E and logs the start banner. Only after that
 * does it end the process on an options error, so the error follows the banner in the chosen log.
 * Most numeric arguments pass through number and clamp_int, which saturate instead of wrapping; -w
 * and -u check their own bounds before scaling. handle_exit closes that log output at the end.
 */
#include "core/options.h"

#include <errno.h>
#include <getopt.h>
#include <libgen.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "core/alloc.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/util.h"

extern "C" {
int task_trace;
int no_exit;
int ws_timeout_ms = 2000;
int network_timeout;
int proceed_without_query;
int request_broken_dl;
int resume_download_ok = 1;
int do_force_error;
int force_error;
int hurry_ready_update;
int do_show_perf;
int download_write_buffer = 16384;
int node_cache_size = 5000;
int log_tree_calls;
int session_interval_override;
int handle_sigint;
int worker_count;
int start_delay;
int rq_worker_count = 1;
}

namespace {

// Letters followed by a colon take an argument, which getopt hands over in optarg; the others are
// plain flags.
const char option_string[] = "dD:vt:T:w:c:kbBe:m:M:r:RS:Ispu:LAZ:O:o:E:qC:U:";

// Signed decimal, trailing characters ignored, text that is no number reads as 0.
long long number(const char *text) {
    errno = 0;
    long long v = strtoll(text, nullptr, 10);
    return v;
}

// Saturates to the int range: 5000000000 becomes INT_MAX and -5000000000 becomes INT_MIN.
int clamp_int(long long v) {
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

// Puts every setting, debug and no_time_stamps included, back to its default, so each
// read_command_line call starts from the same state whatever an earlier call set; tree_path
// defaults to dm_tree and the other start-up values to NULL.
void reset_settings(startup_values *values) {
    debug = 0;
    task_trace = 0;
    no_time_stamps = 0;
    no_exit = 0;
    ws_timeout_ms = 2000;
    network_timeout = 0;
    proceed_without_query = 0;
    request_broken_dl = 0;
    resume_download_ok = 1;
    do_force_error = 0;
    force_error = 0;
    hurry_ready_update = 0;
    do_show_perf = 0;
    download_write_buffer = 16384;
    node_cache_size = 5000;
    log_tree_calls = 0;
    session_interval_override = 0;
    handle_sigint = 0;
    worker_count = 0;
    start_delay = 0;
    rq_worker_count = 1;
    *values = startup_values{"dm_tree", nullptr, nullptr, nullptr, nullptr};
}

// A log file that does not exist yet in a directory that does: nothing to create, nothing to report.
bool directory_resolves(const char *path) {
    // dirname may change its argument, so it works on a copy; realpath succeeds only when that
    // directory exists, and its result is freed as soon as it has been tested.
    char *copy = f_strdup(path);
    char *dir = realpath(dirname(copy), nullptr);
    free(copy);
    const bool found = dir != nullptr;
    free(dir);
    return found;
}

}  // namespace

extern "C" {

int setup_output(const char *path) {
    if (!path)
        return 0;
    // realpath resolves only an existing file, so this branch covers a log file that is already
    // there; mkdirp then makes sure every directory above it exists.
    char *full = realpath(path, nullptr);
    if (full) {
        char *dir = dirname(full);
        if (mkdirp(dir, 0755) != 0) {
            int err = errno;
            NA_LOG(LOG_ERROR, nullptr, "Failed to create target directories to %s - %s (%d)", path, strerror(err),
                   err);
            free(full);
            return 1;
        }
        free(full);
    } else if (!directory_resolves(path)) {
        NA_LOG(LOG_ERROR, nullptr, "Failed to translate %s to full path, will not create intermediary directories",
               path);
    }
    // Opens for appending, so earlier log content is kept; the e flag sets close-on-exec in glibc.
    FILE *f = fopen(path, "ae");
    if (!f) {
        int err = errno;
        NA_LOG(LOG_ERROR, nullptr, "Failed to open output file %s - %s (%d)", path, strerror(err), err);
        return 1;
    }
    // Only a file that opened replaces output_file; on failure the previous output stays in place.
    output_file = f;
    return 0;
}

int handle_exit(int status) {
    close_log_output();
    if (status == 0)
        return 0;
    // A failing status aborts only when -d is given and -q is absent, so a debug run stops with
    // SIGABRT at the failure; otherwise the caller gets 1.
    if (debug && !no_exit)
        abort();
    return 1;
}

int read_command_line(int argc, char **argv, startup_values *values) {
    reset_settings(values);
    tzset();
    bool options_error = false;
    bool simulator_requested = false;
    bool bad_option = false;
    optind = 0;  // full re-initialisation of getopt
    int c;
    // The loop stops at the first unknown option or missing argument, which getopt reports as '?';
    // range errors in -w, -m, -u and -U only set options_error, and parsing goes on.
    while (!bad_option && (c = getopt(argc, argv, option_string)) != -1) {
        // Flags have no optarg and read as 0; text that is no number also reads as 0, so -w abc
        // gives the 1000 ms reply wait.
        long long v = optarg ? number(optarg) : 0;
        switch (c) {
        case 'd': ++debug; break;
        case 'D': task_trace = clamp_int(v); break;
        case 'v': {
            char *banner = full_nodeagent_version();
            printf("I am NodeAgent %s\n", banner);
            free(banner);
            fflush(stdout);
            exit(0);
        }
        case 't': values->tree_path = optarg; break;
        case 'T': values->tree_list = optarg; break;
        // Seconds become milliseconds: -w 3 gives 3000 and -w 0 gives 1000. Anything above INT_MAX
        // / 1000 (2147483) is refused so the product still fits an int.
        case 'w':
            // Negative reply waits mean nothing to the messaging layer: refused.
            if (v < 0 || v > INT_MAX / 1000)
                options_error = true;
            else
                ws_timeout_ms = v == 0 ? 1000 : static_cast<int>(v * 1000);
            break;
        // A negative network timeout reads as 0, which gives get_network_timeout a floor of 0.
        case 'c': network_timeout = v < 0 ? 0 : clamp_int(v); break;
        case 'k': proceed_without_query = 1; break;
        case 'b': request_broken_dl = 1; break;
        case 'B': resume_download_ok = 0; break;
        case 'e':
            do_force_error = 1;
            force_error = clamp_int(v);
            break;
        case 'm':
            if (v < 0)
                options_error = true;
            else
                worker_count = clamp_int(v);
            break;
        // A -M value below 1 is corrected to one worker and logged, not refused; this line is
        // written before setup_output has opened the -E file.
        case 'M':
            if (v < 1) {
                NA_LOG(LOG_ERROR, nullptr, "Invalid thread count %d, resetting to 1", clamp_int(v));
                rq_worker_count = 1;
            } else {
                rq_worker_count = clamp_int(v);
            }
            break;
        case 'r': start_delay = clamp_int(v); break;
        case 'R': hurry_ready_update = 1; break;
        case 'S': rats(4, "UA simulator not supported because use of sqlite library is not enabled in config.cmk\n");
        case 'I': simulator_requested = true; break;
        case 's': handle_sigint = 1; break;
        case 'p': do_show_perf = 1; break;
        // KiB become bytes: -u 64 gives 65536. The bound INT_MAX / 1024 (2097151) keeps the
        // product within an int.
        case 'u':
            // Zero, negative and sizes beyond an int are no write buffer.
            if (v <= 0 || v > INT_MAX / 1024)
                options_error = true;
            else
                download_write_buffer = static_cast<int>(v * 1024);
            break;
        case 'L': log_tree_calls = 1; break;
        case 'A': no_time_stamps = 1; break;
        case 'Z': values->verify_zip = optarg; break;
        case 'O': session_interval_override = clamp_int(v); break;
        case 'o': values->default_iface = optarg; break;
        case 'E': values->log_path = optarg; break;
        case 'q': no_exit = 1; break;
        case 'C': node_cache_size = clamp_int(v); break;
        // -U is only checked for a negative value; its number is not stored here.
        case 'U':
            if (v < 0)
                options_error = true;
            break;
        default: bad_option = true; break;
        }
    }
    // The log file is set up only after every option has been read, so -E takes effect wherever it
    // appears on the line.
    if (setup_output(values->log_path) != 0)
        return 1;
    char *banner = full_nodeagent_version();
    NA_LOG(LOG_INFO, nullptr, "Starting agent %s", banner);
    free(banner);
    // Options errors end the process only once the log output and the banner are in place, so the
    // message reaches the -E file.
    if (bad_option || options_error)
        rats(34, "options error\n");
    if (simulator_requested)
        rats(4, "UA simulator not supported because  use of sqlite lib is not set in config.cmk\n");
    return 0;
}

}  // extern "C"
