/*
 * Starts the programs of an end-to-end run as child processes inside one scratch directory, waits
 * for conditions by polling, and reads the JSON-lines files the management server writes. A
 * process forks and execs one program with its standard input taken from a file and its output and
 * errors sent to files, in a process group of its own; reap records how it ended, and stop and
 * kill9 end it. A unit owns the directory and every process it starts. The order matters:
 * start_broker and start_server come before write_tree, which needs their URLs and the server's
 * trust files, and write_tree comes before start_daemon and the agents.
 */
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <json-c/json.h>

#include "scratch_watch.h"

namespace e2e {

using namespace std::chrono_literals;

namespace {

// The deleter for json_ptr: dropping the pointer releases the one reference it holds.
struct json_put {
    void operator()(json_object *o) const { json_object_put(o); }
};
using json_ptr = std::unique_ptr<json_object, json_put>;

// A member as text: "" when the object is null, the member is absent or the member is JSON null; a
// string comes back without quotes, and anything else as plain JSON, so a number 251 gives "251"
// and true gives "true", which is what callers compare against.
std::string text_of(json_object *o, const char *name) {
    json_object *v = nullptr;
    if (!o || !json_object_object_get_ex(o, name, &v) || !v)
        return "";
    return json_object_is_type(v, json_type_string) ? json_object_get_string(v)
                                                    : json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
}

// Runs a program to its end, output discarded unless it fails. The bound (key generation under the
// sanitizers on a busy machine takes tens of seconds) only ends a hung program.
void run(const std::string &program, const std::vector<std::string> &args, const std::string &dir,
         const std::string &input = "") {
    // Numbers each run so its files (run-1.in, run-1.out, run-1.err, ...) do not clash with an
    // earlier run's in the same directory.
    static int serial = 0;
    const std::string name = "run-" + std::to_string(++serial);
    const std::string in = dir + "/" + name + ".in";
    {
        // The input goes through a file because a process reads its standard input from a path;
        // empty input gives an empty file, so the program sees end of input at once.
        std::ofstream f(in, std::ios::trunc);
        f << input;
    }
    process p(name, program, args, dir, {}, in);
    // No signal, only a wait; a program still running at the bound is killed, so its status
    // becomes 128 + 9 = 137 and the run throws.
    const int status = p.stop(0, 600s);
    std::filesystem::remove(in);
    // On failure the error text carries the program's stderr, and its .out and .err files stay in
    // the directory.
    if (status != 0)
        throw std::runtime_error(program + " failed (" + std::to_string(status) + "): " + read_file(p.err()));
    std::filesystem::remove(p.out());
    std::filesystem::remove(p.err());
}

}  // namespace

// The parent returns as soon as fork does and never learns whether exec worked: a failed setup
// shows later as exit status 126 and a failed exec as 127. A failed fork leaves pid_ negative,
// which reap treats as already ended.
process::process(const std::string &name, const std::string &program, const std::vector<std::string> &args,
                 const std::string &dir, const std::vector<std::string> &env, const std::string &input)
    : name_(name), out_(dir + "/" + name + ".out"), err_(dir + "/" + name + ".err") {
    // Taken before the fork so the child can tell whether its parent died before the death signal
    // was armed.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ != 0)
        return;
    // A group of its own (a kill reaches what it starts), and gone when the test process dies.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent is already gone, the death signal will never come, so the child ends here
    // instead of running unowned.
    if (getppid() != parent)
        _exit(126);
    // Any failed open or dup2 ends the child with 126, keeping it apart from the 127 of a failed
    // exec.
    const int in = open(input.c_str(), O_RDONLY);
    const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(126);
    // With CANHUB_SOCKET set, the inherited preload is dropped, so only programs given LD_PRELOAD
    // in env (see can_env) get it back through putenv below.
    if (getenv("CANHUB_SOCKET"))
        unsetenv("LD_PRELOAD");
    // putenv stores the pointer rather than a copy; the strings in env stay alive because the
    // child only leaves this frame through execv or _exit.
    for (const auto &kv : env)
        putenv(const_cast<char *>(kv.c_str()));
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // execv does not search PATH, so program must be a path to the file.
    execv(program.c_str(), argv.data());
    _exit(127);
}

// Kills the group first and then the process itself, which covers a child killed before its
// setpgid made the group, then waits so no zombie remains.
process::~process() {
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        reap(true);
    }
}

// True once the process is gone (reaped now or earlier), false while it still runs or waitpid
// gives something else. The status is the exit code, or 128 plus the signal: SIGINT gives 130,
// SIGKILL 137. After reaping, anything left in its group is killed, and pid_ = -1 makes later
// calls return true without waiting.
bool process::reap(bool block) {
    int status = 0;
    if (pid_ <= 0)
        return true;
    if (waitpid(pid_, &status, block ? 0 : WNOHANG) != pid_)
        return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    kill(-pid_, SIGKILL);  // what it left behind in its group
    pid_ = -1;
    return true;
}

// Each call may reap the process as a side effect, after which status_ holds its end.
bool process::running() { return !reap(false); }

