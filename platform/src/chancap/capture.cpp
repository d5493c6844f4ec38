#include "chancap.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "cfr_record.h"

namespace {

constexpr size_t read_max = 4096;
constexpr uint64_t file_limit = 8u << 20;  // a capture file is closed once it holds more than this
constexpr int files_kept = 4;              // older capture files left after a rotation
constexpr char stop_marker[20] = "CFR-CAPTURE-STOPPED";
constexpr char prefix[] = "cfr_dump_";

struct capture_file {
    int fd = -1;
    uint64_t written = 0;
    std::string path;
};

// Creates the next capture file. The name carries the local time; a name taken already (two
// rotations within one second) gets a counter, and nothing that exists is ever opened.
bool open_capture_file(const char *dir, capture_file &f, FILE *out) {
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return false;
    time_t now = time(nullptr);
    struct tm tm;
    if (now == static_cast<time_t>(-1) || localtime_r(&now, &tm) == nullptr) {
        fprintf(out, "failed to get current time\n");
        return false;
    }
    char stamp[64];
    strftime(stamp, sizeof stamp, "%Y_%m_%d_%H_%M_%S", &tm);
    const std::string base = std::string(dir) + "/" + prefix + stamp;
    for (int n = 0; n < 10000; ++n) {
        std::string path = n == 0 ? base + ".bin" : base + "_" + std::to_string(n) + ".bin";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        fprintf(out, "create new file: %s\n", path.c_str());
        if (fd < 0) return false;
        f.fd = fd;
        f.written = 0;
        f.path = std::move(path);
        return true;
    }
    return false;
}

// A fresh listing of the directory (a duplicated descriptor would share the position of the last).
DIR *list_dir(int dfd) {
    int fd = openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR *d = fdopendir(fd);
    if (d == nullptr) close(fd);
    return d;
}

// Counts the capture files in `dir`; -1 when it cannot be read.
int count_captures(int dfd) {
    DIR *d = list_dir(dfd);
    if (d == nullptr) return -1;
    int n = 0;
    while (struct dirent *e = readdir(d))
        if (strncmp(e->d_name, prefix, sizeof prefix - 1) == 0) ++n;
    closedir(d);
    return n;
}

// Removes the capture file with the oldest change time (the last listed among equals).
void remove_oldest(int dfd, const char *dir, FILE *out) {
    DIR *d = list_dir(dfd);
    if (d == nullptr) return;
    std::string oldest;
    struct timespec t{};
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, prefix, sizeof prefix - 1) != 0) continue;
        struct stat st;
        if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        bool older = oldest.empty() || st.st_ctim.tv_sec < t.tv_sec ||
                     (st.st_ctim.tv_sec == t.tv_sec && st.st_ctim.tv_nsec <= t.tv_nsec);
        if (older) {
            oldest = e->d_name;
            t = st.st_ctim;
        }
    }
    closedir(d);
    if (oldest.empty()) return;
    fprintf(out, "Remove old file %s/%s\n", dir, oldest.c_str());
    // Relative to the directory and never through a link: only the entry itself goes.
    (void)unlinkat(dfd, oldest.c_str(), 0);
}

void rotate(const char *dir, FILE *out) {
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        fprintf(out, "open cfr folder failed\n");
        return;
    }
    int n = count_captures(dfd);
    if (n < 0) fprintf(out, "open cfr folder failed\n");
    for (int i = 0; i < n - files_kept; ++i) remove_oldest(dfd, dir, out);
    close(dfd);
}

bool write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

int chancap_capture(const char *source, const char *dir, const std::atomic<bool> &stop, FILE *out) {
    int src = open(source, O_RDONLY | O_CLOEXEC);
    if (src < 0) {
        fprintf(out, "open CFR source file handle failed\n");
        return -1;
    }
    capture_file cur;
    if (!open_capture_file(dir, cur, out)) {
        close(src);
        fprintf(out, "open CFR dst file handle failed\n");
        return -1;
    }
    // The relay file wraps; a source that cannot seek (a FIFO) never does, and is not asked again.
    const bool seekable = lseek(src, 0, SEEK_CUR) >= 0;
    int result = 0;
    bool capture_stopped = false;
    uint8_t buf[read_max];
    for (;;) {
        if (stop.load()) break;
        if (cur.written > file_limit || capture_stopped) {
            capture_stopped = false;
            close(cur.fd);
            fprintf(out, "Capture File Ready: %s\n", cur.path.c_str());
            rotate(dir, out);
            if (!open_capture_file(dir, cur, out)) {
                close(src);
                fprintf(out, "open CFR dst file handle failed\n");
                return -1;
            }
        }
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(src, &rd);
        if (select(src + 1, &rd, nullptr, nullptr, nullptr) < 0) {
            result = -1;  // also how SIGINT usually ends the capture
            break;
        }
        ssize_t n = read(src, buf, sizeof buf);
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            result = -1;
            break;
        }
        if (n <= 0) continue;
        const size_t len = static_cast<size_t>(n);
        if (len == sizeof stop_marker && memcmp(buf, stop_marker, sizeof stop_marker) == 0) {
            capture_stopped = true;
            continue;
        }
        off_t pos = seekable ? lseek(src, 0, SEEK_CUR) : -1;
        if (pos >= 0 && static_cast<uint64_t>(pos) + len > file_limit && lseek(src, 0, SEEK_SET) < 0) {
            fprintf(out, "lseek fail\n");
            continue;
        }
        if (!write_all(cur.fd, buf, len)) {
            fprintf(out, "write fail\n");
            continue;
        }
        cur.written += len;
        cfr_record_info r = cfr_record_parse(buf, len);
        fprintf(out, "total length %d, freq %d, phymode %d, payload length %d, offset %d, end magic:%x\n",
                static_cast<int>(len), static_cast<int>(r.freq), static_cast<int>(r.phymode),
                static_cast<int>(r.payload_len), static_cast<int>(cfr_header_len), r.end_magic);
    }
    close(src);
    close(cur.fd);
    if (cur.written == 0) {
        fprintf(out, "Remove NULL file: %s\n", cur.path.c_str());
        unlink(cur.path.c_str());
    }
    return result;
}
