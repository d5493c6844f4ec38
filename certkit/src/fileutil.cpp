// Directory, file, text and time helpers.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "certkit_files.h"
#include "safezip.h"
#include "ck_internal.h"

namespace certkit {

// Returns a malloc'ed, NUL-terminated copy of exactly s.size() bytes, or NULL when allocation
// fails. The caller releases it with free.
char *dup_cstr(std::string_view s) {
    char *p = static_cast<char *>(malloc(s.size() + 1));
    if (!p)
        return nullptr;
    memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return p;
}

bool conf_value_ok(std::string_view v) {
    for (unsigned char c : v)
        if (c < 0x20 || c == 0x7f || c == '#' || c == '$' || c == '\\' || c == '"' || c == '\'')
            return false;
    return true;
}

// Accepts a non-empty value other than "." or ".." that has no slash, so the label can only ever
// be a single path component.
bool label_ok(std::string_view v) {
    return !v.empty() && v != "." && v != ".." && v.find('/') == std::string_view::npos && conf_value_ok(v);
}

// Also refuses the two values "ca" and "issued_certs".
bool node_label_ok(std::string_view v) { return label_ok(v) && v != "ca" && v != "issued_certs"; }

bool read_file(const std::string &path, std::string &out) {
    file_ptr f(fopen(path.c_str(), "rb"));
    if (!f)
        return false;
    // out is cleared only after the open succeeds, so a failed open leaves it untouched. A read
    // error returns false with out holding the bytes read so far.
    out.clear();
    char buf[8192];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0)
        out.append(buf, n);
    return !ferror(f.get());
}

bool write_file_mode(const std::string &path, std::string_view data, mode_t mode) {
    // mode takes effect only when open creates the file; an existing file keeps its mode and is
    // truncated.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    size_t off = 0;
    while (off < data.size()) {
        ssize_t w = write(fd, data.data() + off, data.size() - off);
        // A write interrupted by a signal is retried. A zero-byte write counts as failure, which
        // keeps the loop from spinning.
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            close(fd);
            return false;
        }
        off += static_cast<size_t>(w);
    }
    // The result of close is returned because some write errors are reported only at close.
    return close(fd) == 0;
}

}  // namespace certkit

using namespace certkit;

extern "C" {

int mkdirp(const char *path, mode_t mode) {
    if (!path || path[0] != '/') {
        errno = EINVAL;
        return 1;
    }
    std::string p(path);
    // A part is cut at each slash and at the end, and the leading slash is never tested alone. For
    // "/a//b/" the parts are "/a" and then "/a//b"; "/a/" and "/a//b/" end in a slash and are
    // skipped.
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i != p.size() && p[i] != '/')
            continue;
        std::string part = p.substr(0, i);
        if (part.empty() || part.back() == '/')
            continue;
        struct stat st;
        if (stat(part.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return -1;
            }
            continue;
        }
        // EEXIST is tolerated because another process may make the component between stat and
        // mkdir.
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST)
            return -1;
    }
    return 0;
}

int chkdirp(const char *path) {
    if (!path)
        return -1;
    // For "/etc/pki/x.pem" dir is "/etc/pki". A bare "x.pem" gives ".", which is already a
    // directory, so the call returns 0.
    cstr_ptr dir(f_dirname(path));
    if (!dir)
        return -1;
    if (f_is_dir(dir.get()) == 0)
        return 0;
    return mkdirp(dir.get(), 0755);
}

int fs_mkdir(const char *path) {
    if (!path)
        return -1;
    if (f_is_dir(path) == 0)
        return 0;
    // Makes only the last component, with mode 0770 reduced by the umask.
    return mkdir(path, 0770);
}

int fs_mkdir_path(const char *path) {
    if (!path || !*path)
        return -1;
    std::string p(path);
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i != p.size() && p[i] != '/')
            continue;
        std::string part = p.substr(0, i);
        if (part.back() == '/')
            continue;
        // Unlike mkdirp, relative paths are accepted. The first failure stops the loop, and the
        // final directory test alone decides the result.
        if (mkdir(part.c_str(), 0770) != 0 && errno != EEXIST)
            break;
    }
    if (f_is_dir(path) == 0)
        return 0;
    CK_INFO("%s error, error: %s \n", "fs_mkdir_path", strerror(errno));
    return -1;
}

