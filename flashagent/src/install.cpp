// The install routine: state checks, the ATOMIC-UPDATE group's slot, extraction of the package into a
// fresh private directory, the sequence file and install description, the flash sequence, and the
// optional version check afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "flashecu_internal.h"
#include "install_desc.h"
#include "safezip.h"
#include "seq_parser.h"
#include "sequence.h"

namespace {

// Runs one package install for an ECU and reports 2 (busy), 3 (done) or 4 (failed). uds_ua_install
// validates the request, finds the ECU through the published handle, checks its connection flags
// and takes its atomic group's slot when it has one. Under the state lock it then moves the ECU
// into UPDATE_PRE_INSTALL. Install::run goes through unpack, prepare, flash and check_version,
// stopping at the first failure with UPDATE_FAILED. These steps share the ECU's extraction_dir,
// sec_lib_path and seq_parser fields, which are cleared or freed before run returns.
constexpr int kBusy = 2;
constexpr int kDone = 3;
constexpr int kFailed = 4;
// Longest extraction path accepted. Longer targets fail with ENAMETOOLONG before anything is
// removed.
constexpr size_t kMaxDir = 2047;

// Moves the install state under the ECU's state lock and wakes whoever waits for a change.
void set_state(ecu_config *e, agent_state to) {
    pthread_mutex_lock(&e->state_lock);
    agent_state from = e->state;
    __atomic_store_n(&e->state, to, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&e->state_cond);
    pthread_mutex_unlock(&e->state_lock);
    // Going straight from UPDATE_PRE_INSTALL to an end state means no flash ran (the version was
    // already installed, or unpack or prepare failed), so the transition is logged at error level.
    const bool loud = from == UPDATE_PRE_INSTALL && (to == UPDATE_COMPLETED || to == UPDATE_FAILED);
    FA_LOG(loud ? FA_LOG_ERR : FA_LOG_INFO, "Agent States transitioned from  %s --> %s\n", agent_state_names[from],
           agent_state_names[to]);
}

// The group's slot, held for the whole install of one member.
class GroupSlot {
  public:
    // The busy flag, not the mutex, is held across the install. The mutex is taken only briefly,
    // and a waiter sleeps on the condition until the holder's destructor clears the flag and
    // signals one waiter.
    explicit GroupSlot(atomic_group *g, const char *ecu_name) : g_(g) {
        pthread_mutex_lock(&g_->lock);
        while (g_->busy) {
            FA_LOG(FA_LOG_INFO, "%s: Waiting for other package to be installed", ecu_name);
            pthread_cond_wait(&g_->cond, &g_->lock);
        }
        g_->busy = 1;
        pthread_mutex_unlock(&g_->lock);
    }
    ~GroupSlot() {
        pthread_mutex_lock(&g_->lock);
        g_->busy = 0;
        pthread_cond_signal(&g_->cond);
        pthread_mutex_unlock(&g_->lock);
    }
    GroupSlot(const GroupSlot &) = delete;
    GroupSlot &operator=(const GroupSlot &) = delete;

