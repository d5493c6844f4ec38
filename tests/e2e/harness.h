// The end-to-end harness: a unit provisioned in a temporary directory (bus identities from
// make-bus-cert, a server PKI from make-test-pki, the daemon's tree written with treeforge) and the real
// programs around it (qm7broker, mgmtserver with a campaign script, nodeagentd, romflasher), each in its
// own process group. Every wait is for a condition and bounded; every process is killed and reaped when
// the unit goes away, and by the kernel when the test process dies first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace e2e {

using std::chrono::milliseconds;

// A program running in the background (standard input from the file input), output in DIR/NAME.out
// and DIR/NAME.err, VAR=value entries of env added to its environment.
class process {
  public:
    process(const std::string &name, const std::string &program, const std::vector<std::string> &args,
            const std::string &dir, const std::vector<std::string> &env = {},
            const std::string &input = "/dev/null");
    ~process();
    process(const process &) = delete;
    process &operator=(const process &) = delete;

    pid_t pid() const { return pid_; }
    const std::string &name() const { return name_; }
    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }
    bool running();
    // Sends sig and waits up to bound for the exit; then SIGKILL. Exit status, or 128 + signal.
    int stop(int sig, milliseconds bound);
    // kill -9 of the whole process group, reaped: status 128 + 9.
    int kill9();

  private:
    bool reap(bool block);
    std::string name_, out_, err_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// Polls condition every 50 ms until it holds or bound has passed.
bool eventually(const std::function<bool()> &condition, milliseconds bound);

std::string read_file(const std::string &path);
bool file_has(const std::string &path, const std::string &text);

// One status the management server received (its --statuses file): a Generic Alert ("alert") or a
// status record of the reports service ("record"), with the number of times it arrived.
struct status {
    std::string kind, correlator, code, message, type, source, record;
    int times = 0;
};
std::vector<status> read_statuses(const std::string &path);
// The repeats among statuses (each arrival after a status's first).
int duplicates(const std::vector<status> &statuses);

// One request the management server answered (its --record file).
struct request {
    std::string method, path, range;
    int status = 0;
    double millis = -1;  // the exchange's time as the server measured it (-1: not recorded)
};
std::vector<request> read_requests(const std::string &path);

// A member of a JSON object text as text ("" when absent; "true"/"false" and numbers as written).
std::string json_member(const std::string &object, const char *name);

// A package of a campaign script: an image of random bytes installed by an update agent of type.
struct package {
    std::string name, type, correlator, version;
    size_t size = 64 * 1024;
    std::string url_query;  // mgmtserver's download fault knobs
};

// The last status record (JSON text) the server took for each correlator.
std::map<std::string, std::string> last_records(const std::string &statuses_file);

// Whether the last status record of every package says 251, ended, and campaign ended.
bool campaign_ended(const std::string &statuses_file, const std::vector<package> &packages);

// Whether nodeagentd still links the engine's stand-in for functions not built yet (its symbols hold
// the stand-in's call table), so that no campaign goes past the tree.
bool daemon_links_standin();
// The skip reason of the scenarios that need the whole engine.
constexpr const char *kEngineMissing =
    "nodeagentd still links the engine's stand-in (nodeagentd/src/engine/daemon_standin.cpp: task_update, "
    "task_query_package and others record their call and do nothing), so no campaign goes past the tree; "
    "E2E_FORCE=1 runs it anyway";

// What mgmtserver's campaign script holds.
struct campaign_script {
    std::string id = "4711";  // the HMI follows only campaigns with decimal ids
    std::vector<package> packages;
    std::string features = "escaped-node-path,timed-reports,latest-inst";  // the OMA-DM feature header
    std::string policies;            // the campaign's policies, a JSON array text ("": none)
    std::vector<std::string> abort;  // check-in's abort list
    // Faults (mgmtserver's knobs): the script's JSON services (a JSON array text, e.g. failing reports;
    // "": the campaign's defaults), client messages with Generic Alerts answered 500, the Policies
    // nodes' text as written (may be no JSON), each package's State/<correlator>/Companions (name →
    // JSON text), and archives signed or not (without a signer the image itself is the package).
    std::string json;
    int fail_alerts = 0;
    std::string policies_text;
    std::map<std::string, std::string> companions;
    bool sign = true;
};

class unit {
  public:
    unit();
    // A unit under another directory than /tmp (e.g. /dev/shm, where the tree's synchronous saves cost
    // no disk writes).
    explicit unit(const std::string &parent);
    ~unit();

    std::string dir, certs, tree, broker_url, server_url;
    std::string daemon_log, statuses, record, kek;

    // make-bus-cert DIR NAME ARGS...
    void bus_identity(const std::string &name, const std::vector<std::string> &args);
    void start_broker();
    // The signing PKI of update archives (the daemon's package trust) and the campaign script; starts
    // mgmtserver with it.
    void start_server(const campaign_script &script);
    // The daemon's tree: broker identity, server account (trusting the server's CA and the signing CA).
    void write_tree();
    // Starts the daemon on the tree (again after a stop or kill: daemon then names the new process and
    // daemon_log its log).
    void start_daemon(const std::vector<std::string> &extra = {});
    // Ctrl-C once the daemon handles it; its exit status.
    int stop_daemon();
    // A romflasher serving type, with a bus identity of its own.
    process &start_romflasher(const std::string &name, const std::string &type);
    // rulesd as the policy agent: satisfied policies, download consent without asking (groups
    // policy-agent and update-listener, where the daemon sends the ready-downloads it answers).
    process &start_rulesd();
    // panelapp as the HMI: a driver who consents at once (node "hmi", groups nodeagent-ui and
    // update-listener, where the daemon sends the packages' prompts).
    process &start_panelapp();
    // treeforge: writes a node of the tree (after write_tree, before the daemon starts).
    void write_node(const std::string &path, const std::string &type, const std::string &value) {
        forge(path, type, value);
    }
    // treeforge -c: a node's value ("" when it cannot be read).
    std::string node(const std::string &path);

    // start_daemon passes -d (the daemon's debug lines); a benchmark turns them off.
    bool daemon_debug = true;

    process *broker = nullptr, *server = nullptr, *daemon = nullptr;
    std::vector<std::unique_ptr<process>> processes;

    // What went wrong, for a failed assertion: the tail of each program's output.
    std::string diagnostics() const;

  private:
    int daemon_starts = 0;
    process &start(const std::string &name, const std::string &program, const std::vector<std::string> &args,
                   const std::vector<std::string> &env = {});
    void forge(const std::string &path, const std::string &type, const std::string &value,
               const std::string &flags = "");
};

}  // namespace e2e