// Sends sig (0 sends nothing and only waits), then polls reap every 50 ms up to the bound; past it
// the group and the process are killed and waited for. A daemon that handles SIGINT and exits
// cleanly gives 0; one killed at the bound gives 137.
int process::stop(int sig, milliseconds bound) {
    if (pid_ > 0 && sig)
        kill(pid_, sig);
    if (!eventually([&] { return reap(false); }, bound) && pid_ > 0) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        reap(true);
    }
    return status_;
}

// setpgid(0, 0) made the pid the group id, so killing the group also kills the process; the wait
// then gives 128 + SIGKILL.
int process::kill9() {
    if (pid_ > 0)
        kill(-pid_, SIGKILL);
    return stop(0, 10s);
}

// The condition is checked before the deadline, so it always runs at least once, even with a zero
// bound; between checks the thread sleeps 50 ms.
bool eventually(const std::function<bool()> &condition, milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(50ms);
    }
}

// A file that cannot be opened reads as "", since copying from the failed stream inserts nothing;
// binary mode keeps bytes as they are.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads the whole file on every call, so inside eventually it sees text appended since the last
// poll.
bool file_has(const std::string &path, const std::string &text) {
    return read_file(path).find(text) != std::string::npos;
}

// One JSON object per line; a line that does not parse, such as a last line still being written,
// is skipped. Absent members come back as "", and a missing "times" as 0.
std::vector<status> read_statuses(const std::string &path) {
    std::vector<status> out;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        json_ptr o(json_tokener_parse(line.c_str()));
        if (!o)
            continue;
        status s;
        s.kind = text_of(o.get(), "kind");
        s.correlator = text_of(o.get(), "correlator");
        s.code = text_of(o.get(), "code");
        s.message = text_of(o.get(), "message");
        s.type = text_of(o.get(), "type");
        s.source = text_of(o.get(), "source");
        s.record = text_of(o.get(), "record");
        s.times = atoi(text_of(o.get(), "times").c_str());
        out.push_back(std::move(s));
    }
    return out;
}

// The range is the first value of the request's "range" header list; a request without one keeps
// the default. "millis" is read only when present.
std::vector<request> read_requests(const std::string &path) {
    std::vector<request> out;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        json_ptr o(json_tokener_parse(line.c_str()));
        json_object *headers = nullptr, *range = nullptr;
        if (!o)
            continue;
        request r;
        r.method = text_of(o.get(), "method");
        r.path = text_of(o.get(), "path");
        r.status = atoi(text_of(o.get(), "status").c_str());
        json_object *millis = nullptr;
        if (json_object_object_get_ex(o.get(), "millis", &millis))
            r.millis = json_object_get_double(millis);
        if (json_object_object_get_ex(o.get(), "headers", &headers) &&
            json_object_object_get_ex(headers, "range", &range) && json_object_is_type(range, json_type_array) &&
            json_object_array_length(range) > 0)
            r.range = json_object_get_string(json_object_array_get_idx(range, 0));
        out.push_back(std::move(r));
    }
    return out;
}

// Same line rules as read_statuses: unparsable lines are skipped and absent members are "" or 0.
std::vector<arrival> read_arrivals(const std::string &path) {
    std::vector<arrival> out;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        json_ptr o(json_tokener_parse(line.c_str()));
        if (!o)
            continue;
        arrival a;
        a.request = atoi(text_of(o.get(), "request").c_str());
        a.kind = text_of(o.get(), "kind");
        a.correlator = text_of(o.get(), "correlator");
        a.sequence = text_of(o.get(), "sequence");
        a.key = text_of(o.get(), "key");
        out.push_back(std::move(a));
    }
    return out;
}

// Counts arrivals a receiver would have to drop. A request counts once, however many of its
// reports repeat an already taken (correlator, sequence); such repeats skip the key check. Any
// other arrival counts when its key equals the last new arrival's key for the same correlator.
// Example: report c/1 key A in request 1, the same in request 2, then report c/2 key A in request
// 3: request 2 is redelivered (1), and request 3 repeats key A (1), total 2.
int cut_duplicates(const std::vector<arrival> &arrivals) {
    std::set<std::pair<std::string, std::string>> taken;  // (correlator, sequence) of records
    std::set<int> redelivered;                            // requests
    std::map<std::string, std::string> previous;          // correlator -> key of its last new arrival
    int resent = 0;
    for (const auto &a : arrivals) {
        if (a.kind == "report" && !a.sequence.empty() && !taken.insert({a.correlator, a.sequence}).second) {
            redelivered.insert(a.request);
            continue;
        }
        auto it = previous.find(a.correlator);
        if (it != previous.end() && it->second == a.key)
            ++resent;
        previous[a.correlator] = a.key;
    }
    return static_cast<int>(redelivered.size()) + resent;
}

// Every status received more than once adds its extra copies: times 3 adds 2, while 0 or 1 add
// nothing.
int duplicates(const std::vector<status> &statuses) {
    int n = 0;
    for (const auto &s : statuses)
        n += s.times > 1 ? s.times - 1 : 0;
    return n;
}

