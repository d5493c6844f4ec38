// Zip extraction that never writes outside its destination, and tree removal that never follows links.
#include "safezip.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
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

int remove_tree_at(int dirfd, const char *name) {
    int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    DIR *d = fdopendir(fd);
    if (!d) {
        close(fd);
        return -1;
    }
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        struct stat st;
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            remove_tree_at(fd, e->d_name);
        else
            unlinkat(fd, e->d_name, 0);
    }
    closedir(d);
    return unlinkat(dirfd, name, AT_REMOVEDIR);
}

}  // namespace

extern "C" {

int safezip_has_unsafe_entry(const char *archive) {
    int err = 0;
    zip_ptr za(zip_open(archive, ZIP_RDONLY, &err));
    if (!za)
        return 0;
    std::vector<std::string> parts;
    zip_int64_t count = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char *name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
        if (!name || !split_entry(name, parts) || entry_is_link(za.get(), static_cast<zip_uint64_t>(i)))
            return 1;
    }
    return 0;
}

int safezip_extract(const char *archive, const char *dest, mode_t dir_mode, mode_t file_mode, char *why,
                    size_t why_size, int *refused) {
    Reason reason{why, why_size};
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
        zip_uint64_t total = 0;
        while (total < st.size) {
            zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
            if (n <= 0) {
                reason("error reading %s : %s", name.c_str(), zip_file_strerror(zf.get()));
                return -1;
            }
            ssize_t w = write(out.fd, buf.data(), static_cast<size_t>(n));
            if (w != n) {
                reason("error writing %s, sz: %zu, error: %s", name.c_str(), static_cast<size_t>(n), strerror(errno));
                return -1;
            }
            total += static_cast<zip_uint64_t>(n);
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
    return remove_tree_at(AT_FDCWD, path) == 0 ? 0 : -1;
}

}  // extern "C"