// Returns 1 for a directory it can open and 0 otherwise, the opposite of f_is_dir, which uses 0
// for a directory.
int dir_exist(const char *path) {
    if (!path)
        return 0;
    DIR *d = opendir(path);
    if (!d)
        return 0;
    closedir(d);
    return 1;
}

int f_is_dir(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return -1;
    return S_ISDIR(st.st_mode) ? 0 : 1;
}

int file_exist(const char *path) {
    if (!path)
        return 0;
    // An existing file that cannot be opened for reading counts as absent.
    FILE *f = fopen(path, "r");
    if (!f)
        return 0;
    fclose(f);
    return 1;
}

// Returns 0 both for an empty file and for one that is missing or unreadable.
size_t get_file_length(const char *path) {
    struct stat st;
    if (!path || stat(path, &st) != 0 || !file_exist(path))
        return 0;
    return static_cast<size_t>(st.st_size);
}

char *f_dirname(const char *path) {
    if (!path)
        return nullptr;
    // dirname may modify its argument and may return storage it owns, so it works on a copy and
    // its result is duplicated.
    cstr_ptr copy(strdup(path));
    if (!copy)
        return nullptr;
    return strdup(dirname(copy.get()));
}

char *get_base_path(const char *path) {
    if (!path)
        return nullptr;
    const char *slash = strrchr(path, '/');
    // For "/etc/x.pem" the result is "/etc", for "/x" it is "", and for a path without a slash it
    // is the whole path.
    return dup_cstr(slash ? std::string_view(path, static_cast<size_t>(slash - path)) : std::string_view(path));
}

char *get_file_from_path(const char *path) {
    if (!path)
        return nullptr;
    const char *slash = strrchr(path, '/');
    // For a path ending in a slash the result is "".
    return strdup(slash ? slash + 1 : path);
}

char *strdup_wo_new_line(const char *text) {
    if (!text)
        return nullptr;
    // The copy stops at the first CR or LF, so "abc\r\ndef" gives "abc".
    return dup_cstr(std::string_view(text, strcspn(text, "\r\n")));
}

// The caller must end the list with a null pointer. A slash is inserted only when out is non-empty
// and does not already end in one, so ("/a/", "b", NULL) gives "/a/b" and ("", "b", NULL) gives
// "b".
char *join_path(const char *first, ...) {
    if (!first)
        return nullptr;
    std::string out(first);
    va_list ap;
    va_start(ap, first);
    for (const char *c = va_arg(ap, const char *); c; c = va_arg(ap, const char *)) {
        if (!out.empty() && out.back() != '/')
            out += '/';
        out += c;
    }
    va_end(ap);
    return dup_cstr(out);
}

char *get_file(const char *dir, const char *pattern) {
    if (!dir || !pattern)
        return nullptr;
    CK_INFO("Get file %s from %s", pattern, dir);
    DIR *d = opendir(dir);
    if (!d)
        return nullptr;
    char *found = nullptr;
    // Returns the first entry in readdir order whose name contains pattern and that lstat shows is
    // a regular file. Symbolic links and directories are skipped.
    while (struct dirent *e = readdir(d)) {
        if (!strstr(e->d_name, pattern))
            continue;
        cstr_ptr p(join_path(dir, e->d_name, nullptr));
        struct stat st;
        if (p && lstat(p.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            found = p.release();
            break;
        }
    }
    closedir(d);
    return found;
}

int remove_file(const char *path) { return path ? unlink(path) : -1; }

int move_file(const char *from, const char *to) { return (from && to) ? rename(from, to) : -1; }

int remove_dir(const char *path) {
    if (!path)
        return -1;
    CK_INFO("removing %s", path);
    return safezip_remove_tree(path);
}

int copy_file(const char *from, const char *to) {
    if (!from || !to)
        return -1;
    file_ptr in(fopen(from, "rb"));
    if (!in) {
        CK_INFO("failed to open %s, error: %s\n", from, strerror(errno));
        return -1;
    }
    file_ptr out(fopen(to, "r+b"));
    if (!out) {
        CK_INFO("failed to open %s, error: %s\n", to, strerror(errno));
        return -1;
    }
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in.get())) > 0) {
        if (fwrite(buf, 1, n, out.get()) != n) {
            CK_INFO("Failed to write data to %s, error: %sn", to, strerror(errno));
            return -1;
        }
    }
    if (fflush(out.get()) != 0) {
        CK_INFO("Failed to write data to %s, error: %sn", to, strerror(errno));
        return -1;
    }
    return 0;
}