// Later report lines overwrite earlier ones, so each correlator maps to the key of its last
// report; callers read that key as a JSON record.
std::map<std::string, std::string> last_records(const std::string &arrivals_file) {
    std::map<std::string, std::string> last;
    for (const auto &a : read_arrivals(arrivals_file))
        if (a.kind == "report")
            last[a.correlator] = a.key;
    return last;
}

// A package with no report gets "" from operator[], whose members are all "", so it is not ended;
// an empty package list counts as ended.
bool campaign_ended(const std::string &arrivals_file, const std::vector<package> &packages) {
    std::map<std::string, std::string> last = last_records(arrivals_file);
    for (const auto &p : packages) {
        const std::string &r = last[p.correlator];
        if (json_member(r, "updateState") != "251" || json_member(r, "ended") != "true" ||
            json_member(r, "campaignEnded") != "true")
            return false;
    }
    return true;
}

// True when nm cannot list the daemon program, or when its symbols include fake_engine::. The list
// goes to a file named by the test's pid, removed afterwards.
bool daemon_links_standin() {
    const std::string list = "/tmp/e2e-nm-" + std::to_string(getpid());
    const std::string command = "nm -C '" NODEAGENTD "' > '" + list + "' 2>/dev/null";
    const bool listed = system(command.c_str()) == 0;
    const bool standin = !listed || file_has(list, "fake_engine::");
    unlink(list.c_str());
    return standin;
}

// Text that is not JSON parses to null, so every member of it reads as "".
std::string json_member(const std::string &object, const char *name) {
    json_ptr o(json_tokener_parse(object.c_str()));
    return text_of(o.get(), name);
}

unit::unit() : unit("/tmp") {}

// mkdtemp fills in the XXXXXX in place, which is why the string's own buffer is passed; each unit
// gets a new directory. With E2E_KEEP set, no scratch watch is taken and the directory outlives
// the unit.
unit::unit(const std::string &parent) {
    std::string tmpl = parent + "/e2e-unit-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("no temporary directory under " + parent);
    dir = tmpl;
    if (!getenv("E2E_KEEP"))
        scratch_watch = scratch::watch(dir);
    certs = dir + "/certs";
    tree = dir + "/tree";
    daemon_log = dir + "/daemon.log";
    statuses = dir + "/statuses.jsonl";
    record = dir + "/record.jsonl";
    arrivals = dir + "/arrivals.jsonl";
    kek = dir + "/kek.bin";
}

unit::~unit() {
    // The daemon first (it talks to the others), then the agents, the server and the broker.
    if (daemon)
        daemon->stop(SIGINT, 10s);
    // Destroys the newest process first, so the broker, started first, goes last; each destructor
    // kills what is still running, and the daemon, already stopped, is skipped because its pid is
    // gone.
    while (!processes.empty())
        processes.pop_back();
    if (!getenv("E2E_KEEP")) {
        std::error_code ec;
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(dir, ec);
    }
    scratch::release(scratch_watch);
}

// The unit owns every process it starts; references stay valid as the list grows because it holds
// pointers, not the objects.
process &unit::start(const std::string &name, const std::string &program, const std::vector<std::string> &args,
                     const std::vector<std::string> &env) {
    processes.push_back(std::make_unique<process>(name, program, args, dir, env));
    return *processes.back();
}

// Makes the bus identity under certs/<name> (cert.pem, private.pem) that the start functions hand
// to their programs.
void unit::bus_identity(const std::string &name, const std::vector<std::string> &args) {
    std::vector<std::string> a{certs, name};
    a.insert(a.end(), args.begin(), args.end());
    run(MAKE_BUS_CERT, a, dir);
}

// Waits for a port file written by a starting program; its port, or 0 once the program ended. What it
// does first may take minutes on a busy machine (mgmtserver signs every package of its campaign before it
// listens): the bound only ends a hung program.
static int wait_port(const std::string &file, process &p) {
    // A file that is missing or still empty reads as 0 and the wait goes on; 0 is returned when
    // the program ends first or the bound passes.
    int port = 0;
    eventually([&] { return (port = atoi(read_file(file).c_str())) > 0 || !p.running(); }, 900s);
    return port;
}

// The broker takes any free port and writes it to the port file; broker_url is needed by
// write_tree and by every agent, so this goes first.
void unit::start_broker() {
    bus_identity("broker", {"--broker"});
    const std::string port_file = dir + "/broker.port";
    broker = &start("broker", QM7BROKER,
                    {"--cert", certs + "/broker/cert.pem", "--key", certs + "/broker/private.pem", "--ca",
                     certs + "/ca/ca.pem", "--listen", "127.0.0.1:0", "--port-file", port_file, "--quiet"});
    const int port = wait_port(port_file, *broker);
    if (!port)
        throw std::runtime_error("the broker did not start: " + read_file(broker->err()));
    broker_url = "tcp://127.0.0.1:" + std::to_string(port);
}

