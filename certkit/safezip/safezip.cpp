// Zip extraction that never writes outside its destination, and tree removal that never follows links.
#include "safezip.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace {

struct zip_closer {
    void operator()(zip_t *z) const noexcept {
        if (z)
            zip_discard(z);
    }
};
using zip_ptr = std::unique_ptr<zip_t, zip_closer>;

struct zfile_closer {
    void operator()(zip_file_t *f) const noexcept {
        if (f)
            zip_fclose(f);
    }
};
using zfile_ptr = std::unique_ptr<zip_file_t, zfile_closer>;

struct fd_guard {
    int fd = -1;
    explicit fd_guard(int f) : fd(f) {}
    ~fd_guard() {
        if (fd >= 0)
            close(fd);
    }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
};

struct Reason {
    char *buf;
    size_t size;
    void operator()(const char *fmt, ...) const __attribute__((format(printf, 2, 3))) {
        if (!buf || size == 0)
            return;
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(buf, size, fmt, ap);
        va_end(ap);
    }
};

// Splits an archive entry name into components; false when it could leave the destination
// (absolute, "..", empty name).
bool split_entry(const std::string &name, std::vector<std::string> &parts) {
    parts.clear();
    if (name.empty() || name[0] == '/')
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        std::string c = name.substr(start, end - start);
        if (c == "..")
            return false;
        if (!c.empty() && c != ".")
            parts.push_back(c);
        start = end + 1;
    }
    return !parts.empty();
}

// Opens (making when missing) the directory made of the first n parts below dirfd, never following a
// symbolic link. Returns a descriptor or -1.
int open_dirs_beneath(int dirfd, const std::vector<std::string> &parts, size_t n, mode_t mode) {
    int cur = dup(dirfd);
    for (size_t i = 0; i < n && cur >= 0; ++i) {
        if (mkdirat(cur, parts[i].c_str(), mode) != 0 && errno != EEXIST) {
            close(cur);
            return -1;
        }
        int next = openat(cur, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int e = errno;
        close(cur);
        errno = e;
        cur = next;
    }
    return cur;
}

bool entry_is_link(zip_t *za, zip_uint64_t i) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, i, 0, &opsys, &attr) != 0)
        return false;
    return opsys == ZIP_OPSYS_UNIX && ((attr >> 16) & S_IFMT) == S_IFLNK;
}

// A path below the destination that is, or passes through, a symbolic link fails with one of these.
bool through_link(int err) { return err == ELOOP || err == ENOTDIR; }

// One directory of the walk below: its name in its parent and its identity, to check that ".." leads
// back to the directory the walk came from.
struct level {
    std::string name;
    dev_t dev;
    ino_t ino;
};

// Deletes the files of the open directory fd and finds a subdirectory: true with its name in sub, false
// when none is left (errno set when the directory could not be read).
bool clear_files(int fd, std::string &sub) {
    int copy = dup(fd);
    DIR *d = copy >= 0 ? fdopendir(copy) : nullptr;
    if (!d) {
        if (copy >= 0)
            close(copy);
        return false;
    }
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        struct stat st;
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            sub = e->d_name;
            found = true;
            break;
        }
        unlinkat(fd, e->d_name, 0);
    }
    closedir(d);
    return found;
}

// Walks down with one descriptor and back up through "..", so that a tree of any depth is removed
// with two descriptors at most (a recursion held one per level, and a deep package then could not be
// removed under the usual limit of open files). A directory that cannot be removed ends the walk.
int remove_tree_at(int dirfd, const char *name) {
    int cur = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (cur < 0)
        return -1;
    std::vector<level> path;
    struct stat st;
    if (fstat(cur, &st) != 0) {
        close(cur);
        return -1;
    }
    path.push_back({name, st.st_dev, st.st_ino});
    std::string sub;
    while (true) {
        if (clear_files(cur, sub)) {
            int next = openat(cur, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0 || fstat(next, &st) != 0) {
                int e = errno;
                if (next >= 0)
                    close(next);
                close(cur);
                errno = e;
                return -1;
            }
            close(cur);
            cur = next;
            path.push_back({sub, st.st_dev, st.st_ino});
            continue;
        }
        if (path.size() == 1) {
            close(cur);
            return unlinkat(dirfd, name, AT_REMOVEDIR);
        }
        int parent = openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int e = errno;
        close(cur);
        const level &up = path[path.size() - 2];
        if (parent < 0 || fstat(parent, &st) != 0 || st.st_dev != up.dev || st.st_ino != up.ino) {
            // The directory was moved while the walk was below it: stop rather than remove elsewhere.
            if (parent >= 0)
                close(parent);
            errno = parent < 0 ? e : EXDEV;
            return -1;
        }
        if (unlinkat(parent, path.back().name.c_str(), AT_REMOVEDIR) != 0) {
            e = errno;
            close(parent);
            errno = e;
            return -1;
        }
        path.pop_back();
        cur = parent;
    }
}