int write_file(const char *path, const void *data, size_t len) {
    if (!path || (!data && len))
        return -1;
    // With len 0, data may be NULL; the call then leaves an empty file.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        CK_INFO("Failed to open file %s", path);
        return -1;
    }
    const char *p = static_cast<const char *>(data);
    size_t off = 0;
    while (off < len) {
        ssize_t w = write(fd, p + off, len - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            CK_INFO("Failed to write data to file %s", path);
            close(fd);
            return -1;
        }
        off += static_cast<size_t>(w);
    }
    if (close(fd) != 0) {
        CK_INFO("Failed to write data to file %s", path);
        return -1;
    }
    return 0;
}

int fs_mount(const char *source, const char *mountpoint) {
    if (!source || !mountpoint)
        return -1;
    if (f_is_dir(mountpoint) != 0 && mkdir(mountpoint, 0770) != 0)
        return -1;
    // ext4 knows no mode= or uid= options: mount plainly, then give the mount point its mode and owner.
    int rc = mount(source, mountpoint, "ext4", MS_SYNCHRONOUS, nullptr);
    // EBUSY is taken to mean the source is already mounted there, and the call returns 0.
    if (rc != 0 && errno == EBUSY)
        return 0;
    if (rc != 0)
        return rc;
    // A gid of -1 leaves the group unchanged. A failure here is only logged, and the mount still
    // counts as done.
    if (chmod(mountpoint, 0770) != 0 || chown(mountpoint, 65534, static_cast<gid_t>(-1)) != 0)
        CK_WARN("cannot set mode and owner of %s: %s", mountpoint, strerror(errno));
    return 0;
}

int fs_umount(const char *mountpoint) { return mountpoint ? umount(mountpoint) : -1; }

// Returns strlen(src), so truncation shows as a result at least size. With size 4, "hello" becomes
// "hel" and the call returns 5; with size 0 nothing is written.
size_t strlcpy(char *dst, const char *src, size_t size) {
    size_t len = strlen(src);
    if (size) {
        size_t n = len < size - 1 ? len : size - 1;
        memcpy(dst, src, n);
        dst[n] = '\0';
    }
    return len;
}

int pf_vasprintf(char **out, const char *fmt, va_list ap) {
    if (!out || !fmt)
        return -1;
    return vasprintf(out, fmt, ap);
}

int convert_byte_to_char(const unsigned char *bytes, size_t count, char *out, size_t cap) {
    static const char hex[] = "0123456789abcdef";
    if (!bytes || !out)
        return 0;
    size_t w = 0;
    // Writing stops while two more digits and a terminator would not fit. With cap 5 and three
    // bytes, four digits are written, then a NUL, and the call returns 4.
    for (size_t i = 0; i < count && w + 2 < cap; ++i) {
        out[w++] = hex[bytes[i] >> 4];
        out[w++] = hex[bytes[i] & 15];
    }
    if (w < cap)
        out[w] = '\0';
    return static_cast<int>(w);
}

uint64_t gettime_ms(void) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Wall-clock milliseconds since the epoch. For tv_sec 2 and tv_usec 345678 the result is 2345.
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

}  // extern "C"