void unit::start_server(const campaign_script &c) {
    const std::string pki = dir + "/server-pki", signing = dir + "/signing", files = dir + "/files";
    // New server and signing fixtures on each call; write_tree reads their trust.pem and ca.pem
    // later.
    run(MAKE_TEST_PKI, {pki}, dir);
    std::filesystem::create_directories(signing);
    std::filesystem::create_directories(files);
    run("/bin/sh", {CRYPTO_FIXTURES_SCRIPT, signing, SIGNING_PERMISSION, SIGNER_UNIT}, dir);

    json_object *script = json_object_new_object();
    // Objects added to a json-c object or array belong to it, so releasing the root through owner
    // releases the whole script built below.
    json_ptr owner(script);
    json_object *oma = json_object_new_object(), *turns = json_object_new_array(), *turn = json_object_new_object();
    json_object_object_add(turn, "features", json_object_new_string(c.features.c_str()));
    json_object_array_add(turns, turn);
    // Every later message gets the same feature header (the server's answers after its last turn carry
    // a default one, which would turn the timed reports off again).
    for (int i = 0; i < 400; ++i) {
        // The first turn plus these 400 gives 401 turns in all.
        json_object *more = json_object_new_object();
        json_object_object_add(more, "features", json_object_new_string(c.features.c_str()));
        json_object_array_add(turns, more);
    }
    // Command text i goes to turn i; commands beyond the 401 turns are dropped.
    for (size_t i = 0; i < c.oma_commands.size() && i < json_object_array_length(turns); ++i)
        json_object_object_add(json_object_array_get_idx(turns, i), "commands",
                               json_object_new_string(c.oma_commands[i].c_str()));
    json_object_object_add(oma, "turns", turns);
    if (c.fail_alerts > 0)
        json_object_object_add(oma, "fail_alerts", json_object_new_int(c.fail_alerts));
    if (!c.json.empty()) {
        json_object *services = json_tokener_parse(c.json.c_str());
        if (!services)
            throw std::runtime_error("JSON services are not JSON: " + c.json);
        json_object_object_add(script, "json", services);
    }
    json_object_object_add(script, "oma", oma);
    json_object *campaign = json_object_new_object();
    json_object_object_add(campaign, "id", json_object_new_string(c.id.c_str()));
    // Parsed policies must be JSON, while policies_text is passed as a plain string, so text that
    // is not a valid policy list reaches the server unparsed.
    if (!c.policies.empty()) {
        json_object *policies = json_tokener_parse(c.policies.c_str());
        if (!policies)
            throw std::runtime_error("policies are not JSON: " + c.policies);
        json_object_object_add(campaign, "policies", policies);
    }
    if (!c.policies_text.empty())
        json_object_object_add(campaign, "policies_text", json_object_new_string(c.policies_text.c_str()));
    // The abort list is always written, as an empty array when there are no entries.
    json_object *abort = json_object_new_array();
    for (const auto &a : c.abort)
        json_object_array_add(abort, json_object_new_string(a.c_str()));
    json_object_object_add(campaign, "abort", abort);
    json_object *signer = json_object_new_object();
    json_object_object_add(signer, "cert", json_object_new_string((signing + "/signer-good.pem").c_str()));
    json_object_object_add(signer, "key", json_object_new_string((signing + "/signer-good.key").c_str()));
    // Without signing the signer object is never added, so it is released here.
    if (c.sign)
        json_object_object_add(campaign, "signer", signer);
    else
        json_object_put(signer);
    json_object *list = json_object_new_array();
    // A fixed seed makes every image the same bytes on every run; each byte keeps the low 8 bits
    // of a 32-bit draw.
    std::mt19937 random(7);
    std::vector<const package *> entries;
    for (const package &p : c.packages)
        entries.push_back(&p);
    for (const package &p : c.versions)
        entries.push_back(&p);
    for (size_t i = 0; i < entries.size(); ++i) {
        const package &p = *entries[i];
        // Entries past the packages come from versions, so the index alone marks a version-only
        // entry.
        const bool version_only = i >= c.packages.size();
        // Version-only files carry their version: name rom-a, version 2.5 gives rom-a-2.5.img,
        // apart from the package's own rom-a.img.
        const std::string image = dir + "/" + p.name + (version_only ? "-" + p.version : std::string()) + ".img";
        {
            std::ofstream f(image, std::ios::binary | std::ios::trunc);
            if (!p.image.empty())
                f << p.image;
            // Given image text is used as it is; otherwise size random bytes are written.
            for (size_t b = 0; p.image.empty() && b < p.size; ++b)
                f.put(static_cast<char>(random()));
        }
        json_object *o = json_object_new_object();
        json_object_object_add(o, "name", json_object_new_string(p.name.c_str()));
        json_object_object_add(o, "type", json_object_new_string(p.type.c_str()));
        json_object_object_add(o, "correlator", json_object_new_string(p.correlator.c_str()));
        json_object_object_add(o, "version", json_object_new_string(p.version.c_str()));
        json_object_object_add(o, "image", json_object_new_string(image.c_str()));
        // Every update archive carries a manifest, which the daemon keeps with the version.
        const std::string manifest =
            dir + "/" + p.name + (version_only ? "-" + p.version : std::string()) + ".manifest.xml";
        {
            std::ofstream f(manifest, std::ios::trunc);
            f << "<manifest><package name=\"" << p.name << "\" version=\"" << p.version << "\"/></manifest>\n";
        }
        json_object_object_add(o, "manifest", json_object_new_string(manifest.c_str()));
        if (!p.url_query.empty())
            json_object_object_add(o, "url_query", json_object_new_string(p.url_query.c_str()));
        if (version_only)
            json_object_object_add(o, "version_only", json_object_new_boolean(1));
        // Version-only entries never get extra nodes; the others get the nodes listed under their
        // name.
        if (const auto more = version_only ? c.nodes.end() : c.nodes.find(p.name); more != c.nodes.end()) {
            json_object *nodes = json_object_new_array();
            for (const package_node &n : more->second) {
                json_object *no = json_object_new_object();
                json_object_object_add(no, "path", json_object_new_string(n.path.c_str()));
                json_object_object_add(no, "format", json_object_new_string(n.format.c_str()));
                json_object_object_add(no, "data", json_object_new_string(n.data.c_str()));
                json_object_object_add(no, "signed", json_object_new_boolean(n.is_signed));
                json_object_array_add(nodes, no);
            }
            json_object_object_add(o, "nodes", nodes);
        }
        if (!p.files.empty()) {
            json_object *files = json_object_new_array();
            for (const auto &[entry, content] : p.files) {
                // Files are numbered by the array's length before each add: the first is
                // <name>.file-0.
                const std::string file = dir + "/" + p.name + ".file-" + std::to_string(json_object_array_length(files));
                std::ofstream(file, std::ios::binary | std::ios::trunc) << content;
                json_object *f = json_object_new_object();
                json_object_object_add(f, "entry", json_object_new_string(entry.c_str()));
                json_object_object_add(f, "file", json_object_new_string(file.c_str()));
                json_object_array_add(files, f);
            }
            json_object_object_add(o, "files", files);
        }
        // A negative retries value leaves the member out.
        if (p.retries >= 0)
            json_object_object_add(o, "retries", json_object_new_int(p.retries));
        if (p.user_controlled)
            json_object_object_add(o, "user_controlled", json_object_new_boolean(1));
        if (const auto it = c.companions.find(p.name); it != c.companions.end()) {
            // Only the JSON syntax is checked, so non-string elements in the list reach the server
            // as written.
            json_object *companions = json_tokener_parse(it->second.c_str());
            if (!companions)
                throw std::runtime_error("companions are not JSON: " + it->second);
            json_object_object_add(o, "companions", companions);
        }
        json_object_array_add(list, o);
    }
    json_object_object_add(campaign, "packages", list);
    json_object_object_add(script, "campaign", campaign);
    const std::string script_file = dir + "/campaign.json";
    {
        std::ofstream f(script_file, std::ios::trunc);
        // Keeps "/" unescaped, so paths in the script read as written.
        f << json_object_to_json_string_ext(script, JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE);
    }
    const std::string port_file = dir + "/server.port";
    server = &start("mgmtserver", MGMTSERVER,
                    {"--cert", pki + "/server-chain.pem", "--key", pki + "/server.key", "--files", files, "--script",
                     script_file, "--record", record, "--statuses", statuses, "--port-file", port_file, "--arrivals", arrivals});
    const int port = wait_port(port_file, *server);
    if (!port)
        throw std::runtime_error("mgmtserver did not start: " + read_file(server->err()));
    // The daemon's account in the tree points at this URL, so write_tree must come after.
    server_url = "https://127.0.0.1:" + std::to_string(port) + "/dm";
}