  private:
    atomic_group *g_;
};

bool is_dir(const std::string &p) {
    struct stat st;
    // Uses lstat, so a link counts as neither a directory nor a file here, even when its target is
    // one.
    return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool is_file(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Makes the directory and its missing parents with mode 0700. 0 or -1 (errno set).
int make_dirs(const std::string &path) {
    // Calls mkdir on each prefix that ends before a slash and then on the whole path: "/a/b" tries
    // "/a", then "/a/b". Prefixes ending in a slash (from doubled slashes) are skipped, and EEXIST
    // is passed over. The final lstat check catches an existing entry that is not a directory.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i != path.size() && path[i] != '/')
            continue;
        std::string part = path.substr(0, i);
        if (part.empty() || part.back() == '/')
            continue;
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return -1;
    }
    return is_dir(path) ? 0 : (errno = ENOTDIR, -1);
}

std::string strip_slashes(std::string p) {
    // A lone "/" is kept: "/tmp//" becomes "/tmp", and "/" stays "/".
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// Removes what is at path without following a link. 0 when nothing is left.
int remove_path(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? 0 : -1;
    // lstat reports a link as itself, so a link is unlinked rather than descended into.
    if (S_ISDIR(st.st_mode))
        return safezip_remove_tree(path.c_str());
    return unlink(path.c_str());
}

// The package file must be a regular file that only its owner can write.
const char *package_refusal(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0)
        return strerror(errno);
    if (S_ISLNK(st.st_mode))
        return "the package file is a link";
    if (!S_ISREG(st.st_mode))
        return "the package file is not a regular file";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        return "others than its owner can write the package file";
    return nullptr;
}

// Extracts archive into the existing directory dir; the failure text is set for the package.
bool extract(const char *archive, const std::string &dir, const char *pkg) {
    // The unzip command text appears only in log lines and the failure message. The extraction
    // itself is done by safezip_extract, passing 0700 and 0600 as modes.
    std::string cmd = std::string("unzip -o ") + archive + " -d " + dir;
    FA_LOG(FA_LOG_DBG, "unzip command: %s\n", cmd.c_str());
    char why[512];
    int refused = 0;
    if (safezip_extract(archive, dir.c_str(), 0700, 0600, why, sizeof why, &refused) != 0) {
        FA_LOG(FA_LOG_ERR, "%s\n", why);
        // error=2 is logged when safezip flagged a refusal, and 1 for any other failure.
        FA_LOG(FA_LOG_ERR, "shell: %s  error=%d\n", cmd.c_str(), refused ? 2 : 1);
        fail_text(pkg, "%s failed!!", cmd.c_str());
        return false;
    }
    return true;
}

struct Install {
    uds_agent_handle *h;
    ecu_config *e;
    const ua_request *req;
    std::string dir;  // the extraction directory, once made

    // Steps 11 to 14: the extraction directory, the package and its security plug-in. false: failed.
    bool unpack() {
        const char *pkg = req->package_name;
        std::string base;
        // The base directory is chosen in this order: extract_path (created here when missing),
        // then cache_dir, then the package file's own directory.
        if (e->extract_path && e->extract_path[0]) {
            base = strip_slashes(e->extract_path);
            if (!is_dir(base) && make_dirs(base) != 0) {
                FA_LOG(FA_LOG_ERR, "Can not create directory\n");
                fail_text(pkg, "Could not create directory: %s!!", base.c_str());
                return false;
            }
        } else if (e->cache_dir && e->cache_dir[0]) {
            base = strip_slashes(e->cache_dir);
        } else {
            const char *slash = strrchr(req->package_path, '/');
            // Example: "pkg.zip" has no slash and gives "."; "/pkg.zip" gives an empty prefix,
            // which is turned into "/".
            base = slash ? std::string(req->package_path, slash) : ".";
            if (base.empty())
                base = "/";
        }
        std::string name;
        // Only the letters and digits of the type are kept. Example: type "ECU_A-1", version "2.0"
        // and base "/data" give the target "/data/ECUA1-2.0".
        for (const char *p = req->type; *p; ++p)
            if (isalnum(static_cast<unsigned char>(*p)))
                name += *p;
        std::string target = (base == "/" ? "" : base) + "/" + name + "-" + req->version;
        if (target.size() > kMaxDir) {
            fail_text(pkg, "Could not create directory: %s!!", strerror(ENAMETOOLONG));
            return false;
        }
        FA_LOG(FA_LOG_INFO, "Main Binary Directory %s\n", target.c_str());
        // Any directory left from an earlier install is removed before the fresh one is made. A
        // missing target counts as success.
        if (remove_path(target) != 0) {
            fail_text(pkg, "Could not remove directory: %s!!", strerror(errno));
            return false;
        }
        // Fresh and private: nobody else may have placed anything in it.
        if (make_dirs(base) != 0 || mkdir(target.c_str(), 0700) != 0) {
            fail_text(pkg, "Could not create directory: %s!!", strerror(errno));
            return false;
        }
        dir = target;
        strcpy_s(e->extraction_dir, dir.c_str(), sizeof e->extraction_dir);
        // The package is checked only after dir is set, so run's cleanup also removes the empty
        // directory when the package is refused.
        if (const char *why = package_refusal(req->package_path)) {
            FA_LOG(FA_LOG_ERR, "Refusing %s: %s\n", req->package_path, why);
            fail_text(pkg, "unzip -o %s -d %s failed!!", req->package_path, dir.c_str());
            return false;
        }
        if (!extract(req->package_path, dir, pkg))
            return false;
        const std::string sec_zip = dir + "/libecusecalgo.zip";
        const std::string sec_dir = dir + "/security";
        bool have_sec = false;
        if (is_file(sec_zip)) {
            // A security library archive inside the package is unpacked into its own fresh
            // security subdirectory, replacing any security entry the package held.
            if (remove_path(sec_dir) != 0 || mkdir(sec_dir.c_str(), 0700) != 0 || !extract(sec_zip.c_str(), sec_dir, pkg)) {
                fail_text(pkg, "Could not extract Security Algorithm Library!!");
                return false;
            }
            have_sec = true;
        } else {
            FA_LOG(FA_LOG_INFO, "WARN: Security Details not present!!\n");
        }
        FA_LOG(FA_LOG_INFO, "Binary Path: %s\n", dir.c_str());
        // A path from the configuration (sec_lib_flag set) is left alone. Otherwise the extracted
        // library is used, or the path is emptied, and run empties it again afterwards.
        if (!e->sec_lib_flag) {
            FA_LOG(FA_LOG_INFO, "security library path not prvided in config\n");
            if (have_sec)
                snprintf(e->sec_lib_path, sizeof e->sec_lib_path, "%s/libecusecalgo.so", sec_dir.c_str());
            else
                e->sec_lib_path[0] = '\0';
        }
        return true;
    }

    // Steps 15 and 16: the sequence with its transfer data bound, attached to the ECU. false: failed.
    bool prepare() {
        const char *pkg = req->package_name;
        const std::string seq_path = dir + "/SeqFileConfiguration";
        const std::string xml_path = dir + "/install.xml";
        // Both files must be regular files in the extraction directory, not links.
        if (!is_file(seq_path)) {
            fail_text(pkg, "SeqFileConfiguration file is not in the %s, Ignoring installation", req->package_path);
            FA_LOG(FA_LOG_ERR, "sanity check failed\n");
            return false;
        }
        if (!is_file(xml_path)) {
            fail_text(pkg, "install.xml file is not in the %s, Ignoring installation", req->package_path);
            FA_LOG(FA_LOG_ERR, "sanity check failed\n");
            return false;
        }
        seq_parser *seq = parse_seq_file(seq_path.c_str(), nullptr);
        if (!seq) {
            fail_text(pkg, "SeqFileConfiguration parsing failed !!");
            return false;
        }
        install_desc *desc = parse_install_xml(req->type, xml_path.c_str(), dir.c_str(), pkg);
        if (!desc) {
            FA_LOG(FA_LOG_ERR, "install.xml parsing failed !!\n");
            set_custom_message(pkg, "install.xml parsing failed !!");
            free_seq_parser(seq);
            return false;
        }
        // total_bytes and data_format come from the install description and are set before the
        // sequence is built.
        e->total_bytes = desc->total_size;
        e->data_format = static_cast<uint8_t>(desc->data_format);
        int rc = create_seq_from_xml(seq, desc);
        // The description is needed only to build the sequence, so it is freed at once. The
        // sequence stays attached to the ECU until flash frees it.
        free_seq_file_parser(desc);
        if (rc != 0) {
            FA_LOG(FA_LOG_ERR, "Something went wrong while creating Sequences!!\n");
            set_custom_message(pkg, "Something went wrong while creating Sequences!!");
            free_seq_parser(seq);
            return false;
        }
        e->seq_parser = seq;
        return true;
    }

    // Step 17: the sequence on a fresh connection. true when it passed.
    bool flash() {
        set_state(e, UPDATE_IN_PROGRESS);
        // A version read that began before the state changed still owns the ECU's connection number;
        // reads that begin now answer the stored version and leave the connection alone.
        pthread_mutex_lock(&e->lock);
        pthread_mutex_unlock(&e->lock);
        // connect_ecu returns nothing that is used here; success is read from the established
        // flag.
        connect_ecu(e, h->timer);
        bool ok = false;
        if (!flag_get(e->established)) {
            fail_text(req->package_name, "Connection not established");
        } else {
            flush_buffer(e);
            print_seq_info(static_cast<seq_parser *>(e->seq_parser));
            ok = execute_sequence(e, req->package_name) == 0;
        }
        // The connection and the sequence are released on both outcomes, so a failed flash leaves
        // neither attached to the ECU.
        release_connection(e, h->timer);
        free_seq_parser(static_cast<seq_parser *>(e->seq_parser));
        e->seq_parser = nullptr;
        return ok;
    }

    // Step 18: the version read back after a flash that passed. The result code.
    int check_version() {
        FA_LOG(FA_LOG_INFO, "Seems installation completed, checking for installed version\n");
        // UPDATE_COMPLETED is set before the optional version read, so a read failure or mismatch
        // below moves the ECU on to UPDATE_FAILED.
        set_state(e, UPDATE_COMPLETED);
        if (!e->check_version)
            return kDone;
        if (e->check_version_wait > 0)
            std::this_thread::sleep_for(std::chrono::seconds(e->check_version_wait));
        // Success requires both a zero return and a non-null vr.version.
        ua_request vr{req->type, req->package_name, nullptr, req->package_path, nullptr, 0};
        if (get_ecu_version(&vr) != 0 || !vr.version) {
            const char *text = "Read version failed!!, Marking as a failed!!";
            FA_LOG(FA_LOG_ERR, "%s for %s\n", text, req->type);
            set_custom_message(req->package_name, text);
            set_state(e, UPDATE_FAILED);
            return kFailed;
        }
        // Example: target "2.1" with read-back "2.0" gives kFailed, and both versions go into the
        // custom message.
        if (strcmp(vr.version, e->target_version) != 0) {
            char text[400];
            snprintf(text, sizeof text, "Installed version(%s) and deployed version(%s) did not match!!", vr.version,
                     e->target_version);
            FA_LOG(FA_LOG_ERR, "%s for %s\n", text, req->type);
            set_custom_message(req->package_name, text);
            set_state(e, UPDATE_FAILED);
            return kFailed;
        }
        FA_LOG(FA_LOG_INFO, "Installation completed Successfully for %s\n", req->type);
        return kDone;
    }

    // Steps 10 to 20, with the ECU in UPDATE_PRE_INSTALL.
    int run() {
        int rc = kFailed;
        // When the stored version equals the offered one, the install is skipped and reported done
        // without touching the package.
        if (strcmp(e->version, req->version) == 0) {
            FA_LOG(FA_LOG_ERR, "ECU Already Updated with this %s version, %s\n", req->version, e->name);
            set_state(e, UPDATE_COMPLETED);
            rc = kDone;
        } else {
            FA_LOG(FA_LOG_INFO, "Install: type=%s pkg name=%s ver=%s\n", req->type, req->package_name, req->version);
            if (!unpack()) {
                FA_LOG(FA_LOG_ERR, "Unable to extract %s file\n", req->package_path);
                set_state(e, UPDATE_FAILED);
            } else if (!prepare()) {
                set_state(e, UPDATE_FAILED);
            } else if (!flash()) {
                set_state(e, UPDATE_FAILED);
            } else {
                rc = check_version();
            }
        }
        FA_LOG(FA_LOG_INFO, "OUT: ret_status=%d, ECU Current State: %s\n", rc, agent_state_names[state_get(e->state)]);
        if (!e->sec_lib_flag)
            e->sec_lib_path[0] = '\0';
        // The extraction directory is removed whatever the outcome. A failed removal is only
        // logged and does not change rc.
        if (!dir.empty() && remove_path(dir) != 0)
            FA_LOG(FA_LOG_ERR, "Could not remove directory %s: %s\n", dir.c_str(), strerror(errno));
        e->extraction_dir[0] = '\0';
        return rc;
    }
};

bool bad_version(const char *v) {
    // The version becomes one path component of the extraction directory, so empty, ".", ".." and
    // anything containing a slash are refused. Example: "../x" fails on its slash.
    return strchr(v, '/') || strcmp(v, ".") == 0 || strcmp(v, "..") == 0 || v[0] == '\0';
}

}  // namespace

extern "C" int uds_ua_install(void *arg) {
    auto *req = static_cast<ua_request *>(arg);
    if (req && req->package_name)
        ua_clear_custom_message(req->package_name);
    if (!req || !req->type || !req->package_name || !req->package_path || !req->version || bad_version(req->version)) {
        fail_text(req ? req->package_name : nullptr, "Invalid Argument recieved from UA Library");
        return kFailed;
    }
    FA_LOG(FA_LOG_INFO, "IN: type: %s pkgName: %s pkgFile: %s Version: %s Rollback: %s\n", req->type,
           req->package_name, req->package_path, req->version, req->rollback ? "Yes" : "No");
    // While ref is held, the agent's stop waits for this call to return. A null handle means the
    // agent is not running.
    RoutineRef ref;
    uds_agent_handle *h = ref.get();
    ecu_config *e = h ? find_ecu(h, req->type) : nullptr;
    if (!e) {
        fail_text(req->package_name, "Could not find registered ECU, Make sure type handler specified is correct");
        return kFailed;
    }
    if (!flag_get(e->established)) {
        fail_text(req->package_name, "Connection not established");
        return kFailed;
    }
    if (!flag_get(e->link_up)) {
        fail_text(req->package_name,
                  "Transport is down, please make sure that interface is UP before communication starts");
        return kFailed;
    }
    // An empty stored version with a rollback wait configured makes the call sleep that many
    // seconds before going on.
    if (e->version[0] == '\0' && e->rollback_wait > 0) {
        FA_LOG(FA_LOG_INFO, "Waiting for ECU to restart correctly\n");
        std::this_thread::sleep_for(std::chrono::seconds(e->rollback_wait));
    }
    atomic_group *group = nullptr;
    // An ECU that names an atomic group must find it by name among the handle's groups. Because
    // the loop does not break, the last matching group is used.
    if (e->atomic_name) {
        for (atomic_group *g = h->groups; g; g = g->next)
            if (strcmp(g->name, e->atomic_name) == 0)
                group = g;
        if (!group) {
            fail_text(req->package_name, "Atomic Handler defined but did not registered!!");
            return kFailed;
        }
        FA_LOG(FA_LOG_INFO, "Got %s\n", group->name);
    }
    // The slot is taken before the state check and released when the function returns, including
    // the kBusy return, so members of a group install one at a time.
    std::optional<GroupSlot> slot;
    if (group)
        slot.emplace(group, e->name);

    // The state decides under the ECU's state lock; the offered version becomes the target only
    // when this call goes on, so a refused call never changes a running install's target.
    pthread_mutex_lock(&e->state_lock);
    for (;;) {
        agent_state s = e->state;
        // Example without a group: a second call for the same ECU that finds UPDATE_PRE_INSTALL
        // waits for the first call to move on. It returns kBusy once the first reaches
        // UPDATE_IN_PROGRESS; if the first reaches an end state instead, it resets that state to
        // UPDATE_NONE and proceeds.
        if (s == UPDATE_IN_PROGRESS) {
            pthread_mutex_unlock(&e->state_lock);
            return kBusy;
        }
        if (s == UPDATE_PRE_INSTALL) {
            FA_LOG(FA_LOG_ERR, "Un-handled Agent State = %s", agent_state_names[s]);
            pthread_cond_wait(&e->state_cond, &e->state_lock);
            continue;
        }
        if (s == UPDATE_COMPLETED || s == UPDATE_FAILED) {
            __atomic_store_n(&e->state, UPDATE_NONE, __ATOMIC_RELEASE);
            FA_LOG(FA_LOG_INFO, "Agent States transitioned from  %s --> %s\n", agent_state_names[s],
                   agent_state_names[UPDATE_NONE]);
        }
        break;
    }
    strcpy_s(e->target_version, req->version, sizeof e->target_version);
    __atomic_store_n(&e->state, UPDATE_PRE_INSTALL, __ATOMIC_RELEASE);
    pthread_cond_broadcast(&e->state_cond);
    pthread_mutex_unlock(&e->state_lock);
    FA_LOG(FA_LOG_INFO, "Agent States transitioned from  %s --> %s\n", agent_state_names[UPDATE_NONE],
           agent_state_names[UPDATE_PRE_INSTALL]);

    Install inst{h, e, req, {}};
    return inst.run();
}
