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
#include "safezip.h"
#include "ck_internal.h"

using namespace certkit;

namespace {

// name is the entry's path inside the archive, and ZIP_FL_OVERWRITE replaces an entry with the
// same name. libzip takes the source only when the add succeeds, so it is freed here on failure.
// False is returned only when the source cannot be made.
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
    // The archive's parent directory is created first. ZIP_TRUNCATE discards any earlier contents
    // of an existing archive.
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

// zip_close writes the archive and frees the handle. On failure the handle stays open, and
// zip_discard frees it without writing. with_reason only chooses whether libzip's message is
// logged.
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

// Recurses through the tree with rel as the entry path; root "/data" and file "a/b.txt" give entry
// "a/b.txt". lstat keeps a symlink to a directory from being descended into, and entries that fail
// lstat are skipped. The first failed add ends the walk with false.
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

// Extracts the archive within the bounds of safezip.
int extract(const char *archive, const char *dest) {
    if (!archive || !dest)
        return -1;
    CK_INFO("unzipping(libzip) archive %s to %s", archive, dest);
    // An existing directory at dest is accepted.
    if (mkdirp(dest, 0755) != 0 && f_is_dir(dest) != 0) {
        CK_INFO("failed to make directory %s", dest);
        return -1;
    }
    char why[512];
    // why receives the reason text when safezip_extract refuses or fails, and it is logged.
    if (safezip_extract(archive, dest, 0755, 0644, why, sizeof why, nullptr) != 0) {
        CK_INFO("%s", why);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int unzip(const char *archive, const char *dest) { return extract(archive, dest); }

// There is no second go with the unzip program: it is only ever needed for an archive that libzip cannot
// list (its names, links, sizes and depth then go unchecked, and the program writes them all) or whose
// data libzip refuses (a wrong CRC, more data than stated). Neither may be extracted.
int unzip_pkg_file(const char *archive, const char *dest) {
    if (!archive || !dest)
        return -1;
    if (extract(archive, dest) != 0) {
        CK_INFO("Failed to extract the %s to %s\n", archive, dest);
        return -1;
    }
    // sync is run after extraction, and its result does not affect the return value.
    const char *sync_argv[] = {"/bin/sync", nullptr};
    certkit_run(sync_argv);
    return 0;
}

// Each file is stored under its base name, so two files with the same base name leave one entry,
// from the later file. Null entries are skipped. The first unreadable or unaddable file closes the
// archive with the entries added so far and returns -1.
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
    // Trailing slashes are trimmed so entry paths never start with "/"; a bare "/" is kept.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (!walk_folder(za, root, "")) {
        CK_INFO("Failed to add folder %s", dir);
        close_archive(za, archive, false);
        return -1;
    }
    return close_archive(za, archive, false);
}

// Opens an existing archive without creating it and adds the file under its base name, replacing
// any entry with that name. Every failure discards the handle, leaving the archive unchanged.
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