// The value goes through standard input ("-V -"), so multi-line PEM text passes whole. Flags go in
// at index 4, giving -t tree -W path -N<flags> -T type -V -.
void unit::forge(const std::string &path, const std::string &type, const std::string &value,
                 const std::string &flags) {
    std::vector<std::string> args{"-t", tree, "-W", path, "-T", type, "-V", "-"};
    if (!flags.empty())
        args.insert(args.begin() + 4, "-N" + flags);
    run(TREEFORGE, args, dir, value);
}

// Needs broker_url, server_url and the server-pki and signing files, so it must follow
// start_broker and start_server.
void unit::write_tree() {
    mkdir(tree.c_str(), 0700);
    // The key that wraps the tree's encrypted nodes (the packages' encryption keys).
    {
        std::random_device random;
        std::string key;
        // 32 bytes, each the low byte of a random_device draw.
        for (int i = 0; i < 32; ++i)
            key += static_cast<char>(random());
        const int fd = open(kek.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A short write or a failed close throws, so the daemon never starts with a partial key
        // file.
        if (fd < 0 || write(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size()) || close(fd) != 0)
            throw std::runtime_error("cannot write " + kek);
    }
    // The daemon's identity, whose files feed the broker nodes just below.
    bus_identity("daemon", {"--dm-client"});
    forge("./DADiz/Broker/Address", "chr", broker_url);
    forge("./DADiz/Broker/PrivateKey", "chr", read_file(certs + "/daemon/private.pem"), "S");
    forge("./DADiz/Broker/Certificate", "chr", read_file(certs + "/daemon/cert.pem"));
    forge("./DADiz/Broker/CABundle", "chr", read_file(certs + "/ca/ca.pem"));
    forge("./DADiz/NextSessionTime", "int", "3600");
    forge("./DevInfo/DevId", "chr", "urn:vantrelli:device:e2e-unit");
    forge("./DMAcc/Vantrelli/ServerID", "chr", "srv", "V");
    forge("./DMAcc/Vantrelli/AppAddr/srv/AddrType", "chr", "URI");
    forge("./DMAcc/Vantrelli/AppAddr/srv/Addr", "chr", server_url, "V");
    forge("./DMAcc/Vantrelli/AppAuth/srv/AAuthLevel", "chr", "NETWORK");
    forge("./DMAcc/Vantrelli/AppAuth/srv/AAuthType", "chr", "TRANSPORT");
    forge("./DMAcc/Vantrelli/AppAuth/srv/CABundle", "chr", read_file(dir + "/server-pki/trust.pem"), "V");
    forge("./DMAcc/Vantrelli/AppAuth/srv/SigCABundle", "chr", read_file(dir + "/signing/ca.pem"), "V");
}

// Can be called again: daemon then points at the newest start, earlier ones stay in processes, and
// daemon_logs keeps every log for refusals.
void unit::start_daemon(const std::vector<std::string> &extra) {
    // Each start logs to a file of its own: daemon.log, daemon-2.log, ...
    ++daemon_starts;
    const std::string name = daemon_starts == 1 ? "nodeagentd" : "nodeagentd-" + std::to_string(daemon_starts);
    daemon_log = dir + (daemon_starts == 1 ? "/daemon.log" : "/daemon-" + std::to_string(daemon_starts) + ".log");
    daemon_logs.push_back(daemon_log);
    std::vector<std::string> args{"-t", tree, "-s", "-m", "2", "-E", daemon_log};
    if (daemon_debug)
        args.push_back("-d");
    args.insert(args.end(), extra.begin(), extra.end());
    // Leaks are looked for when the daemon exits (a SIGINT stop; a kill -9 leaves no report). The
    // sanitizer's exit status is one of its own, so that a report never passes for the daemon's status.
    daemon = &start(name, NODEAGENTD, args,
                    {"ASAN_OPTIONS=detect_leaks=1:exitcode=" + std::to_string(sanitizer_status),
                     "NODEAGENT_KEK_FILE=" + kek});
}

// Polls the SigCgt mask in /proc for bit SIGINT - 1: "0000000000000002" gives (2 >> 1) & 1 = 1, so
// the handler is in place. Once the status file is gone, the loop ends when the daemon is no
// longer running. Then SIGINT, with the same bound, and the exit status is returned.
int unit::stop_daemon() {
    // A SIGINT before the daemon's run loop installs its handler would end it by the signal.
    const std::string status_file = "/proc/" + std::to_string(daemon->pid()) + "/status";
    eventually(
        [&] {
            std::istringstream in(read_file(status_file));
            for (std::string line; std::getline(in, line);)
                if (line.rfind("SigCgt:", 0) == 0)
                    return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1) & 1) != 0;
            return !daemon->running();
        },
        300s);
    return daemon->stop(SIGINT, 300s);
}

