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
// and DIR/NAME.err, VAR=value entries of env added to its environment. Under the CAN harness a program
// gets the harness's LD_PRELOAD only when env names it (the CAN programs): the others use no CAN socket,
// and a sanitizer runtime preloaded into a tool such as openssl would fail it on its leaks.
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

// One status as it arrived at the management server (its --arrivals file), in arrival order.
struct arrival {
    int request = 0;  // the request that carried it
    std::string kind, correlator, sequence, key;  // key: what makes two arrivals the same status
};
std::vector<arrival> read_arrivals(const std::string &path);
// The duplicates a cut of the daemon left: each request that delivered again a record the server had
// already taken (same correlator and queue sequence: the request whose answer the cut lost, sent whole
// again), and each status with a new sequence equal to its package's previous one (a status sent
// again). A status that recurs after others of its package is a state reached again, not a duplicate.
int cut_duplicates(const std::vector<arrival> &arrivals);

// One request the management server answered (its --record file).
struct request {
    std::string method, path, range;
    int status = 0;
    double millis = -1;  // the exchange's time as the server measured it (-1: not recorded)
};
std::vector<request> read_requests(const std::string &path);

// A member of a JSON object text as text ("" when absent; "true"/"false" and numbers as written).
std::string json_member(const std::string &object, const char *name);

// A node the server writes for a package besides the usual ones: path below ./FUMO/<name>/Ext/
// ("State/..." lies below State/<correlator>), format, value, written as a signed node or not.
struct package_node {
    std::string path, format, data;
    bool is_signed = false;
};

// A package of a campaign script: an image of random bytes installed by an update agent of type.
struct package {
    std::string name, type, correlator, version;
    size_t size = 64 * 1024;
    std::string url_query;  // mgmtserver's download fault knobs
    std::string image{};    // the image's bytes; empty: size random bytes
    std::vector<std::pair<std::string, std::string>> files{};  // more archive entries: (entry name, content)
    int retries = -1;       // State/<correlator>/RetriesLeft; negative: not written
    bool user_controlled = false;  // installed inside an update window the HMI agrees
};

// The last status record (JSON text, without "reported" and "sequence") the server took for each
// correlator, by the arrivals file: the statuses file lists a status where it first arrived, so a status
// that came again after another (a package back at a state it had left) is not last there.
std::map<std::string, std::string> last_records(const std::string &arrivals_file);

// Whether the last status record of every package says 251, ended, and campaign ended.
bool campaign_ended(const std::string &arrivals_file, const std::vector<package> &packages);

// The line the daemon's reader wrote next after its "on_message: received" line (a debug line) of the
// message whose text holds mark, such as the message's unique reply-id: how the daemon took that message
// ("[TASK] Submitting task NAME@POINTER" when it queued a task for it, "Received unknown W/S message :"
// when it refused it). "" while the log holds no such pair of lines yet. Each line names its thread, so
// lines that other threads wrote in between do not count.
std::string dispatch_line(const std::string &log, const std::string &mark);

