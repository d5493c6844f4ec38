/* Process lookup over /proc, shared by taskpeek and the boot helper.
 *
 * Every function reads /proc afresh; none keeps state, so any thread may call them at any time.
 * Results: a PID, 0 for success, or -1. */
#ifndef PROC_FIND_H
#define PROC_FIND_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Looks for processes whose name (the kernel's process name, at most 15 characters) equals the
 * part of `name` behind its last '/', compared exactly. Unless `quiet`, prints each match's PID on a
 * line of its own on standard output; with `first_only` it stops at the first match.
 * Returns the PID of the last match printed (the first one with `first_only`), or -1 when there is
 * none, `name` is NULL or /proc cannot be read. Processes that end during the walk are skipped. */
int proc_find_pid(const char *name, int first_only, int quiet);

/* Prints the CPU time (user + system) of `pid` as a duration line. Returns 0, or -1 without printing
 * when its stat file cannot be read or parsed. */
int proc_cpu_time(int pid);

/* Prints the time since `pid` started as a duration line. Returns 0; when the process has no /proc
 * entry (or its stat file cannot be parsed) nothing is printed. */
int proc_elapsed_time(int pid);

/* The fields of a /proc/<pid>/stat line that the tools use (clock ticks). */
struct proc_stat_fields {
    unsigned long utime;      /* field 14 */
    unsigned long stime;      /* field 15 */
    unsigned long long start; /* field 22, ticks after boot */
};

/* Parses a stat line of `len` bytes (no terminating zero needed). The fields are counted after the
 * last ')', so a process name may hold blanks and parentheses. Returns 0 and fills `out`, or -1 when
 * the line is cut short or malformed (then `out` is untouched). */
int proc_stat_parse(const char *line, size_t len, struct proc_stat_fields *out);

/* Writes `seconds` as "D-HH:MM:SS" (the day part only from one whole day) into `buf`. Returns the
 * length written, as snprintf does. */
int proc_format_duration(unsigned seconds, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