// Looks for a leak report first, then an address error, then undefined behaviour, and returns up
// to 8000 characters from the first mark found.
std::string unit::sanitizer_report() const {
    if (!daemon)
        return "";
    const std::string err = read_file(daemon->err());
    for (const char *mark : {"ERROR: LeakSanitizer", "ERROR: AddressSanitizer", "runtime error:"}) {
        const size_t at = err.find(mark);
        if (at != std::string::npos)
            return err.substr(at, 8000);
    }
    return "";
}

process &unit::start_romflasher(const std::string &name, const std::string &type) {
    return start_romflasher(name, type, {}, {});
}

process &unit::start_romflasher(const std::string &name, const std::string &type,
                                const std::vector<std::string> &options, const std::vector<std::string> &env) {
    // The identity is bound to the agent's type through --ua.
    bus_identity(name, {"--ua", type});
    std::vector<std::string> args{"-u", broker_url, "-k", certs + "/" + name, "-t", type, "-d"};
    args.insert(args.end(), options.begin(), options.end());
    return start(name, ROMFLASHER, args, env);
}

// Always starts with SOC=85.5 and -i; the overload below takes any values and options instead.
process &unit::start_rulesd() {
    bus_identity("rulesd", {"--group", "policy-agent", "--group", "update-listener"});
    const std::string values = dir + "/rulesd.values";
    {
        std::ofstream f(values, std::ios::trunc);
        f << "SOC=85.5\n";
    }
    return start("rulesd", RULESD, {"-u", broker_url, "-k", certs + "/rulesd", "-c", values, "-d", dir, "-i"});
}

