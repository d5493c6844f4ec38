// Record files, the trigger FIFO and the event FIFOs.
#include "records.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "basekit_log.h"
#include "bootcfg.h"
#include "sysutil.h"

namespace eolk {

namespace {

constexpr const char *kEventNames[EVENT_COUNT] = {"get_eol",  "set_eol",  "ign_on",   "ign_off",
                                                  "wakeup",   "poweroff", "pkiready", "engine_running"};
// The PKI file text a pkiready event hands to its callback.
constexpr const char *kPkiFile = "/data/pki.p12";

std::string record_path(const std::string &data, const char *name) { return data + "/misc/records/" + name; }

// An open lock on "<path>.lock"; released when destroyed.
struct RecordLock {
    int fd = -1;
    RecordLock(const std::string &path, int how) {
        fd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return;
        while (flock(fd, how) != 0) {
            if (errno != EINTR) {
                close(fd);
                fd = -1;
                return;
            }
        }
    }
    ~RecordLock() {
        if (fd >= 0)
            close(fd);
    }
    RecordLock(const RecordLock &) = delete;
    RecordLock &operator=(const RecordLock &) = delete;
};

// The ota_events directory, made when missing. Whoever owns it could remove a FIFO there and put one of
// their own in its place, and whoever else may write it as well: it must belong to the daemon's user or
// root, and it is narrowed to be writable by its owner only (the FIFOs found there are judged one by
// one, see own_fifo). false with errno set; refusal is set when a directory stands there that is not
// fit for the FIFOs (someone else's, not a directory, or others may write it and that cannot be
// undone), and left empty when the directory cannot be made or looked at.
bool events_dir(const std::string &data, std::string &dir, std::string &refusal) {
    dir = data + "/misc/ota_events";
    refusal.clear();
    if (make_dirs(dir, 0755) != 0)
        return false;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP)
            refusal = "not a directory";
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (ok && st.st_uid != geteuid() && st.st_uid != 0) {
        refusal = "the directory belongs to uid " + std::to_string(st.st_uid) + ", neither eolkeeper's user nor root";
        errno = EPERM;
        ok = false;
    } else if (ok && (st.st_mode & 022) && fchmod(fd, st.st_mode & 07755) != 0) {
        refusal = std::string("others may write the directory and it cannot be narrowed (") + strerror(errno) + ")";
        ok = false;
    }
    int err = errno;
    close(fd);
    errno = err;
    return ok;
}

// How often a refused trigger channel is tried again.
constexpr int kRefusedRetrySeconds = 2;

// Neither a non-directory at dir nor anything at path: the channel is missing, not taken.
bool nothing_at(const std::string &dir, const std::string &path) {
    struct stat st;
    if (lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return false;
    return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The two ends of a FIFO: ours for reading and a writer of our own, so that a writer that closes does
// not leave the reading end reporting a hang-up forever.
struct FifoEnds {
    int rd = -1, wr = -1;
};

// A FIFO is the daemon's own when it is ours with exactly the mode and group it is made with: then
// nobody but the writers allowed now can have opened it. Any other FIFO is made anew rather than
// narrowed, since a narrower mode does not close a writer that opened the FIFO before.
bool own_fifo(const struct stat &st, const FifoAccess &access, mode_t want) {
    return S_ISFIFO(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == want &&
           (access.group == static_cast<gid_t>(-1) || st.st_gid == access.group);
}

int open_fifo(const std::string &path, const FifoAccess &access, FifoEnds &ends) {
    const mode_t want = access.group == static_cast<gid_t>(-1) ? 0600 : 0620;
    bool created = false;
    struct stat before = {};
    for (int tries = 0;; ++tries) {
        if (mkfifo(path.c_str(), want) == 0) {
            created = true;
            break;
        }
        if (errno != EEXIST || lstat(path.c_str(), &before) != 0)
            return -1;
        if (!S_ISFIFO(before.st_mode)) {
            errno = EEXIST;
            return -1;  // not a FIFO: refused, never removed
        }
        if (own_fifo(before, access, want))
            break;
        // Two rounds at most: whoever keeps putting a FIFO back is refused like any foreign object.
        if (tries > 0) {
            errno = EPERM;
            return -1;
        }
        dbglog(LOGGIT_INFO, "Making %s anew (owner %u, group %u, mode %04o)\n", path.c_str(),
               static_cast<unsigned>(before.st_uid), static_cast<unsigned>(before.st_gid),
               static_cast<unsigned>(before.st_mode & 07777));
        if (unlink(path.c_str()) != 0 && errno != ENOENT)
            return -1;
    }
    int rd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (rd < 0)
        return -1;
    struct stat st;
    bool ok = fstat(rd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == geteuid();
    if (created) {
        // The new FIFO is narrower than wanted until here (the umask), never wider.
        if (ok && access.group != static_cast<gid_t>(-1) && st.st_gid != access.group)
            ok = fchown(rd, static_cast<uid_t>(-1), access.group) == 0;
        if (ok && (st.st_mode & 07777) != want)
            ok = fchmod(rd, want) == 0;
    } else {
        // The FIFO opened is the one judged above.
        ok = ok && st.st_dev == before.st_dev && st.st_ino == before.st_ino && own_fifo(st, access, want);
    }
    int wr = ok ? open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW) : -1;
    if (wr < 0) {
        close(rd);
        errno = ok ? errno : EPERM;
        return -1;
    }
    ends.rd = rd;
    ends.wr = wr;
    return 0;
}

void listen_events(std::string path, int kind, event_callback cb, void *context, FifoEnds ends) {
    dbglog(LOGGIT_DBG, "type=%d, tid=%ld\n", kind, static_cast<long>(gettid()));
    for (;;) {
        dbglog(LOGGIT_DBG, "waiting event from %s, %d\n", path.c_str(), ends.rd);
        struct pollfd pfd = {ends.rd, POLLIN, 0};
        int n = poll(&pfd, 1, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            dbglog(LOGGIT_ERR, "Failed to epoll wait: %m\n");
            break;
        }
        char buf[kRecordMax + 1] = {};
        ssize_t got = read(ends.rd, buf, kRecordMax);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (got < 0) {
            dbglog(LOGGIT_ERR, "Failed to read: %m\n");
            break;
        }
        // The rest of an overlong message is not a message of its own.
        char rest[256];
        while (got == static_cast<ssize_t>(kRecordMax) && read(ends.rd, rest, sizeof rest) > 0) {
        }
        dbglog(LOGGIT_INFO, "incoming event from '%s': %s\n", path.c_str(), printable(std::string_view(buf, strnlen(buf, static_cast<size_t>(got)))).c_str());
        if (buf[0] != '1')
            continue;
        dbglog(LOGGIT_INFO, "will callback to %d\n", kind);
        EolStatusRecord status = {};
        void *arg = nullptr;
        if (kind == EVENT_GET_EOL)
            arg = &status;
        else if (kind == EVENT_PKIREADY)
            arg = const_cast<char *>(kPkiFile);
        cb(kind, context, arg);
        dbglog(LOGGIT_DBG, "callback is executed\n");
    }
    close(ends.rd);
    close(ends.wr);
}

}  // namespace

const char *event_name(int kind) { return kind >= 0 && kind < EVENT_COUNT ? kEventNames[kind] : "unknown"; }

int record_exists(const std::string &data, const char *name) {
    if (!name) {
        dbglog(LOGGIT_ERR, "Invalid param\n");
        return 0;
    }
    std::string path = record_path(data, name);
    if (access(path.c_str(), F_OK) != 0)
        return 0;
    dbglog(LOGGIT_INFO, "found existent file %s\n", path.c_str());
    return 1;
}

int record_read(const std::string &data, const char *name, std::string &out) {
    std::string path = record_path(data, name);
    RecordLock lock(path, LOCK_SH);
    if (lock.fd < 0) {
        dbglog(LOGGIT_ERR, "Failed to lock: %m\n");
        return -1;
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        dbglog(LOGGIT_ERR, "Failed to open %s: %m\n", path.c_str());
        return -1;
    }
    char buf[kRecordMax + 1] = {};
    size_t have = 0;
    while (have < kRecordMax) {
        ssize_t n = read(fd, buf + have, kRecordMax - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            dbglog(LOGGIT_ERR, "Failed to read: %m\n");
            close(fd);
            return -1;
        }
        if (n == 0)
            break;
        have += static_cast<size_t>(n);
    }
    close(fd);
    out.assign(buf, strnlen(buf, have));
    if (out.empty())
        dbglog(LOGGIT_INFO, "Invalid content\n");
    dbglog(LOGGIT_INFO, "got content from %s\n", path.c_str());
    return 0;
}

int record_write(const std::string &data, const char *name, const std::string &text) {
    dbglog(LOGGIT_DBG, "record=%s, content=%s\n", name, text.c_str());
    std::string path = record_path(data, name);
    RecordLock lock(path, LOCK_EX);
    if (lock.fd < 0) {
        dbglog(LOGGIT_ERR, "Failed to lock: %m\n");
        return -1;
    }
    std::string content = text.substr(0, std::min(text.size(), kRecordMax - 1));
    content.push_back('\0');
    if (write_file_atomic(path, content, 0664) != 0) {
        dbglog(LOGGIT_ERR, "Failed to write: %m\n");
        return -1;
    }
    dbglog(LOGGIT_INFO, "saved to %s\n", path.c_str());
    return 0;
}

int record_remove(const std::string &data, const char *name) {
    std::string path = record_path(data, name);
    RecordLock lock(path, LOCK_EX);
    if (unlink(path.c_str()) != 0) {
        if (errno == ENOENT) {
            dbglog(LOGGIT_INFO, "Ignore nonexistent file %s: %m\n", path.c_str());
            return 0;
        }
        dbglog(LOGGIT_ERR, "Failed to remove %s: %m\n", path.c_str());
        return -1;
    }
    return 0;
}

int register_event(const std::string &data, int kind, event_callback cb, void *context, const FifoAccess &access) {
    std::string dir, refusal;
    FifoEnds ends;
    if (kind < 0 || kind >= EVENT_COUNT || !cb || !events_dir(data, dir, refusal) ||
        open_fifo(dir + "/" + kEventNames[kind], access, ends) != 0) {
        if (!refusal.empty())
            dbglog(LOGGIT_ERR, "Refusing event channel %s/%s: %s\n", dir.c_str(), event_name(kind), refusal.c_str());
        dbglog(LOGGIT_ERR, "Failed to mkfifo: %m\n");
        dbglog(LOGGIT_ERR, "Failed to init event callback\n");
        return 1;
    }
    // The FIFO is open before this returns: a message written from now on is delivered.
    try {
        std::thread(listen_events, dir + "/" + kEventNames[kind], kind, cb, context, ends).detach();
    } catch (const std::exception &) {
        dbglog(LOGGIT_ERR, "Failed to create msg thread\n");
        close(ends.rd);
        close(ends.wr);
        return 1;
    }
    return 0;
}

void wait_trigger(const std::string &data, const FifoAccess &access) {
    std::string dir, refusal;
    FifoEnds ends;
    const std::string path = data + "/misc/ota_events/eolkeeper";
    // Something at the path that is not a FIFO (a file, a link) is not a trigger channel, and must not
    // stand for a pulled trigger: whoever can place it there could start the end-of-line procedure.
    // Neither must a directory that someone else holds. Only where nothing exists and nothing can be
    // made does the unit go on without a trigger.
    for (bool told = false;; told = true) {
        if (events_dir(data, dir, refusal) && open_fifo(path, access, ends) == 0)
            break;
        const int err = errno;
        if (refusal.empty() && nothing_at(dir, path)) {
            dbglog(LOGGIT_ERR, "Unable to initialize trigger channel %s err(%d)=%s", path.c_str(), err, strerror(err));
            return;
        }
        if (refusal.empty())
            refusal = std::string("not our own FIFO (") + strerror(err) + ")";
        if (!told)
            dbglog(LOGGIT_ERR, "Refusing trigger channel %s: %s; still untriggered, retrying every %d s\n", path.c_str(),
                   refusal.c_str(), kRefusedRetrySeconds);
        sleep(kRefusedRetrySeconds);
    }
    dbglog(LOGGIT_INFO, "Trigger channel %s is open\n", path.c_str());
    for (;;) {
        struct pollfd pfd = {ends.rd, POLLIN, 0};
        int n = poll(&pfd, 1, 5000);
        if (n == 0) {
            dbglog(LOGGIT_INFO, "Wait for some time to trigger\n");
            continue;
        }
        if (n < 0) {
            if (errno != EINTR)
                dbglog(LOGGIT_INFO, "select() %s", strerror(errno));
            continue;
        }
        unsigned char buf[8];
        ssize_t got = read(ends.rd, buf, sizeof buf);
        if (got >= 1 && buf[0] == 0x01)
            break;
    }
    close(ends.rd);
    close(ends.wr);
}

FifoAccess fifo_access_from_config(const std::string &config_file) {
    FifoAccess a;
    std::string name;
    if (cfg_string(config_file, {"event_fifo_group"}, name) != 0)
        return a;
    struct group gr, *res = nullptr;
    char buf[4096];
    if (getgrnam_r(name.c_str(), &gr, buf, sizeof buf, &res) == 0 && res)
        a.group = res->gr_gid;
    else
        dbglog(LOGGIT_ERR, "Unknown group %s for the event FIFOs\n", name.c_str());
    return a;
}

}  // namespace eolk
