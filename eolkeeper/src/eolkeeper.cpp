// The boot helper's start-up, EOL loop, EOL procedure and PKI-ready handling.
#include "eolkeeper.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "basekit_log.h"
#include "bootcfg.h"
#include "certcheck.h"
#include "certkit.h"
#include "procstop.h"
#include "supervisor.h"
#include "sysutil.h"

namespace eolk {

namespace {

// Printed by -v and logged at start-up.
constexpr const char *kVersionName = "eolkeeper-json";
constexpr const char *kVersionText = "release_v1.0.0-2-g18a8a44-dirty";
// Three colon-separated fields. With sn appended as the fourth, devid_serial in pki_work gets the
// serial back from the tree's device id.
constexpr const char *kDevIdPrefix = "urn:vantrelli:device:";
// Read from dm_tree.pki and written as tree nodes in this order. Each key is also a row of the
// tree key table.
constexpr const char *kServerCertKeys[] = {"server_key_file", "server_cert_file", "server_ca_file",
                                           "signature_ca_file"};
// The pause before eol_loop retries after a failed EOL attempt.
constexpr unsigned kRetrySeconds = 60;

void usage() {
    printf("Usage:\n"
           "  -o orvix home directory path\n"
           "  -d orvix data directory path\n"
           "  -v show versions\n"
           "  -l set log level\n"
           "  -t manually trigger EOL event\n"
           "  -b run in background\n"
           "  -L indicate output log paths\n"
           "  -C indicate configuration ini path\n"
           "  -p tree and certs preprovisioned\n"
           "  -h output help information\n");
}

// Also the source of app_list, whose applications are stopped before an EOL run.
std::string supervisor_config(const BootContext &ctx) { return join_path({ctx.home, "etc/vitalwatch.json"}); }

std::string misc_path(const BootContext &ctx, const char *name) { return join_path({ctx.data, "misc", name}); }

bool file_exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

// The first line of a file, without its line end.
bool first_line(const std::string &path, std::string &line) {
    // A missing or empty file gives false. A trailing CR is dropped so that files with CRLF line
    // ends compare equal.
    std::ifstream in(path);
    if (!in || !std::getline(in, line))
        return false;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return true;
}

// Fills the caller's tm with local time. set_eol_triggering uses it for the record text and for
// the stored date fields.
std::string now_text(struct tm &tm) {
    time_t t = time(nullptr);
    localtime_r(&t, &tm);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// The boot configuration's dm_tree.dm_tree_node entries as key and expanded string value, in file
// order; a value that is not a string is left out.
template <class F> int for_each_tree_node(const BootContext &ctx, F &&f) {
    json_ptr nodes;
    // When dm_tree.dm_tree_node is missing or is not an object, -1 is returned and f is never
    // called.
    if (cfg_object(ctx.config, {"dm_tree", "dm_tree_node"}, nodes) != 0)
        return -1;
    json_object_object_foreach(nodes.get(), key, val) {
        std::string value;
        // A non-string value or a failed expansion skips only that entry. Only f returning false
        // ends the walk, and the result is 0 even then.
        if (!json_object_is_type(val, json_type_string)) {
            dbglog(LOGGIT_INFO, "Value of %s is not a text, not written\n", key);
            continue;
        }
        if (!expand_env(json_object_get_string(val), value)) {
            dbglog(LOGGIT_ERR, "Invalid val of %s\n", key);
            continue;
        }
        if (!f(std::string(key), value))
            break;
    }
    return 0;
}

// The tool home is always set. On failure the root is cleared, so later tree calls fail with -1
// instead of using a stale root.
bool refresh_tree(BootContext &ctx) {
    ctx.tree.home = ctx.home;
    if (cfg_string(ctx.config, {"dm_tree", "work_dir"}, ctx.tree.root) != 0) {
        ctx.tree.root.clear();
        return false;
    }
    return true;
}

int clean_work_dirs(const BootContext &ctx) {
    json_ptr dirs;
    if (cfg_object(ctx.config, {"work_dir"}, dirs) != 0) {
        dbglog(LOGGIT_ERR, "No Configuration found\n");
        return -1;
    }
    int rc = 0;
    json_object_object_foreach(dirs.get(), name, val) {
        // An entry named etc is never cleaned; the default configuration lives under data/etc.
        if (strcmp(name, "etc") == 0)
            continue;
        std::string dir;
        if (!json_object_is_type(val, json_type_string) || !expand_env(json_object_get_string(val), dir)) {
            dbglog(LOGGIT_ERR, "Invalid val of %s\n", name);
            rc = -1;
            continue;
        }
        // Each directory is emptied and then recreated with mode 0755. A failure on one entry is
        // remembered in rc but does not stop the others.
        if (clean_dir(dir) != 0) {
            dbglog(LOGGIT_ERR, "Failed to remove '%s'\n", dir.c_str());
            rc = -1;
        } else if (make_dirs(dir, 0755) != 0) {
            dbglog(LOGGIT_ERR, "Failed to create '%s'\n", dir.c_str());
            rc = -1;
        } else {
            dbglog(LOGGIT_INFO, "cleaned work dir: '%s'\n", dir.c_str());
        }
    }
    return rc;
}

}  // namespace

// Callers include the SET_EOL event thread, check_node_set and the manual -t path. Only the flag
// fields are shared with eol_loop, and they are set under eol_lock.
int set_eol_triggering(BootContext &ctx) {
    struct tm tm;
    std::string stamp = now_text(tm);
    // The new flag is written before the old one goes, so that a power cut in between leaves a
    // unit that provisions again rather than one that never does.
    if (record_write(ctx.data, kTriggeringRecord, stamp) != 0) {
        dbglog(LOGGIT_ERR, "Failed to save timestamp to eol flag\n");
        return -1;
    }
    if (record_exists(ctx.data, kTriggeredRecord)) {
        dbglog(LOGGIT_INFO, "eol was triggered before, need to remove the flag\n");
        if (record_remove(ctx.data, kTriggeredRecord) != 0) {
            dbglog(LOGGIT_ERR, "Failed to remove eol flag\n");
            return -1;
        }
    }
    {
        std::lock_guard<std::mutex> g(ctx.eol_lock);
        ctx.eol_requested = true;
        // tm_year is years since 1900, so 2024 is stored as 124. Month is stored 1-based, for
        // example 1 for January.
        ctx.year = static_cast<unsigned char>(tm.tm_year);
        ctx.month = static_cast<unsigned char>(tm.tm_mon + 1);
        ctx.day = static_cast<unsigned char>(tm.tm_mday);
        ctx.hour = static_cast<unsigned char>(tm.tm_hour);
        ctx.minute = static_cast<unsigned char>(tm.tm_min);
    }
    // eol_loop's wait checks eol_requested, so a notify with no one waiting is not lost.
    ctx.eol_cond.notify_all();
    dbglog(LOGGIT_INFO, "eol flag is set as triggering at %04d-%02d-%02d %02d:%02d\n", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
    return 0;
}

int write_server_certs(BootContext &ctx) {
    int rc = 0;
    // Every key is attempted even after a failure. The result is -1 if any key failed.
    for (const char *key : kServerCertKeys) {
        std::string file;
        if (cfg_string(ctx.config, {"dm_tree", "pki", key}, file) != 0) {
            dbglog(LOGGIT_ERR, "Invalid val of %s\n", key);
            rc = -1;
            continue;
        }
        // tree_write_key returns 0 for a key missing from the table, so only a missing root, a
        // tool that cannot run, or a failed write count here.
        if (tree_write_key(ctx.tree, key, file) != 0) {
            dbglog(LOGGIT_ERR, "Failed to write %s\n", key);
            rc = -1;
        }
    }
    if (rc != 0)
        dbglog(LOGGIT_ERR, "Failed to update server certs\n");
    return rc;
}

int eol_procedure(BootContext &ctx) {
    // The steps run in order: work dirs, certificates, tree root, nodes, device id, server URL,
    // server certificates, sync. The first failure returns -1 and leaves the earlier steps done.
    // Callers hold run_lock.
    if (clean_work_dirs(ctx) != 0)
        return -1;
    const std::string src = join_path({ctx.home, "InVehicle-Certs"});
    // Certificates are generated from home/InVehicle-Certs, with its config, into
    // data/InVehicle-Certs.
    if (generate_certs_from_config(src.c_str(), join_path({ctx.data, "InVehicle-Certs"}).c_str(),
                                   join_path({src, "config"}).c_str()) != 0)
        return -1;
    dbglog(LOGGIT_INFO, "certs are generated\n");

    if (!refresh_tree(ctx)) {
        dbglog(LOGGIT_ERR, "No dm tree path\n");
        return -1;
    }
    dbglog(LOGGIT_INFO, "dmtree_root: %s\n", ctx.tree.root.c_str());
    if (!file_exists(ctx.tree.root)) {
        dbglog(LOGGIT_INFO, "create dir: %s\n", ctx.tree.root.c_str());
        // The tree holds keys: readable by its owner only.
        if (make_dirs(ctx.tree.root, 0700) != 0) {
            dbglog(LOGGIT_ERR, "Failed to create dir: %m\n");
            return -1;
        }
    }

    bool all_written = true, tool_missing = false;
    int last = 0;
    // -1 from tree_write_key, meaning no root or a tool that cannot be run, stops the walk. Any
    // other non-zero status is remembered and the walk continues.
    if (for_each_tree_node(ctx, [&](const std::string &key, const std::string &value) {
            dbglog(LOGGIT_INFO, "Key: %s\n", key.c_str());
            last = tree_write_key(ctx.tree, key, value);
            if (last == -1) {
                tool_missing = true;
                return false;
            }
            if (last != 0)
                all_written = false;
            return true;
        }) != 0 ||
        tool_missing) {
        dbglog(LOGGIT_ERR, "Failed to dmtree_update, ret=%d\n", last);
        dbglog(LOGGIT_ERR, "Failed to gen dmtree from cfg file\n");
        return -1;
    }
    dbglog(LOGGIT_INFO, "basic dmtree was generated %s\n", all_written ? "successfully" : "with failures");
    // A node that could not be written fails the run, so that EOL is not recorded as done.
    if (!all_written)
        return -1;

    std::string sn;
    // For example, sn "X1" is written as the device_id node with the prefix in front, giving four
    // fields.
    if (cfg_string(ctx.config, {"vehicle_status", "sn"}, sn) != 0 ||
        tree_write_key(ctx.tree, "device_id", kDevIdPrefix + sn) != 0) {
        dbglog(LOGGIT_ERR, "Failed to update device id\n");
        return -1;
    }
    // Filled by the caller from dm_tree.production_url before each run.
    if (ctx.production_url.empty()) {
        dbglog(LOGGIT_ERR, "Invalid server url\n");
        return -1;
    }
    dbglog(LOGGIT_INFO, "server url: %s\n", ctx.production_url.c_str());
    if (tree_write_key(ctx.tree, "server_url", ctx.production_url) != 0) {
        dbglog(LOGGIT_ERR, "Failed to update cloud url\n");
        return -1;
    }
    if (write_server_certs(ctx) != 0)
        return -1;
    // Flushes the tree and certificates to storage before eol_loop records EOL as triggered.
    sync();
    dbglog(LOGGIT_INFO, "successfully generated certs and dmtree\n");
    return 0;
}

// Runs either on a detached thread started by on_pki_ready or directly in eolkeeper_main when an
// earlier PKI-ready run was left incomplete.
void pki_work(BootContext &ctx) {
    std::string key_file;
    bool have_key = cfg_string(ctx.config, {"dm_tree", "pki", "server_key_file"}, key_file) == 0;
    if (have_key) {
        size_t slash = key_file.find_last_of('/');
        // slash > 0 keeps a file directly under "/" from asking make_dirs for an empty path.
        if (slash != std::string::npos && slash > 0 && make_dirs(key_file.substr(0, slash), 0755) != 0)
            dbglog(LOGGIT_ERR, "Failed to create dir: %m\n");
    }
    {
        // Set on every path, including the one without a key, so on_pki_ready's wait always ends.
        std::lock_guard<std::mutex> g(ctx.worker_lock);
        ctx.worker_started = true;
    }
    ctx.worker_cond.notify_all();
    if (!have_key)
        return;

    // Held for the rest of the work so that it never overlaps eol_loop's EOL run or its triggered
    // pass.
    std::lock_guard<std::mutex> run(ctx.run_lock);
    std::string sn;
    if (cfg_string(ctx.config, {"vehicle_status", "sn"}, sn) != 0)
        return;
    dbglog(LOGGIT_INFO, "Device ID: %s\n", sn.c_str());
    const std::string devid_file = join_path({ctx.data, "InVehicle-Certs/dm_tree/DevInfo/DevId/value"});
    std::string devid, tree_sn;
    // A devid file that exists but has no readable first line is treated the same as a missing
    // one.
    bool have_devid = file_exists(devid_file);
    if (!have_devid)
        dbglog(LOGGIT_ERR, "No Dmtree present\n");
    else if (first_line(devid_file, devid))
        dbglog(LOGGIT_INFO, "DM_tree SID: %s\n", devid.c_str());
    else
        have_devid = false;
    bool have_field = have_devid && devid_serial(devid, tree_sn);

    std::string stop;
    if (cfg_string(ctx.config, {"eol", "stop_apps"}, stop) != 0) {
        dbglog(LOGGIT_ERR, "No config\n");
        return;
    }
    // Applications are stopped before the tree or the certificates change.
    stop_applications(stop);

    refresh_tree(ctx);
    // Trace: sn "X1" with a tree id "a:b:c:X1", or no id at all, gets only the certificate nodes.
    // An id "a:b:c:Y2", or one with fewer than four fields, runs the full EOL procedure.
    if (!have_devid || (have_field && tree_sn == sn)) {
        // A unit without a tree gets one holding the server certificates (the tool never makes it).
        if (!ctx.tree.root.empty() && !file_exists(ctx.tree.root) && make_dirs(ctx.tree.root, 0700) != 0)
            dbglog(LOGGIT_ERR, "Failed to create dir: %m\n");
        if (write_server_certs(ctx) != 0) {
            dbglog(LOGGIT_ERR, "Failed to update pki certs\n");
            return;
        }
    } else {
        // The full procedure needs the URL; it is read here because eol_loop may not have run yet.
        if (cfg_string(ctx.config, {"dm_tree", "production_url"}, ctx.production_url) != 0 ||
            eol_procedure(ctx) != 0) {
            dbglog(LOGGIT_ERR, "Failed to update pki certs\n");
            return;
        }
    }
    // Reached only on success. Every early return keeps the record, so the next start-up resumes
    // the work.
    record_remove(ctx.data, kPkiReadyRecord);
    dbglog(LOGGIT_INFO, "successfully updated pki server certs\n");
}

namespace {

// The context is the BootContext given to register_event in eolkeeper_main.
int on_set_eol(int, void *context, void *) { return set_eol_triggering(*static_cast<BootContext *>(context)); }

int on_get_eol(int, void *context, void *arg) {
    auto &ctx = *static_cast<BootContext *>(context);
    auto *rec = static_cast<EolStatusRecord *>(arg);
    // Read under eol_lock so that the status and date fields come from one consistent update.
    std::lock_guard<std::mutex> g(ctx.eol_lock);
    rec->status = ctx.eol_status;
    rec->year = ctx.year;
    rec->month = ctx.month;
    rec->day = ctx.day;
    rec->hour = ctx.hour;
    rec->minute = ctx.minute;
    dbglog(LOGGIT_DBG, "eol_status=%d\n", rec->status);
    return 0;
}

int on_pki_ready(int, void *context, void *arg) {
    auto &ctx = *static_cast<BootContext *>(context);
    // A null argument is stored as an empty path.
    std::string text = arg ? static_cast<const char *>(arg) : "";
    if (record_exists(ctx.data, kPkiReadyRecord)) {
        dbglog(LOGGIT_INFO, "an incomplete pki ready happened before\n");
        record_remove(ctx.data, kPkiReadyRecord);
    }
    // The record is written before the thread starts, so an interrupted run is picked up again by
    // eolkeeper_main at the next start.
    if (record_write(ctx.data, kPkiReadyRecord, text) != 0)
        return 1;
    // The flag is reset under worker_lock. Because the wait checks it under the same lock, the
    // worker's signal cannot be missed. ctx is never deleted, so it outlives the detached thread.
    std::unique_lock<std::mutex> g(ctx.worker_lock);
    ctx.pki_file = text;
    ctx.worker_started = false;
    try {
        std::thread([&ctx] { pki_work(ctx); }).detach();
    } catch (const std::exception &) {
        dbglog(LOGGIT_ERR, "Failed to create msg thread: %m\n");
        // When the thread cannot be created, the record stays and the work is retried at the next
        // start-up.
        return 1;
    }
    ctx.worker_cond.wait(g, [&ctx] { return ctx.worker_started; });
    return 0;
}

// Copies a prepared DMAcc subtree into the tree once per process.
void copy_dmacc(BootContext &ctx) {
    if (ctx.dmacc_done)
        return;
    const std::string prepared = join_path({ctx.data, "tree"});
    // Without the tree.ok marker, the copy counts as already done.
    if (!file_exists(prepared + "/tree.ok")) {
        dbglog(LOGGIT_INFO, "DMAcc already copied\n");
        ctx.dmacc_done = true;
        return;
    }
    int rc = copy_tree(prepared + "/DMAcc", join_path({ctx.data, "InVehicle-Certs/dm_tree/DMAcc"}));
    // dmacc_done stays false here, so the next start_supervisor call tries the copy again.
    if (rc != 0) {
        dbglog(LOGGIT_ERR, "Failed to COPY certs: %d\n", rc);
        return;
    }
    dbglog(LOGGIT_INFO, "DMAcc Copied\n");
    rc = remove_dir(prepared.c_str());
    if (rc != 0)
        dbglog(LOGGIT_ERR, "Failed to delete: %d\n", rc);
    else
        dbglog(LOGGIT_INFO, "Erased DMAcc\n");
    // Set even when removing the prepared directory failed, so the copy is not retried in this
    // process.
    ctx.dmacc_done = true;
}

void apply_triggered(BootContext &ctx);

// Starts the supervisor thread (once per process); later calls only re-run the certificate checks.
// 0, or -1 when the checks fail.
int start_supervisor(BootContext &ctx, bool check, std::thread *joinable) {
    copy_dmacc(ctx);
    if (check) {
        // -1 means the CA could not be renewed, and the supervisor is not started.
        int renewed = renew_ca_if_expired(ctx.data);
        if (renewed < 0)
            return -1;
        // The tree's copies of the CA (the broker's CA bundle) follow a renewed CA before the
        // broker certificate is checked against them.
        if (renewed > 0) {
            // The caller must not hold run_lock, because std::mutex is not recursive. eol_loop
            // releases it before calling.
            std::lock_guard<std::mutex> run(ctx.run_lock);
            apply_triggered(ctx);
        }
        if (verify_unit_certs(ctx.data) != 0)
            return -1;
    }
    if (ctx.supervisor_started)
        return 0;
    // Copies are taken so the supervisor thread never reads ctx.
    std::string home = ctx.home, data = ctx.data, cfg = supervisor_config(ctx);
    try {
        std::thread t([home, data, cfg] { run_supervisor(home, data, cfg); });
        dbglog(LOGGIT_INFO, "created '%ld'\n", static_cast<long>(t.native_handle()));
        // A joinable slot is given only on the preprovisioned path, where eolkeeper_main joins the
        // thread. Otherwise the thread is detached.
        if (joinable)
            *joinable = std::move(t);
        else
            t.detach();
    } catch (const std::exception &) {
        return -1;
    }
    // Set only after the thread was created, so a failed creation is retried on the next call.
    ctx.supervisor_started = true;
    return 0;
}

// The triggered-state pass: the stored URL is compared, the configured nodes are rewritten where
// they changed.
void apply_triggered(BootContext &ctx) {
    refresh_tree(ctx);
    std::string stored;
    if (tree_read_server_url(ctx.tree, stored) == 0) {
        while (!stored.empty() && (stored.back() == '\n' || stored.back() == '\r'))
            stored.pop_back();
        if (ctx.production_url.compare(0, stored.size(), stored) != 0)
            dbglog(LOGGIT_INFO, "it's necessery to redo eol\n");
    }
    for_each_tree_node(ctx, [&](const std::string &key, const std::string &value) {
        const TreeKey *row = find_tree_key(key);
        // Unlike tree_write_key, an unknown key stops this walk. The walk's result is not used.
        if (!row) {
            dbglog(LOGGIT_ERR, "Failed to get config by %s\n", key.c_str());
            return false;
        }
        int rc = tree_write_if_changed(ctx.tree, *row, value);
        if (rc != 0) {
            dbglog(LOGGIT_ERR, "Failed to read ans update dm_tree, ret=%d\n", rc);
            return false;
        }
        return true;
    });
}

// Moves the triggering flag to the triggered flag (the new flag first). 0 or -1.
int mark_triggered(BootContext &ctx) {
    std::string content;
    // The triggering text is copied into the triggered record. If the removal fails, both records
    // remain; eol_loop checks triggering first and runs EOL again.
    if (record_read(ctx.data, kTriggeringRecord, content) != 0 ||
        record_write(ctx.data, kTriggeredRecord, content) != 0 || record_remove(ctx.data, kTriggeringRecord) != 0)
        return -1;
    return 0;
}

[[noreturn]] void eol_loop(BootContext &ctx) {
    for (;;) {
        // A request made from here on is seen in the flags below or wakes the wait at the end.
        {
            std::lock_guard<std::mutex> g(ctx.eol_lock);
            ctx.eol_requested = false;
        }
        // When both records exist, triggering takes precedence.
        int status = record_exists(ctx.data, kTriggeringRecord)  ? EOL_TRIGGERING
                     : record_exists(ctx.data, kTriggeredRecord) ? EOL_TRIGGERED
                                                                 : EOL_NOT_TRIGGERED;
        {
            std::lock_guard<std::mutex> g(ctx.eol_lock);
            ctx.eol_status = status;
        }
        dbglog(LOGGIT_INFO, "eol_status=%d\n", status);
        if (status == EOL_TRIGGERING) {
            // The applications in the supervisor's app_list are stopped. An empty or missing list
            // skips this step.
            std::vector<std::string> apps = app_names(supervisor_config(ctx));
            if (!apps.empty()) {
                stop_applications(join_names(apps));
                dbglog(LOGGIT_INFO, "ready to trigger eol now\n");
            }
            int rc;
            {
                std::lock_guard<std::mutex> run(ctx.run_lock);
                // The URL is re-read on every attempt, so a corrected configuration is picked up
                // on the next retry.
                if (cfg_string(ctx.config, {"dm_tree", "production_url"}, ctx.production_url) != 0) {
                    dbglog(LOGGIT_ERR, "Invalid new url\n");
                    dbglog(LOGGIT_ERR, "Failed to get cloud url\n");
                    rc = 1;
                } else {
                    rc = eol_procedure(ctx);
                    if (rc != 0)
                        dbglog(LOGGIT_ERR, "Failed to execute eol\n");
                }
            }
            // The flag moves to triggered only after a successful procedure. A failed move counts
            // as a failed attempt.
            if (rc == 0 && mark_triggered(ctx) != 0) {
                dbglog(LOGGIT_ERR, "Failed to set eol flag as triggered\n");
                rc = -1;
            }
            // After a failure, the loop waits and then re-reads the records, so a new request
            // during the sleep is still seen.
            if (rc != 0) {
                sleep(kRetrySeconds);
                continue;
            }
            dbglog(LOGGIT_INFO, "eol flag has set to triggered\n");
            // On success the next pass finds the triggered record and runs the triggered pass and
            // the supervisor start.
            continue;
        }
        if (status == EOL_TRIGGERED) {
            {
                std::lock_guard<std::mutex> run(ctx.run_lock);
                apply_triggered(ctx);
            }
            // A failed renewal, a failed certificate check or a failed thread creation ends the
            // process with status 1.
            if (start_supervisor(ctx, true, nullptr) != 0)
                end_process(1);
        }
        dbglog(LOGGIT_INFO, "waiting for eol triggering event\n");
        {
            std::unique_lock<std::mutex> g(ctx.eol_lock);
            // Woken by set_eol_triggering. The next pass reads the records again rather than
            // trusting the flag.
            ctx.eol_cond.wait(g, [&ctx] { return ctx.eol_requested; });
            ctx.eol_requested = false;
        }
        dbglog(LOGGIT_INFO, "eol is triggering\n");
    }
}

void set_env(const char *name, const std::string &value, bool overwrite) {
    // These variables are what $NAME references in the configuration expand to.
    if (setenv(name, value.c_str(), overwrite ? 1 : 0) != 0)
        dbglog(LOGGIT_ERR, "Failed to init env\n");
}

// The node set of this version: a unit provisioned with another one provisions again.
void check_node_set(BootContext &ctx) {
    const std::string path = misc_path(ctx, "node_eol");
    std::string text;
    // atoi gives 0 for non-numeric text. With file text "3" and a kNodeSetVersion of 4, the check
    // falls through and the unit is re-provisioned.
    if (first_line(path, text) && atoi(text.c_str()) == kNodeSetVersion) {
        dbglog(LOGGIT_INFO, "Nodes are already updated");
        return;
    }
    // A unit that was never triggered is not triggered here; only the version file is written. The
    // result of set_eol_triggering is not checked.
    if (record_exists(ctx.data, kTriggeredRecord))
        set_eol_triggering(ctx);
    if (write_file_atomic(path, std::to_string(kNodeSetVersion), 0644) != 0)
        dbglog(LOGGIT_ERR, "Not able to create node_eol\n");
}

}  // namespace

int eolkeeper_main(int argc, char **argv) {
    // Lives as long as the process: listener threads and the supervisor hold it.
    static BootContext *const ctx = new BootContext();
    // The log level used unless -l gives another.
    int level = 4;
    bool manual = false, background = false, preprovisioned = false;
    int c;
    // Reset so that getopt parses from the start even if it was used before in this process.
    optind = 1;
    while ((c = getopt(argc, argv, "o:d:l:tbvL:C:ph")) != -1) {
        switch (c) {
        case 'o': ctx->home = optarg; break;
        case 'd': ctx->data = optarg; break;
        case 'l': level = atoi(optarg); break;
        case 't': manual = true; break;
        case 'b': background = true; break;
        // Returns before the home and data check, and ignores any options after -v.
        case 'v': printf("eolkeeper version: %s/%s\n", kVersionName, kVersionText); return 0;
        case 'L': ctx->log_dir = optarg; break;
        case 'C': ctx->config = optarg; break;
        case 'p': preprovisioned = true; break;
        default: usage(); return 1;
        }
    }
    if (ctx->home.empty() || ctx->data.empty()) {
        dbglog(LOGGIT_ERR, "Invalid orvix home or data directory\n");
        dbglog(LOGGIT_ERR, "Invalid param\n");
        return 1;
    }
    // An existing value is kept for these three variables; OTA_HELPER_LIB is always overwritten.
    set_env("ORVIX_HOME_DIR", ctx->home, false);
    set_env("ORVIX_DATA_DIR", ctx->data, false);
    if (!ctx->log_dir.empty())
        set_env("ORVIX_LOG_DIR", ctx->log_dir, false);
    set_env("OTA_HELPER_LIB", join_path({ctx->home, "lib/libupdhook_stub.so"}), true);
    if (ctx->config.empty())
        ctx->config = join_path({ctx->data, "etc/eolkeeper.json"});
    if (!ctx->log_dir.empty()) {
        LoggitConfig cfg = {level, 0, true, ctx->log_dir.c_str(), LOGGIT_COMPRESS_ZSTD, 1048576, 5, 1000};
        logInitCfg(&cfg);
    } else {
        logInit(nullptr, nullptr, level);
    }
    dbglog(LOGGIT_INFO, "eolkeeper version: %s/%s\n", kVersionName, kVersionText);
    dbglog(LOGGIT_INFO, "home_dir=%s, data_dir=%s, log_dir=%s\n", ctx->home.c_str(), ctx->data.c_str(),
           ctx->log_dir.empty() ? "(null)" : ctx->log_dir.c_str());
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
    // The records directory must exist before any record is read or written.
    if (make_dirs(join_path({ctx->data, "misc/records"}), 0755) != 0)
        dbglog(LOGGIT_ERR, "Failed to create dir: %m\n");
    ctx->fifo = fifo_access_from_config(ctx->config);
    refresh_tree(*ctx);

    std::string pki;
    // The resumed PKI work runs on this thread, before daemonizing and before any event is
    // registered.
    if (record_exists(ctx->data, kPkiReadyRecord) && record_read(ctx->data, kPkiReadyRecord, pki) == 0) {
        dbglog(LOGGIT_INFO, "an incomplete pki ready, pki file path: %s\n", pki.c_str());
        ctx->pki_file = pki;
        pki_work(*ctx);
    }
    // daemon keeps the working directory and the standard descriptors. No helper thread has been
    // started before this point.
    if (background && daemon(1, 1) != 0)
        dbglog(LOGGIT_ERR, "Failed to run as daemon\n");

    // The DMAcc copy and the certificate checks are skipped, and the process exits when the
    // supervisor thread returns.
    if (preprovisioned) {
        dbglog(LOGGIT_INFO, "preprovisioned starting vitalwatch");
        ctx->dmacc_done = true;
        std::thread t;
        if (start_supervisor(*ctx, false, &t) == 0) {
            dbglog(LOGGIT_INFO, "vitalwatch running");
            t.join();
        }
        dbglog(LOGGIT_INFO, "vitalwatch exited");
        logClose();
        return 0;
    }

    sleep(1);
    wait_trigger(ctx->data, ctx->fifo);
    dbglog(LOGGIT_INFO, "Orvix Boot triggered, cleaning up for next trigger\n");
    if (!refresh_tree(*ctx)) {
        dbglog(LOGGIT_ERR, "No dm tree path\n");
        logClose();
        return -1;
    }
    // May set the triggering record before the events exist. eol_loop reads the records on its
    // first pass, so no notify is needed.
    check_node_set(*ctx);
    const struct {
        int kind;
        event_callback cb;
    } events[] = {{EVENT_SET_EOL, on_set_eol}, {EVENT_GET_EOL, on_get_eol}, {EVENT_PKIREADY, on_pki_ready}};
    for (const auto &e : events) {
        if (register_event(ctx->data, e.kind, e.cb, ctx, ctx->fifo) != 0) {
            dbglog(LOGGIT_ERR, "Failed to register event %d\n", e.kind);
            dbglog(LOGGIT_ERR, "exit\n");
            // A failed registration ends the process with status 0.
            end_process(0);
        }
    }
    for (;;) {
        time_t t = time(nullptr);
        struct tm tm;
        localtime_r(&t, &tm);
        // Any year up to 2018 is treated as an unset clock. While waiting, on_get_eol reports
        // EOL_WAIT_CLOCK.
        if (tm.tm_year + 1900 > 2018)
            break;
        {
            std::lock_guard<std::mutex> g(ctx->eol_lock);
            ctx->eol_status = EOL_WAIT_CLOCK;
        }
        dbglog(LOGGIT_ERR, "Invalid system time\n");
        dbglog(LOGGIT_ERR, "Invalid system datetime, check again after %d seconods\n", 5);
        sleep(5);
    }
    if (cfg_string(ctx->config, {"dm_tree", "production_url"}, ctx->production_url) != 0) {
        dbglog(LOGGIT_ERR, "Invalid new url\n");
        dbglog(LOGGIT_ERR, "Failed to get cloud url\n");
        // Without a URL the process ends with status 0 before the loop starts.
        end_process(0);
    }
    dbglog(LOGGIT_INFO, "required cloud type: %d, server url: %s\n", 0, ctx->production_url.c_str());
    if (manual) {
        // -t triggers only when neither record exists; a run in progress or a completed one is
        // just logged.
        if (record_exists(ctx->data, kTriggeringRecord))
            dbglog(LOGGIT_INFO, "eol is triggering now\n");
        else if (record_exists(ctx->data, kTriggeredRecord))
            dbglog(LOGGIT_INFO, "eol was triggered\n");
        else
            set_eol_triggering(*ctx);
    }
    // Never returns. The EOL, PKI-ready and supervisor work continue on their own threads and in
    // this loop.
    eol_loop(*ctx);
}

}  // namespace eolk