// Same identity groups as the overload below, but without the external-consent pattern.
process &unit::start_panelapp() {
    bus_identity("hmi", {"--group", "nodeagent-ui", "--group", "update-listener"});
    const std::string files = dir + "/hmi";
    mkdir(files.c_str(), 0700);
    return start("panelapp", PANELAPP, {"-d", "-k", certs, "-u", broker_url, "-f", files});
}

// Unlike the plain start_rulesd, records the values file in rulesd_values and adds -i only if
// options carry it.
process &unit::start_rulesd(const std::string &values, const std::vector<std::string> &options) {
    bus_identity("rulesd", {"--group", "policy-agent", "--group", "update-listener"});
    rulesd_values = dir + "/rulesd.values";
    {
        std::ofstream f(rulesd_values, std::ios::trunc);
        f << values;
    }
    std::vector<std::string> args{"-u", broker_url, "-k", certs + "/rulesd", "-c", rulesd_values, "-d", dir};
    args.insert(args.end(), options.begin(), options.end());
    return start("rulesd", RULESD, args);
}

process &unit::start_panelapp(const std::vector<std::string> &options) {
    // The path pattern lets its external consent request (-m), a server service, through to the server.
    bus_identity("hmi", {"--group", "nodeagent-ui", "--group", "update-listener", "--pattern",
                         "^/nodeagent/custom/jvd/request-external-consent$"});
    const std::string files = dir + "/hmi";
    mkdir(files.c_str(), 0700);
    std::vector<std::string> args{"-d", "-k", certs, "-u", broker_url, "-f", files + "/"};
    args.insert(args.end(), options.begin(), options.end());
    return start("panelapp", PANELAPP, args);
}

// Every bus command speaks as certs/<identity> and trusts the bus CA.
std::vector<std::string> unit::bus_args(const std::string &identity, const std::string &command, const std::string &to,
                                        const std::string &json, int timeout_s) const {
    const std::string c = certs + "/" + identity;
    return {"--cert", c + "/cert.pem", "--key", c + "/private.pem", "--ca", certs + "/ca/ca.pem", "--url",
            broker_url, command, "--to", to, "--json", json, "--timeout", std::to_string(timeout_s)};
}

// Returns "" when the command fails or exits non-zero, and "\n" when it succeeds with no output,
// so a caller can tell an empty answer from a failure. The bound adds 300 s to the command's own
// timeout.
std::string unit::bus(const std::string &identity, const std::string &command, const std::string &to,
                      const std::string &json, int timeout_s) {
    process p("buscli-" + identity, BUSCLI, bus_args(identity, command, to, json, timeout_s), dir);
    if (p.stop(0, std::chrono::seconds(timeout_s + 300)) != 0)
        return "";
    const std::string out = read_file(p.out());
    return out.empty() ? "\n" : out;
}

// Runs in the background; bus_runs makes each name, and so each output file, unique.
process &unit::start_bus(const std::string &identity, const std::string &command, const std::string &to,
                         const std::string &json, int timeout_s) {
    return start("buscli-" + identity + "-" + std::to_string(++bus_runs), BUSCLI,
                 bus_args(identity, command, to, json, timeout_s));
}

// Each line is prefixed by its log's file name, such as "daemon-2.log: ...", which
// unexpected_refusals splits off again.
std::vector<std::string> unit::refusals() const {
    std::vector<std::string> lines;
    for (const auto &log : daemon_logs) {
        const std::string name = std::filesystem::path(log).filename().string();
        std::istringstream in(read_file(log));
        for (std::string line; std::getline(in, line);)
            if (line.find("Received unknown W/S message :") != std::string::npos)
                lines.push_back(name + ": " + line);
    }
    return lines;
}

// The query-package refusal from any sender is always expected. file is the text before the first
// ':', sender the text after the last " from ". A count line (with the ellipsis) passes only when
// its file and sender have expected lines and no others: expected lines from X plus a count from X
// give nothing, but one unexpected line from X returns that line and the count too.
std::vector<std::string> unit::unexpected_refusals(const std::vector<refusal_kind> &also) const {
    std::vector<refusal_kind> expected{{"Received unknown W/S message : (11) {\"type\":\"orvix.query-package\"", ""}};
    expected.insert(expected.end(), also.begin(), also.end());
    // The log file and the sender of a refusal line ("<file>: ... from <sender>").
    const auto file = [](const std::string &line) { return line.substr(0, line.find(':')); };
    const auto sender = [](const std::string &line) {
        const size_t from = line.rfind(" from ");
        return from == std::string::npos ? std::string() : line.substr(from + 6);
    };
    const auto is_expected = [&](const std::string &line) {
        for (const auto &kind : expected)
            if (line.find(kind.text) != std::string::npos && (kind.sender.empty() || kind.sender == sender(line)))
                return true;
        return false;
    };
    const auto is_count = [](const std::string &line) {
        return line.find("Received unknown W/S message : \u2026 ") != std::string::npos;
    };
    // A count line goes with the written refusals of its sender in its log: expected when all of them are.
    const std::vector<std::string> all = refusals();
    std::set<std::string> expected_only, other;
    for (const auto &line : all)
        if (!is_count(line))
            (is_expected(line) ? expected_only : other).insert(file(line) + " " + sender(line));
    std::vector<std::string> lines;
    for (const auto &line : all) {
        const std::string source = file(line) + " " + sender(line);
        if (is_count(line) ? !expected_only.count(source) || other.count(source) : !is_expected(line))
            lines.push_back(line);
    }
    return lines;
}

