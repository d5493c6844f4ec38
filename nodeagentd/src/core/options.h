// The daemon's command line and its process-wide settings. The settings are plain words, written
// only while the command line is read (before any thread starts) and read without locks afterwards.
#ifndef NODEAGENTD_OPTIONS_H
#define NODEAGENTD_OPTIONS_H

#ifdef __cplusplus
extern "C" {
#endif

extern int task_trace;               // -D n
extern int no_exit;                  // -q
extern int ws_timeout_ms;            // -w seconds (2000 ms)
extern int network_timeout;          // -c seconds
extern int proceed_without_query;    // -k
extern int request_broken_dl;        // -b
extern int resume_download_ok;       // -B clears it (1)
extern int do_force_error;           // -e n
extern int force_error;
extern int hurry_ready_update;       // -R
extern int do_show_perf;             // -p
extern int download_write_buffer;    // -u KiB (16384 bytes)
extern int node_cache_size;          // -C n (5000)
extern int log_tree_calls;           // -L
extern int session_interval_override;  // -O seconds
extern int handle_sigint;            // -s
extern int worker_count;             // -m n
extern int start_delay;              // -r seconds
extern int rq_worker_count;          // -M n (1)
// debug (-d), no_time_stamps (-A) and output_file (-E) live with the log (alloc.h, log.h).

// Values used only at start-up.
typedef struct startup_values {
    const char *tree_path;      // -t, "dm_tree"
    const char *tree_list;      // -T, NULL
    const char *default_iface;  // -o
    const char *verify_zip;     // -Z
    const char *log_path;       // -E
} startup_values;

// Reads the command line into the settings. Ends the process for -v (0), -S (4), an options error
// (34) and -I (4). Returns 0 to go on, or 1 when the log output cannot be set up.
int read_command_line(int argc, char **argv, startup_values *values);

// Opens the log output for appending (NULL: standard error). 0, or 1 after a logged failure.
int setup_output(const char *path);
// Closes the log output. 0 for status 0; otherwise 1, or abort with debug set (unless -q).
int handle_exit(int status);

#ifdef __cplusplus
}
#endif

#endif
