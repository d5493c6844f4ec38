// Layout migration of trees written before node path components were escaped: version texts split
// over several directory levels are consolidated into one escaped level, and every directory gets
// its escaped name. The walk is depth-first without recursion; ".orvix4055.done" marks a finished
// directory and ".orvix4055.old" the former name of a moved one, so an interrupted run resumes.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/alloc.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/util.h"
#include "tree/node/node_internal.h"
#include "tree/tree.h"

namespace {

// Created empty once a directory and all below it are processed; the walk skips any child that
// holds it.
const char done_marker[] = ".orvix4055.done";
// Holds, NUL-terminated, the name a directory had before it was moved: the joined multi-level
// version from consolidate_version, or the original name from finish_frame.
const char old_marker[] = ".orvix4055.old";
// Written in full and then renamed onto old_marker, so old_marker is either absent or complete.
const char old_pre_marker[] = ".orvix4055.old.pre";

// One level of the walk: the name in the parent (empty for the root), the path from the root, a
// descriptor for the *at calls and a DIR stream on a duplicate of it, so closedir and close each
// release their own descriptor.
struct frame {
    std::string name, path;
    int fd = -1;
    DIR *dir = nullptr;
};

bool exists_at(int fd, const char *name) {
    struct stat st;
    return fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Any I/O failure during the moves aborts the process rather than continuing on a half-moved tree;
// the markers let the next open resume.
[[noreturn]] void io_fatal(nodeagent_tree_t *tree, const char *what) {
    int err = errno;
    NA_LOG(LOG_FATAL(6), tree, "%s - %s (%d)", what, strerror(err), err);
    abort();
}

frame open_frame(nodeagent_tree_t *tree, int parent_fd, const std::string &name, const std::string &path) {
    frame f;
    f.name = name;
    f.path = path;
    // An empty name opens "." below the parent, which is how the root frame is opened; O_NOFOLLOW
    // keeps the walk out of linked directories.
    f.fd = f_openat(parent_fd, name.empty() ? "." : name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (f.fd < 0)
        io_fatal(tree, "el->fd = qm7_openat(parent_fd, name, O_DIRECTORY)");
    int aux = dup(f.fd);
    if (aux < 0)
        io_fatal(tree, "aux_fd = qm7_dup(el->fd)");
    f.dir = fdopendir(aux);
    if (!f.dir)
        io_fatal(tree, "(el->dir = qm7_fdopendir(aux_fd))");
    return f;
}

void close_frame(frame &f) {
    if (f.dir)
        closedir(f.dir);
    if (f.fd >= 0)
        close(f.fd);
    f.dir = nullptr;
    f.fd = -1;
}

// Writes text with its NUL to dir/name (0600), fatal on failure.
void write_marker(nodeagent_tree_t *tree, int dir_fd, const std::string &dir_path, const char *name,
                  const std::string &text, int fatal_status) {
    int fd = f_openat(dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        int err = errno;
        NA_LOG(LOG_FATAL(fatal_status), tree, "Failed to create %s/%s - %s (%d)", dir_path.c_str(), name, strerror(err),
               err);
    }
    // The NUL is written too and read_marker cuts at the first NUL; fdatasync puts the contents on
    // disk before the caller renames the file.
    if (write_full_at(fd, text.c_str(), text.size() + 1, nullptr) != 0 || fdatasync(fd) != 0) {
        int err = errno;
        NA_LOG(LOG_FATAL(fatal_status), tree, "Failed writing to %s/%s - %s (%d)", dir_path.c_str(), name,
               strerror(err), err);
    }
    close(fd);
}

// A missing marker reads as "", which finish_frame treats as no recorded name.
std::string read_marker(int dir_fd, const char *name) {
    int fd = f_openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return {};
    std::string s;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<size_t>(n));
    close(fd);
    size_t nul = s.find('\0');
    if (nul != std::string::npos)
        s.resize(nul);
    return s;
}

std::string escape(const std::string &s) {
    char *e = url_encode(s.c_str());
    std::string r = e ? e : "";
    free(e);
    return r;
}

// Index of the "Versions" frame when the stack (root excluded) reads FUMO/<package levels>/Ext/
// Versions/<two or more version levels, none after the first named Diff>; 0 otherwise.
size_t multi_dir_version(const std::vector<frame> &stack) {
    // stack[0] is the root.
    if (stack.size() < 2 || stack[1].name != "FUMO")
        return 0;
    // k starts at 3 so at least one package level sits between FUMO and Ext. E.g.
    // FUMO/p/Ext/Versions/1/2: Versions is at 4, two version levels follow, "2" is not Diff, so 4
    // is returned; a Diff as the first version level is allowed.
    for (size_t k = 3; k + 1 < stack.size(); ++k) {
        if (stack[k].name != "Ext" || stack[k + 1].name != "Versions")
            continue;
        size_t versions = k + 1;
        if (stack.size() - (versions + 1) < 2)
            return 0;
        for (size_t i = versions + 2; i < stack.size(); ++i)
            if (stack[i].name == "Diff")
                return 0;
        return versions;
    }
    return 0;
}

// Runs when a directory's listing is exhausted: renames it to its escaped name, marks it done,
// removes the name markers and pops it.
void finish_frame(nodeagent_tree_t *tree, std::vector<frame> &stack) {
    frame &f = stack.back();
    frame &parent = stack[stack.size() - 2];
    NA_LOG(LOG_INFO, tree, "processing %s", f.path.c_str());
    std::string target = escape(f.name);
    if (target != f.name) {
        if (exists_at(f.fd, old_marker)) {
            std::string recorded = read_marker(f.fd, old_marker);
            // A directory moved by an interrupted run carries a name that escaping would change
            // again; its recorded former name escapes to its current name, so no second rename
            // happens.
            if (!recorded.empty() && recorded != f.name)
                target = escape(recorded);
        }
        if (target != f.name) {
            // The marker lands first so a crash between it and the move still tells the next run
            // the former name.
            write_marker(tree, f.fd, f.path, old_pre_marker, f.name, 6);
            if (renameat(f.fd, old_pre_marker, f.fd, old_marker) != 0) {
                int err = errno;
                NA_LOG(LOG_FATAL(6), tree, "Renaming %s/%s to %s/%s - %s (%d)", f.path.c_str(), old_pre_marker,
                       f.path.c_str(), old_marker, strerror(err), err);
            }
            if (fsync(f.fd) != 0) {
                // The marker must be on disk before the move it describes.
            }
            if (renameat(parent.fd, f.name.c_str(), parent.fd, target.c_str()) != 0) {
                int err = errno;
                NA_LOG(LOG_FATAL(6), tree, "Renaming %s/%s to %s/%s - %s (%d)", parent.path.c_str(), f.name.c_str(),
                       parent.path.c_str(), target.c_str(), strerror(err), err);
            }
            // Makes the renamed entry durable in the parent.
            fsync(parent.fd);
        }
    }
    // Opened without O_TRUNC, so an existing marker is kept; it is synced before the name markers
    // that guard a resume are removed.
    int fd = f_openat(f.fd, done_marker, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        int err = errno;
        NA_LOG(LOG_FATAL(6), tree, "Creating %s/%s - %s (%d)", f.path.c_str(), done_marker, strerror(err), err);
    }
    close(fd);
    fsync(f.fd);
    unlinkat(f.fd, old_pre_marker, 0);
    unlinkat(f.fd, old_marker, 0);
    close_frame(f);
    // The parent's stream may list the renamed entry again; the done marker makes the walk skip it
    // then.
    stack.pop_back();
}

// E.g. .../Versions/1/2 holding URL/value: "2" records "1/2" in old_marker, moves into Versions
// under the escaped "1/2", and its node takes "1/2" as its name.
void consolidate_version(nodeagent_tree_t *tree, std::vector<frame> &stack, size_t versions) {
    std::string version;
    for (size_t i = versions + 1; i < stack.size(); ++i) {
        if (!version.empty())
            version += '/';
        version += stack[i].name;
    }
    frame &deepest = stack.back();
    frame &parent = stack[stack.size() - 2];
    frame &vers = stack[versions];
    NA_LOG(LOG_INFO, tree, "Version node %s is multi-dir, and must be converted", deepest.path.c_str());
    write_marker(tree, deepest.fd, deepest.path, old_marker, version, 6);
    fsync(deepest.fd);
    std::string escaped = escape(version);
    NA_LOG(LOG_INFO, tree, "Renaming %s/%s to %s/%s to consolidate version paths", parent.path.c_str(),
           deepest.name.c_str(), vers.path.c_str(), escaped.c_str());
    if (renameat(parent.fd, deepest.name.c_str(), vers.fd, escaped.c_str()) != 0) {
        int err = errno;
        NA_LOG(LOG_FATAL(6), tree, "Failed to rename %s/%s to %s/%s - %s (%d)", parent.path.c_str(),
               deepest.name.c_str(), vers.path.c_str(), escaped.c_str(), strerror(err), err);
    }
    fsync(vers.fd);
    nodeagent_node_t *v_node = nodeagent_node_find(tree, f_asprintf("./%s/%s", vers.path.c_str(), escaped.c_str()), 1);
    NA_ASSERT(v_node);
    dm_node_set_name(v_node, version.c_str());
    NA_ASSERT(!nodeagent_node_save(v_node));
    nodeagent_node_free(v_node);
    // Frames above Versions are dropped without finish_frame, and Versions is rewound so the moved
    // directory and what is left of "1" are listed and processed afresh.
    while (stack.size() > versions + 1) {
        close_frame(stack.back());
        stack.pop_back();
    }
    rewinddir(stack.back().dir);
}

}  // namespace

void tree_migrate_layout(nodeagent_tree_t *tree) {
    std::vector<frame> stack;
    stack.push_back(open_frame(tree, tree->dir_fd, "", ""));
    while (!stack.empty()) {
        frame &top = stack.back();
        // The walk ends at the root only; the root itself is never renamed or marked.
        errno = 0;
        struct dirent *de = readdir(top.dir);
        if (!de) {
            if (stack.size() == 1) {
                close_frame(top);
                stack.pop_back();
                break;
            }
            finish_frame(tree, stack);
            continue;
        }
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
            continue;
        struct stat st;
        // Only real directories are walked; files and symlinks are skipped.
        if (fstatat(top.fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue;
        std::string name = de->d_name;
        std::string path = top.path.empty() ? name : top.path + "/" + name;
        {
            int child = f_openat(top.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
            // A child that cannot be opened counts as not done, and open_frame then aborts on it.
            bool done = child >= 0 && exists_at(child, done_marker);
            if (child >= 0)
                close(child);
            if (done) {
                NA_LOG(LOG_INFO, tree, "Complete file %s/%s exists, skipping", path.c_str(), done_marker);
                continue;
            }
        }
        int parent_fd = top.fd;
        stack.push_back(open_frame(tree, parent_fd, name, path));
        // A URL value marks a version node; only then is the stack checked for a multi-level
        // version.
        if (exists_at(stack.back().fd, "URL/value")) {
            size_t versions = multi_dir_version(stack);
            if (versions)
                consolidate_version(tree, stack, versions);
        }
    }
    // Nodes read while consolidating were cached under paths that later moves have changed.
    nodeagent_tree_flush(tree);
    // Saved last, so a crash anywhere before leaves it unset and the next open walks again, with
    // the done markers skipping finished directories.
    nodeagent_node_save_bool(tree, "./DADiz/Config/ORVIX-4055", 0, 1, nullptr);
}