namespace {
// The thread a daemon log line names: the first bracketed word, after the time, function, file and line.
std::string thread_of(const std::string &line) {
    // From the first '[' to the next ']', brackets included, such as "[worker-3]"; "" when the
    // line has none.
    const size_t open = line.find('[');
    const size_t close = open == std::string::npos ? open : line.find(']', open);
    return close == std::string::npos ? "" : line.substr(open, close - open + 1);
}
}  // namespace

// Finds the first received line holding mark, remembers its thread, and returns that thread's next
// line; "" while either is not yet in the log.
std::string dispatch_line(const std::string &log, const std::string &mark) {
    std::istringstream in(read_file(log));
    std::string reader;  // the thread that wrote the message's received line, once found
    // A line without its line break is still being written.
    for (std::string line; std::getline(in, line) && !in.eof();) {
        if (reader.empty()) {
            if (line.find("on_message: received ") != std::string::npos && line.find(mark) != std::string::npos)
                reader = thread_of(line);
        } else if (thread_of(line) == reader) {
            return line;
        }
    }
    return "";
}

// Trailing line breaks are dropped; a failed read also gives "", the same as an empty value.
std::string unit::node(const std::string &path) {
    process p("treeforge-read", TREEFORGE, {"-t", tree, "-W", path, "-c"}, dir);
    if (p.stop(0, 300s) != 0)
        return "";
    std::string value = read_file(p.out());
    while (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

// Both the hub socket and the test directory must be set.
bool can_harness() { return getenv("CANHUB_SOCKET") && getenv("CAN_TEST_DIR"); }

namespace {
// The harness's preload libraries, for the programs that open CAN sockets.
std::vector<std::string> can_env() {
    // Passes the test process's own LD_PRELOAD explicitly, since a started program loses it when
    // CANHUB_SOCKET is set; unset gives an empty value.
    const char *preload = getenv("LD_PRELOAD");
    return {std::string("LD_PRELOAD=") + (preload ? preload : "")};
}
}  // namespace

// Waits for the ready file or for ecusim to end; the second check throws when it ended without
// making the file.
process &unit::start_ecusim(const std::string &script) {
    ecusim_dir = dir + "/ecusim";
    mkdir(ecusim_dir.c_str(), 0700);
    const std::string script_file = ecusim_dir + "/ecu.script", ready = ecusim_dir + "/ready";
    std::ofstream(script_file, std::ios::trunc) << script;
    ecusim = &start("ecusim", ECUSIM, {"--script", script_file, "--dir", ecusim_dir, "--ready", ready}, can_env());
    if (!eventually([&] { return access(ready.c_str(), F_OK) == 0 || !ecusim->running(); }, 300s) ||
        access(ready.c_str(), F_OK) != 0)
        throw std::runtime_error("ecusim did not start: " + read_file(ecusim->err()));
    return *ecusim;
}

// One --ua per ECU, so the agent's identity covers every ECU it is given.
process &unit::start_flashagent(const std::string &name, const std::vector<std::string> &ecus,
                                const std::string &config) {
    std::vector<std::string> identity;
    for (const auto &ecu : ecus) {
        identity.push_back("--ua");
        identity.push_back(ecu);
    }
    bus_identity(name, identity);
    const std::string config_file = dir + "/" + name + ".xml", cache = dir + "/" + name + "-cache";
    std::ofstream(config_file, std::ios::trunc) << config;
    mkdir(cache.c_str(), 0700);
    return start(name, FLASHAGENT, {"-u", broker_url, "-k", certs + "/" + name, "-c", cache, "-C", config_file},
                 can_env());
}

// Speaks as the daemon's identity; its output is returned whatever the exit status.
std::string unit::query_package(const std::string &type, const std::string &name) {
    static int serial = 0;
    process q("uadrive-" + std::to_string(++serial), UADRIVE,
              {"--cert", certs + "/daemon/cert.pem", "--key", certs + "/daemon/private.pem", "--ca", certs + "/ca/ca.pem",
               "--url", broker_url, "--timeout", "10", "query-package", type, name},
              dir);
    q.stop(0, 300s);
    return read_file(q.out());
}

// Keeps the last 6000 bytes of each program's stderr and of the daemon's latest log, and the
// statuses whole.
std::string unit::diagnostics() const {
    std::string text;
    auto tail = [](const std::string &s) { return s.size() > 6000 ? "…" + s.substr(s.size() - 6000) : s; };
    for (const auto &p : processes)
        text += "--- " + p->name() + " (stderr)\n" + tail(read_file(p->err()));
    text += "--- daemon log " + daemon_log + "\n" + tail(read_file(daemon_log));
    text += "--- statuses\n" + read_file(statuses);
    return text;
}

}  // namespace e2e
