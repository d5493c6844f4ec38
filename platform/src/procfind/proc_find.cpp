// Process lookup and the per-process times of taskpeek, read from /proc.
#include "proc_find.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// Closes a descriptor on every path out.
struct fd_guard {
    // A negative value, left by a failed open, is not closed.
    int fd;
    ~fd_guard() { if (fd >= 0) close(fd); }
};

// The same for the /proc directory stream, which is null after a failed opendir.
struct dir_guard {
    DIR *d;
    ~dir_guard() { if (d) closedir(d); }
};

// True only for a non-empty string of ASCII digits: "123" passes, "" and "12a" do not.
bool all_digits(const char *s) {
    if (*s == '\0') return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

// gone lets the search skip the entry; malformed means the first status line lacked the expected
// shape, and it ends the search.
enum class name_read { ok, gone, malformed };

// Reads the process name from the first line of <pid>/status ("Name:\t<name>"). The name is the rest
// of the line behind the first word, so a name holding blanks is kept whole and never mistaken for
// its first word.
name_read read_status_name(int proc_fd, const char *entry, std::string_view &name, char *buf, size_t size) {
    char path[512];
    // A path that snprintf cuts short is treated as gone, so no truncated name is ever opened.
    if (snprintf(path, sizeof path, "%s/status", entry) >= static_cast<int>(sizeof path)) return name_read::gone;
    fd_guard f{openat(proc_fd, path, O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return name_read::gone;
    ssize_t n;
    // One read into the caller's buffer is enough because only the first line is used; EINTR
    // retries the read.
    do n = read(f.fd, buf, size); while (n < 0 && errno == EINTR);
    if (n <= 0) return name_read::gone;  // the process ended between the listing and the read
    std::string_view line(buf, static_cast<size_t>(n));
    if (size_t nl = line.find('\n'); nl != std::string_view::npos) line = line.substr(0, nl);
    size_t p = 0;
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    size_t word_end = line.find_first_of(" \t", p);
    // A blank line, or a line holding a single word such as "Name:" alone, is malformed.
    if (p == line.size() || word_end == std::string_view::npos) return name_read::malformed;
    size_t q = line.find_first_not_of(" \t", word_end);
    if (q == std::string_view::npos) return name_read::malformed;
    // name points into buf, so it stays valid only until buf is filled for the next entry.
    name = line.substr(q);
    return name_read::ok;
}

// Reads /proc/<pid>/stat, at most 1024 bytes, retrying on EINTR until end of file, then parses it;
// false when the file cannot be opened or the line does not parse.
[[nodiscard]] bool read_stat(int pid, proc_stat_fields *out) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    fd_guard f{open(path, O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) return false;
    char buf[1024];
    size_t len = 0;
    while (len < sizeof buf) {
        ssize_t n = read(f.fd, buf + len, sizeof buf - len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        len += static_cast<size_t>(n);
    }
    return proc_stat_parse(buf, len, out) == 0;
}

void print_duration(unsigned seconds) {
    char buf[64];
    proc_format_duration(seconds, buf, sizeof buf);
    printf("%s\n", buf);
}

}  // namespace

// Compares each process's status name with the last path component of name and prints every
// matching PID unless quiet. Returns the last match, or the first when first_only is set, or -1
// when nothing matches, /proc cannot be opened or a status line is malformed.
extern "C" int proc_find_pid(const char *name, int first_only, int quiet) {
    if (name == nullptr) return -1;
    // "/system/bin/foo" is looked for as "foo".
    if (const char *slash = strrchr(name, '/')) name = slash + 1;
    dir_guard dir{opendir("/proc")};
    if (dir.d == nullptr) return -1;
    // Status files are opened relative to this descriptor with openat, so each path is just
    // "<pid>/status".
    const int proc_fd = dirfd(dir.d);
    const std::string_view wanted(name);
    int result = -1;
    char buf[256];
    while (struct dirent *e = readdir(dir.d)) {
        // Only the numbered directories are processes; the others have no status file.
        if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
        if (!all_digits(e->d_name)) continue;
        std::string_view found;
        switch (read_status_name(proc_fd, e->d_name, found, buf, sizeof buf)) {
        case name_read::gone: continue;
        case name_read::malformed: return -1;
        case name_read::ok: break;
        }
        // The whole name must match, so "foo" does not match "foobar".
        if (found != wanted) continue;
        // The entry name was already checked to be all digits.
        result = static_cast<int>(strtol(e->d_name, nullptr, 10));
        if (!quiet) printf("%s\n", e->d_name);
        if (first_only) break;
    }
    return result;
}

// The process name sits in parentheses and may itself hold blanks or ')', so fields are counted
// from the last ')'. On success it fills utime and stime (fields 14 and 15) and start (field 22)
// and returns 0; a missing or non-numeric field gives -1.
extern "C" int proc_stat_parse(const char *line, size_t len, proc_stat_fields *out) {
    if (line == nullptr || out == nullptr) return -1;
    std::string_view s(line, len);
    size_t close = s.rfind(')');
    if (close == std::string_view::npos) return -1;
    // Fields 3 .. 22 follow the name: state, then numbers.
    size_t p = close + 1;
    // Indexed by field number; entries 0 to 2 stay unused.
    unsigned long long field[23] = {};
    for (int idx = 3; idx <= 22; ++idx) {
        while (p < s.size() && s[p] == ' ') ++p;
        size_t start = p;
        while (p < s.size() && s[p] != ' ' && s[p] != '\n') ++p;
        // An empty token means the line has fewer than 22 fields.
        if (p == start) return -1;
        if (idx == 3) continue;  // the state letter
        std::string_view tok = s.substr(start, p - start);
        bool neg = tok[0] == '-';
        if (neg) tok.remove_prefix(1);
        // Twenty digits is the length of the largest unsigned long long, 18446744073709551615.
        if (tok.empty() || tok.size() > 20) return -1;
        unsigned long long v = 0;
        for (char c : tok) {
            if (c < '0' || c > '9') return -1;
            unsigned d = static_cast<unsigned>(c - '0');
            // The check comes before the multiply. With v = 1844674407370955161 and d = 6,
            // (2^64-1-6)/10 = 1844674407370955160 is below v, so the parse returns -1.
            if (v > (~0ULL - d) / 10) return -1;
            v = v * 10 + d;
        }
        // A negative value is kept in two's complement form, so "-1" becomes ~0ULL.
        field[idx] = neg ? 0 - v : v;
    }
    out->utime = static_cast<unsigned long>(field[14]);
    out->stime = static_cast<unsigned long>(field[15]);
    out->start = field[22];
    return 0;
}

// 90061 seconds prints "1-01:01:01" and 3725 prints "01:02:05". The return value is snprintf's
// count of the characters it would write.
extern "C" int proc_format_duration(unsigned seconds, char *buf, size_t size) {
    unsigned days = seconds / 86400;
    unsigned h = (seconds / 3600) % 24, m = (seconds / 60) % 60, s = seconds % 60;
    if (days > 0) return snprintf(buf, size, "%u-%02u:%02u:%02u", days, h, m, s);
    return snprintf(buf, size, "%02u:%02u:%02u", h, m, s);
}

extern "C" int proc_cpu_time(int pid) {
    proc_stat_fields f;
    if (!read_stat(pid, &f)) return -1;
    // hz is ticks per second. At 100, for example, 250 ticks of user plus system time print as
    // 00:00:02, with the fraction dropped.
    unsigned long hz = static_cast<unsigned long>(sysconf(_SC_CLK_TCK));
    print_duration(static_cast<unsigned>((f.utime + f.stime) / hz));
    return 0;
}

extern "C" int proc_elapsed_time(int pid) {
    proc_stat_fields f;
    if (!read_stat(pid, &f)) return 0;
    // The start time counts clock ticks after boot, on the clock that includes suspend.
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    unsigned long long hz = static_cast<unsigned long long>(sysconf(_SC_CLK_TCK));
    // At hz 100, tv_sec 1000 and tv_nsec 500000000 give 100000 + 50 = 100050 ticks.
    unsigned long long now_ticks = static_cast<unsigned long long>(now.tv_sec) * hz +
                                   static_cast<unsigned long long>(now.tv_nsec) * hz / 1000000000ULL;
    // Clamped to 0 when start is not behind now, so the subtraction cannot wrap.
    unsigned long long ticks = now_ticks > f.start ? now_ticks - f.start : 0;
    print_duration(static_cast<unsigned>(ticks / hz));
    return 0;
}