// Reads a positive decimal setting from the environment.
void setting(const char *key, unsigned long long &value) {
    const char *text = getenv(key);
    if (!text || !*text)
        return;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    if (!errno && *end == '\0' && v > 0 && text[0] != '-')
        value = v;
}

// Checks every entry before anything is written: against the limits (the sizes and names of the central
// directory are what the extraction goes by; no entry is written past its stated size), and that no two
// entries resolve to one output path ("a.bin" twice, "a.bin" and "./a.bin", "d/a.bin" and "d//a.bin",
// a file "d" and a directory "d/"), of which only the later would be left on disk. A directory named twice
// loses nothing and passes. Names that could leave the destination are left to the extraction.
bool entries_acceptable(zip_t *za, const char *archive, const safezip_limits &lim, const Reason &reason) {
    struct stat ast;
    unsigned long long archive_bytes = stat(archive, &ast) == 0 && ast.st_size > 0 ? static_cast<unsigned long long>(ast.st_size) : 1;
    unsigned long long total = 0;
    std::vector<std::string> parts;
    // Output path (the components joined by "/") -> the entry's name as the archive gives it.
    std::map<std::string, std::string> outputs;
    zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
            continue;  // the extraction reports it
        const std::string name = st.name;
        if (split_entry(name, parts)) {
            if (parts.size() > lim.max_depth) {
                reason("%.64s...: entry of %zu path components, at most %u", st.name, parts.size(), lim.max_depth);
                return false;
            }
            std::string path;
            for (const auto &p : parts)
                path += (path.empty() ? "" : "/") + p;
            auto [at, added] = outputs.try_emplace(path, name);
            if (!added && !(at->second.back() == '/' && name.back() == '/')) {
                reason("%.200s and %.200s: two entries for one path", at->second.c_str(), st.name);
                return false;
            }
        }
        if (!(st.valid & ZIP_STAT_SIZE)) {
            reason("%s: entry without a size", st.name);
            return false;
        }
        total += st.size;
        if (st.size > lim.max_bytes || total > lim.max_bytes) {
            reason("package extracts to more than %llu bytes", lim.max_bytes);
            return false;
        }
    }
    if (total / archive_bytes > lim.max_ratio) {
        reason("package expands %llu times its size, at most %llu", total / archive_bytes, lim.max_ratio);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

safezip_limits safezip_default_limits(void) {
    safezip_limits lim{1ull << 30, 1100, 64};
    unsigned long long depth = lim.max_depth;
    setting("SAFEZIP_MAX_BYTES", lim.max_bytes);
    setting("SAFEZIP_MAX_RATIO", lim.max_ratio);
    setting("SAFEZIP_MAX_DEPTH", depth);
    lim.max_depth = static_cast<unsigned>(std::min<unsigned long long>(depth, 4096));
    return lim;
}

int safezip_extract(const char *archive, const char *dest, mode_t dir_mode, mode_t file_mode, char *why,
                    size_t why_size, int *refused) {
    return safezip_extract_within(archive, dest, dir_mode, file_mode, nullptr, why, why_size, refused);
}

int safezip_extract_within(const char *archive, const char *dest, mode_t dir_mode, mode_t file_mode,
                           const safezip_limits *limits, char *why, size_t why_size, int *refused) {
    Reason reason{why, why_size};
    const safezip_limits lim = limits ? *limits : safezip_default_limits();
    int refused_dummy = 0;
    int &ref = refused ? *refused : refused_dummy;
    ref = 0;
    reason("%s", "");
    if (!archive || !dest) {
        reason("no archive or destination");
        return -1;
    }
    int err = 0;
    zip_ptr za(zip_open(archive, ZIP_RDONLY, &err));
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        reason("failed to open file as ZIP %s : %s", archive, zip_error_strerror(&ze));
        zip_error_fini(&ze);
        return -1;
    }
    if (!entries_acceptable(za.get(), archive, lim, reason)) {
        ref = 1;
        return -1;
    }
    fd_guard root(open(dest, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) {
        reason("failed to open directory %s: %s", dest, strerror(errno));
        return -1;
    }
    zip_int64_t count = zip_get_num_entries(za.get(), 0);
    std::vector<char> buf(16384);
    std::vector<std::string> parts;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
            reason("failed reading stat at index %d: %s", static_cast<int>(i), zip_strerror(za.get()));
            return -1;
        }
        std::string name = st.name;
        bool is_dir = !name.empty() && name.back() == '/';
        if (!split_entry(name, parts) || entry_is_link(za.get(), static_cast<zip_uint64_t>(i))) {
            reason("%s: entry leaves the destination", name.c_str());
            ref = 1;
            return -1;
        }
        if (is_dir) {
            int fd = open_dirs_beneath(root.fd, parts, parts.size(), dir_mode);
            if (fd < 0) {
                ref = through_link(errno);
                reason("failed to make directory %s", name.c_str());
                return -1;
            }
            close(fd);
            continue;
        }
        zfile_ptr zf(zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0));
        if (!zf) {
            reason("failed to open/find %s: %s", name.c_str(), zip_strerror(za.get()));
            return -1;
        }
        fd_guard parent(open_dirs_beneath(root.fd, parts, parts.size() - 1, dir_mode));
        if (parent.fd < 0) {
            ref = through_link(errno);
            reason("failed to prepare directory for %s", name.c_str());
            return -1;
        }
        fd_guard out(openat(parent.fd, parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                            file_mode));
        if (out.fd < 0) {
            int e = errno;
            ref = through_link(e);
            reason("failed to open/create %s, errno: %s", name.c_str(), strerror(e));
            return -1;
        }
        // Read until the entry itself ends: libzip checks the CRC and the stated size only there, so an
        // entry read just to its stated size could be damaged or hold more than the limits were checked
        // against. Nothing past the stated size is written.
        zip_uint64_t total = 0;
        while (true) {
            zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
            if (n < 0) {
                reason("error reading %s : %s", name.c_str(), zip_file_strerror(zf.get()));
                return -1;
            }
            if (n == 0)
                break;
            if (static_cast<zip_uint64_t>(n) > st.size - total) {
                reason("%s: entry holds more than its stated %llu bytes", name.c_str(),
                       static_cast<unsigned long long>(st.size));
                ref = 1;
                return -1;
            }
            ssize_t w = write(out.fd, buf.data(), static_cast<size_t>(n));
            if (w != n) {
                reason("error writing %s, sz: %zu, error: %s", name.c_str(), static_cast<size_t>(n), strerror(errno));
                return -1;
            }
            total += static_cast<zip_uint64_t>(n);
        }
        if (total != st.size) {
            reason("error reading %s : entry ends after %llu of its %llu bytes", name.c_str(),
                   static_cast<unsigned long long>(total), static_cast<unsigned long long>(st.size));
            return -1;
        }
    }
    zip_t *raw = za.release();
    if (zip_close(raw) != 0) {
        reason("failed to close zip archive %s : %s", archive, zip_strerror(raw));
        zip_discard(raw);
        return -1;
    }
    return 0;
}

int safezip_remove_tree(const char *path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    // O_NOFOLLOW holds only for the last component, and "LINK/" or "LINK/." make the kernel resolve the
    // link before that component: the name is cut to the directory entry itself, or refused.
    std::string name(path);
    while (name.size() > 1 && name.back() == '/')
        name.pop_back();
    size_t slash = name.rfind('/');
    std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") {
        errno = EINVAL;
        return -1;
    }
    return remove_tree_at(AT_FDCWD, name.c_str()) == 0 ? 0 : -1;
}

}  // extern "C"