// Whether the test runs under the CAN harness (can-netns: a hub, the preload library, interface can0).
bool can_harness();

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
    std::vector<std::string> oma_commands;  // SyncBody commands of the first turns, one text per turn
    std::string policies;            // the campaign's policies, a JSON array text ("": none)
    std::vector<std::string> abort;  // check-in's abort list
    std::map<std::string, std::vector<package_node>> nodes;  // more nodes per package name
    // More versions of the packages (rollback images): each served and written under
    // Versions/<version> of its package, nothing else of the package.
    std::vector<package> versions;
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
    std::string arrivals;  // mgmtserver's --arrivals file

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
    // Ctrl-C once the daemon handles it; its exit status, or sanitizer_status when the sanitizer reported
    // an error or leaks at the exit (see sanitizer_report).
    int stop_daemon();
    static constexpr int sanitizer_status = 99;  // none of the daemon's own exit statuses
    // The sanitizer's report in the daemon's standard error, from its first line ("": none).
    std::string sanitizer_report() const;
    // A romflasher serving type, with a bus identity of its own.
    process &start_romflasher(const std::string &name, const std::string &type);
    // The same with more options (e.g. "-F", fake rollback) and environment entries (VAR=value, e.g.
    // AGENTCORE_FAIL_INSTALL=<package>: its installs fail terminally).
    process &start_romflasher(const std::string &name, const std::string &type, const std::vector<std::string> &options,
                              const std::vector<std::string> &env);
    // rulesd as the policy agent: satisfied policies, download consent without asking (groups
    // policy-agent and update-listener, where the daemon sends the ready-downloads it answers).
    process &start_rulesd();
    // panelapp as the HMI: a driver who consents at once (node "hmi", groups nodeagent-ui and
    // update-listener, where the daemon sends the packages' prompts).
    process &start_panelapp();
    // rulesd with the QM7 values of its value file (rulesd_values, read afresh on every QM7 check) and
    // the options given (no download consent unless "-i" is among them).
    process &start_rulesd(const std::string &values, const std::vector<std::string> &options);
    // panelapp with the options given besides the bus and its files (e.g. -s -t MIN: the driver books;
    // -m: the install prompt sends the server's external consent request instead of agreeing at once).
    process &start_panelapp(const std::vector<std::string> &options);
    // A bus identity for buscli (make-bus-cert NAME ARGS...) and one buscli COMMAND (send, request) with
    // the JSON text to the address given; its standard output ("\n" when it succeeded without any), or ""
    // when it failed.
    std::string bus(const std::string &identity, const std::string &command, const std::string &to,
                    const std::string &json, int timeout_s = 10);
    // buscli COMMAND as above, in the background (its output in NAME.out, NAME.err): a request whose
    // answer, or the lack of one, is looked at later. Its identity is made by bus_identity first.
    process &start_bus(const std::string &identity, const std::string &command, const std::string &to,
                       const std::string &json, int timeout_s);
    // treeforge -c: a node's value ("" when it cannot be read).
    std::string node(const std::string &path);

    // The CAN part (only under the CAN harness, can-netns: whether the test runs there is can_harness()).
    // ecusim with the script text, its files (requests.log, memory.bin at its stop) in ecusim_dir; waits
    // until it listens.
    process &start_ecusim(const std::string &script);
    // flashagent with the configuration file's text, a bus identity of its own serving the update-agent
    // types ecus (the configuration's ECU names).
    process &start_flashagent(const std::string &name, const std::vector<std::string> &ecus, const std::string &config);
    // uadrive as the DM client with the daemon's identity (stop the daemon first): the agent's answer to a
    // query-package of the package name of type, as uadrive prints it ("" when none came).
    std::string query_package(const std::string &type, const std::string &name);
    process *ecusim = nullptr;
    std::string ecusim_dir;
    std::string rulesd_values;  // the value file of rulesd's QM7 source
    // treeforge: writes a node of the tree (after write_tree, before the daemon starts).
    void write_node(const std::string &path, const std::string &type, const std::string &value) {
        forge(path, type, value);
    }

    // The log file of every daemon start so far, in order (the last is daemon_log).
    std::vector<std::string> daemon_logs;
    // The daemon's refusals of messages in every run of the unit: each line "Received unknown W/S message
    // : ..." (the count lines of folded ones too), behind its log file's name. A message a test or an
    // agent sends that the daemon does not take shows here, however the test goes on.
    std::vector<std::string> refusals() const;
    // The refusals but those that come with the daemon's timing rather than with what was sent: an
    // agent's query-package answer whose wait is gone (11). While it waits for an answer the daemon sends
    // the same query again on each update pass, under the same reply id, so an agent that answers every
    // one has all but its first answer refused; an answer after the wait ran out is refused the same way.
    // A count line stays out too where every refusal written for its sender in that log is such an answer.
    // Further kinds a test expects go in also.
    struct refusal_kind {
        std::string text;    // held by the refusal line
        std::string sender;  // the line's sender ("from ..."); any when empty
    };
    std::vector<std::string> unexpected_refusals(const std::vector<refusal_kind> &also = {}) const;

    // start_daemon passes -d (the daemon's debug lines); a benchmark turns them off.
    bool daemon_debug = true;

    process *broker = nullptr, *server = nullptr, *daemon = nullptr;
    std::vector<std::unique_ptr<process>> processes;

    // What went wrong, for a failed assertion: the tail of each program's output.
    std::string diagnostics() const;

  private:
    int daemon_starts = 0;
    int bus_runs = 0;  // background buscli runs so far, each with output files of its own
    std::vector<std::string> bus_args(const std::string &identity, const std::string &command, const std::string &to,
                                      const std::string &json, int timeout_s) const;
    int scratch_watch = -1;  // the watcher that removes dir if this process ends without the destructor
    process &start(const std::string &name, const std::string &program, const std::vector<std::string> &args,
                   const std::vector<std::string> &env = {});
    void forge(const std::string &path, const std::string &type, const std::string &value,
               const std::string &flags = "");
};

}  // namespace e2e
