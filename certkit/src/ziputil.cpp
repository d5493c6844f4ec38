// Zip extraction and creation with libzip.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include "certkit_files.h"
#include "ck_internal.h"

using namespace certkit;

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

// Opens (making when missing, mode 0755) the directory made of the first n parts below dirfd, never
// following a symbolic link. Returns a descriptor or -1.
int open_dirs_beneath(int dirfd, const std::vector<std::string> &parts, size_t n) {
    int cur = dup(dirfd);
    for (size_t i = 0; i < n && cur >= 0; ++i) {
        if (mkdirat(cur, parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
            close(cur);
            return -1;
        }
        int next = openat(cur, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(cur);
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

bool add_file_entry(zip_t *za, const std::string &path, const std::string &name) {
    zip_source_t *src = zip_source_file(za, path.c_str(), 0, -1);
    if (!src)
        return false;
    if (zip_file_add(za, name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
        zip_source_free(src);
        CK_INFO("error adding file: %s", zip_strerror(za));
        return true;  // refused by the archive: reported, the others still go in
    }
    return true;
}

// Makes the archive's parent directory and creates or truncates the archive.
zip_t *create_archive(const char *archive) {
    if (chkdirp(archive) != 0) {
        CK_INFO("Failed to create path of %s", archive);
        return nullptr;
    }
    int err = 0;
    zip_t *za = zip_open(archive, ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        CK_INFO("Failed to create zip file %s: %s", archive, zip_error_strerror(&ze));
        zip_error_fini(&ze);
    }
    return za;
}

int close_archive(zip_t *za, const char *archive, bool with_reason) {
    if (zip_close(za) != 0) {
        if (with_reason)
            CK_INFO("Failed to close zip archive %s: %s", archive, zip_strerror(za));
        else
            CK_INFO("Failed to close zip archive %s", archive);
        zip_discard(za);
        return -1;
    }
    return 0;
}

bool walk_folder(zip_t *za, const std::string &root, const std::string &rel) {
    std::string dir = rel.empty() ? root : root + "/" + rel;
    CK_INFO("adding directory %s to zip", dir.c_str());
    DIR *d = opendir(dir.c_str());
    if (!d) {
        CK_INFO("Failed to open directory %s, error: %s", dir.c_str(), strerror(errno));
        return false;
    }
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        std::string child_rel = rel.empty() ? e->d_name : rel + "/" + e->d_name;
        std::string child = root + "/" + child_rel;
        struct stat st;
        if (lstat(child.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (zip_dir_add(za, child_rel.c_str(), ZIP_FL_ENC_UTF_8) < 0) {
                CK_INFO("error adding directory: %s\n", zip_strerror(za));
                ok = false;
                break;
            }
            if (!walk_folder(za, root, child_rel)) {
                ok = false;
                break;
            }
        } else {
            CK_INFO("adding file %s to zip", child.c_str());
            if (!add_file_entry(za, child, child_rel)) {
                CK_INFO("Failed to create zip source file %s", child.c_str());
                ok = false;
                break;
            }
        }
    }
    closedir(d);
    return ok;
}

// A path below the destination that is, or passes through, a symbolic link fails with one of these.
bool through_link(int err) { return err == ELOOP || err == ENOTDIR; }

// True when an entry of the archive (as far as libzip can list it) names a link, an absolute path or
// "..": such an archive is for no other extractor either.
bool has_unsafe_entry(const char *archive) {
    int err = 0;
    zip_ptr za(zip_open(archive, ZIP_RDONLY, &err));
    if (!za)
        return false;
    std::vector<std::string> parts;
    zip_int64_t count = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char *name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), 0);
        if (!name || !split_entry(name, parts) || entry_is_link(za.get(), static_cast<zip_uint64_t>(i)))
            return true;
    }
    return false;
}

// Extracts the archive; *refused tells that an entry was turned down because it would leave the
// destination, which no other extractor may then be asked to unpack.
int extract(const char *archive, const char *dest, bool *refused) {
    *refused = false;
    if (!archive || !dest)
        return -1;
    CK_INFO("unzipping(libzip) archive %s to %s", archive, dest);
    int err = 0;
    zip_ptr za(zip_open(archive, ZIP_RDONLY, &err));
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        CK_INFO("failed to open file as ZIP %s : %s", archive, zip_error_strerror(&ze));
        zip_error_fini(&ze);
        return -1;
    }
    if (mkdirp(dest, 0755) != 0 && f_is_dir(dest) != 0) {
        CK_INFO("failed to make directory %s", dest);
        return -1;
    }
    fd_guard root(open(dest, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.fd < 0) {
        CK_INFO("failed to make directory %s", dest);
        return -1;
    }
    zip_int64_t count = zip_get_num_entries(za.get(), 0);
    std::vector<char> buf(16384);
    std::vector<std::string> parts;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
            CK_INFO("failed reading stat at index %d: %s", static_cast<int>(i), zip_strerror(za.get()));
            return -1;
        }
        std::string name = st.name;
        bool is_dir = !name.empty() && name.back() == '/';
        if (!split_entry(name, parts) || entry_is_link(za.get(), static_cast<zip_uint64_t>(i))) {
            CK_INFO("failed to open/create %s, errno: %s", name.c_str(), "entry leaves the destination");
            *refused = true;
            return -1;
        }
        if (is_dir) {
            int fd = open_dirs_beneath(root.fd, parts, parts.size());
            if (fd < 0) {
                *refused = through_link(errno);
                CK_INFO("failed to make directory %s", name.c_str());
                return -1;
            }
            close(fd);
            continue;
        }
        zfile_ptr zf(zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), 0));
        if (!zf) {
            CK_INFO("failed to open/find %s: %s", name.c_str(), zip_strerror(za.get()));
            return -1;
        }
        fd_guard parent(open_dirs_beneath(root.fd, parts, parts.size() - 1));
        if (parent.fd < 0) {
            *refused = through_link(errno);
            CK_INFO("failed to prepare directory for %s", name.c_str());
            return -1;
        }
        fd_guard out(openat(parent.fd, parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                            0644));
        if (out.fd < 0) {
            int e = errno;
            CK_INFO("failed to open/create %s, errno: %s", name.c_str(), strerror(e));
            *refused = through_link(e);
            return -1;
        }
        zip_uint64_t total = 0;
        while (total < st.size) {
            zip_int64_t n = zip_fread(zf.get(), buf.data(), buf.size());
            if (n <= 0) {
                CK_INFO("error reading %s : %s", name.c_str(), zip_file_strerror(zf.get()));
                return -1;
            }
            ssize_t w = write(out.fd, buf.data(), static_cast<size_t>(n));
            if (w != n) {
                CK_INFO("error writing %s, sz: %zu, error: %s", name.c_str(), static_cast<size_t>(n), strerror(errno));
                return -1;
            }
            total += static_cast<zip_uint64_t>(n);
        }
    }
    zip_t *raw = za.release();
    if (zip_close(raw) != 0) {
        CK_INFO("failed to close zip archive %s : %s", archive, zip_strerror(raw));
        zip_discard(raw);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int unzip(const char *archive, const char *dest) {
    bool refused = false;
    return extract(archive, dest, &refused);
}

int unzip_pkg_file(const char *archive, const char *dest) {
    if (!archive || !dest)
        return -1;
    const char *sync_argv[] = {"/bin/sync", nullptr};
    bool refused = false;
    if (extract(archive, dest, &refused) == 0) {
        certkit_run(sync_argv);
        return 0;
    }
    CK_INFO("Failed to extract the %s to %s\n", archive, dest);
    // The unzip program makes links and drops ".." and leading "/" instead of refusing them.
    if (refused || has_unsafe_entry(archive))
        return -1;
    CK_INFO("Retrying with unzip command .....");
    if (chkdirp(dest) != 0) {
        CK_INFO("failed to prepare directory for %s", dest);
        return -1;
    }
    // -o overwrite without asking, -d destination; the archive and the destination are separate
    // arguments, never seen by a shell.
    const char *argv[] = {"/usr/bin/unzip", "-o", archive, "-d", dest, nullptr};
    int rc = certkit_run(argv);
    if (rc == 0) {
        certkit_run(sync_argv);
        return 0;
    }
    CK_INFO("Failed to unzip package using unzip command\n");
    return rc == 0 ? -1 : rc;
}

int zip_files(const char *archive, const char *const *files, int count) {
    if (!archive || !files || count <= 0)
        return -1;
    zip_t *za = create_archive(archive);
    if (!za)
        return -1;
    for (int i = 0; i < count; ++i) {
        if (!files[i])
            continue;
        cstr_ptr base(get_file_from_path(files[i]));
        CK_INFO("adding file %s to zip", files[i]);
        if (access(files[i], R_OK) != 0 || !add_file_entry(za, files[i], base.get())) {
            CK_INFO("Failed to create zip source file %s", files[i]);
            CK_INFO("Failed to add %s to zip package", files[i]);
            close_archive(za, archive, true);
            return -1;
        }
    }
    return close_archive(za, archive, true);
}

int zip_folder(const char *archive, const char *dir) {
    if (!archive || !dir)
        return -1;
    zip_t *za = create_archive(archive);
    if (!za)
        return -1;
    std::string root(dir);
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (!walk_folder(za, root, "")) {
        CK_INFO("Failed to add folder %s", dir);
        close_archive(za, archive, false);
        return -1;
    }
    return close_archive(za, archive, false);
}

int libzip_add_file(const char *archive, const char *file) {
    if (!archive || !file)
        return -1;
    CK_INFO("adding file %s to zip: %s", file, archive);
    int err = 0;
    zip_t *za = zip_open(archive, 0, &err);
    if (!za) {
        CK_INFO("failed to open zip file %s", archive);
        return -1;
    }
    zip_source_t *src = zip_source_file(za, file, 0, -1);
    if (!src) {
        CK_INFO("failed to source file %s : %s", file, zip_strerror(za));
        zip_discard(za);
        return -1;
    }
    cstr_ptr base(get_file_from_path(file));
    if (zip_file_add(za, base.get(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
        zip_source_free(src);
        CK_INFO("error adding file: %s", zip_strerror(za));
        zip_discard(za);
        return -1;
    }
    if (zip_close(za) != 0) {
        zip_discard(za);
        return -1;
    }
    return 0;
}

}  // extern "C"
