// The update agent: one bus client for the process, run by the library's crew of threads; the registered
// types with their lanes of jobs; the install commands on threads of their own, custom messages and
// install progress.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "build_version.h"
#include "crew.hpp"
#include "intake.hpp"
#include "log.hpp"
#include "qm7bus.h"
#include "reports.hpp"
#include "updateagent.h"

namespace agentcore {
namespace {

constexpr size_t kDefaultCommandThreads = 32;
constexpr size_t kMaxCustomMessage = 4096;
constexpr auto kReleaseWait = std::chrono::seconds(10);

// Routine slots the library calls.
constexpr int kSlotGetVersion = 0;
constexpr int kSlotSetVersion = 1;
constexpr int kSlotInstall = 3;
constexpr int kSlotPresence = 10;

// Results of the install routine.
constexpr int kInstallRunning = 2;
constexpr int kInstallDone = 3;
constexpr int kInstallFailed = 4;
constexpr int kInstallFailedByKnob = -100;  // AGENTCORE_FAIL_INSTALL, never a routine's result

// Where status reports and progress go besides the DM client.
const char *const kReportGroups[] = {"update-listener", "nodeagent-ui", "policy-agent"};

struct TypeState {
    std::string type;
    ua_routine_table *routines = nullptr;
    std::shared_ptr<Crew::Lane> lane; // version reads, set version and presence, one at a time
    // Guarded by Agent::mu.
    std::map<std::string, std::string> last_read; // package name -> version the get-version routine read
    int commands = 0;                             // install commands of this type still running
    std::string installing;                       // package of the newest running install, for progress
};

// The bus client record and the identity it points into: must stay in place until the release callback.
struct Bus {
    qm7bus_client client{};
    std::string cert, key, ca;
    bus_pem_buffer cert_buf{}, key_buf{}, ca_buf{};
    bus_pem_buffer *chain[2]{};
    bus_pem_buffer *trust[2]{};
    bus_address *own = nullptr; // the addresses our certificate names
    ~Bus() { qm7bus_free_address(own, 1); }
};

struct CommandThread {
    std::thread thread;
    bool done = false;
};

struct Agent {
    std::mutex mu;
    std::condition_variable cv; // release seen, a command ended
    std::unique_ptr<Bus> bus;   // set from ua_init to ua_stop
    bool released = false;
    bool ll_started = false;
    bus_address *dm_client = nullptr; // {special 0}: the only sender served
    std::map<std::string, std::shared_ptr<TypeState>> types;
    std::map<std::string, std::string> custom; // package name -> custom message
    std::map<std::string, int> progress;       // package or ECU name -> last percent sent
    std::list<CommandThread> commands;
    size_t running = 0;
    size_t command_limit = kDefaultCommandThreads;
    bool same_version_install = false;
    int dm_peers = 0; // DM-client peers present on the bus
    bool fake_rollback = false;            // config word 11: install and report the "rollback-version"
    std::map<std::string, bool> failing;   // AGENTCORE_FAIL_INSTALL: packages whose installs fail -> terminally
    // Runs the bus client (bus is set while its threads run) and the types' lanes.
    Crew crew{[this](int *wish_ms) { return qm7bus_run_client(&bus->client, wish_ms); }};
};

Agent &agent() {
    static Agent *a = new Agent; // never destroyed: threads of the library may outlive static destructors
    return *a;
}

std::string chain_text(const bus_address *chain) {
    char *text = nullptr;
    if (qm7bus_address_to_json(chain, &text) != 0)
        return "[]";
    std::string s = text;
    std::free(text);
    return s;
}

bool read_file(const std::string &path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream ss;
    ss << in.rdbuf();
    *out = ss.str();
    return in.good() || in.eof();
}

// ---- sending ----

// Sends text to the DM client, and with `groups` also to the report groups. Called with mu held.
void send_locked(Agent &a, const std::string &text, bool groups) {
    if (!a.bus || a.released)
        return;
    bus_address *dest = nullptr;
    int rc = qm7bus_chain_address(&dest, QM7BUS_ADDR_SPECIAL, QM7BUS_SPECIAL_NAME(QM7BUS_SPECIAL_DM_CLIENT), 1);
    for (size_t i = 0; groups && rc == 0 && i < std::size(kReportGroups); ++i)
        rc = qm7bus_chain_address(&dest, QM7BUS_ADDR_GROUP, kReportGroups[i], 1);
    char *data = rc == 0 ? strdup(text.c_str()) : nullptr;
    auto *m = data ? new (std::nothrow) bus_message{} : nullptr;
    if (!m) {
        UA_LOG(kError, "out of memory: not sent: %s", text.c_str());
        std::free(data);
        qm7bus_free_address(dest, 1);
        return;
    }
    m->content_type = "application/json";
    m->destination = dest;
    m->data = data;
    m->length = text.size() + 1;
    rc = qm7bus_send_message(&a.bus->client, m, nullptr);
    if (rc != 0) {
        UA_LOG(kWarning, "not sent (%s): %s", qm7bus_strerr(rc), text.c_str());
        std::free(m->data);
        qm7bus_free_address(m->destination, 1);
        delete m;
        return;
    }
    UA_LOG(kDebug, "sent %s", text.c_str());
}

void send(const std::string &text, bool groups) {
    Agent &a = agent();
    std::lock_guard lk(a.mu);
    send_locked(a, text, groups);
}

void send_status(const Command &c, const char *status, const std::optional<std::string> &message = std::nullopt,
                 bool in_progress = false, const std::optional<std::string> &rollback_version = std::nullopt,
                 bool terminal = false) {
    send(update_status(c.type, c.name, c.version, status, message, in_progress, rollback_version, terminal), true);
}

std::optional<std::string> custom_message(const std::string &package) {
    Agent &a = agent();
    std::lock_guard lk(a.mu);
    auto it = a.custom.find(package);
    if (it == a.custom.end())
        return std::nullopt;
    return it->second;
}

// ---- the commands ----

int call_routine(ua_routine fn, void *arg, const char *what) {
    try {
        return fn(arg);
    } catch (...) {
        UA_LOG(kError, "the %s routine threw; counted as failed", what);
        return -1;
    }
}

// Worker job: answer a query-package with the version the type's routine reads.
void query_package(const std::shared_ptr<TypeState> &ts, const Command &c) {
    ua_routine get = ts->routines->slot[kSlotGetVersion];
    std::string answer;
    if (!get) {
        answer = query_failure(c.reply_id, "version read not supported");
    } else {
        ua_request req{};
        req.type = c.type.c_str();
        req.package_name = c.name.c_str();
        int rc = call_routine(get, &req, "get-version");
        if (rc != 0) { // -1 is the routine's failure; anything else must not pass for a version read
            auto text = custom_message(c.name);
            answer = query_failure(c.reply_id, text ? *text : "version read failed");
        } else {
            std::optional<std::string> version;
            if (req.version)
                version = std::string(req.version, strnlen(req.version, kMaxText + 1));
            Agent &a = agent();
            std::lock_guard lk(a.mu);
            if (version && version->size() > kMaxText) {
                // Not passed on cut (a wrong version) nor as none (a missing one): the read failed.
                UA_LOG(kError, "the version read for %s is longer than %zu bytes", c.name.c_str(), kMaxText);
                ts->last_read.erase(c.name);
                answer = query_failure(c.reply_id, "version read is longer than 255 bytes");
            } else {
                if (version)
                    ts->last_read[c.name] = *version;
                else
                    ts->last_read.erase(c.name);
                answer = query_answer(c.reply_id, c.type, c.name, version);
            }
        }
    }
    Agent &a = agent();
    std::lock_guard lk(a.mu);
    send_locked(a, answer, false); // an answer goes only to the one who asked
}

// Worker job: the DM client confirms the version now installed (or rolled back to).
void confirm_update(const std::shared_ptr<TypeState> &ts, const Command &c) {
    ua_routine set = ts->routines->slot[kSlotSetVersion];
    if (!set) {
        UA_LOG(kInfo, "confirm-update for %s: type %s keeps no version", c.name.c_str(), c.type.c_str());
        return;
    }
    std::string version = c.rollback ? *c.rollback_version : *c.version;
    ua_request req{};
    req.type = c.type.c_str();
    req.package_name = c.name.c_str();
    req.version = version.data();
    req.rollback = c.rollback ? 1 : 0;
    int rc = call_routine(set, &req, "set-version");
    UA_LOG(rc == 0 ? kInfo : kError, "confirm-update %s %s: set-version returned %d", c.name.c_str(), version.c_str(), rc);
}

// Command thread: one install, from INSTALL_IN_PROGRESS to its result.
void run_install(std::shared_ptr<TypeState> ts, Command c, CommandThread *self) {
    Agent &a = agent();
    {
        std::lock_guard lk(a.mu);
        ts->installing = c.name;
        a.progress.erase(c.name);
        a.progress.erase(c.type);
    }
    send_status(c, "INSTALL_IN_PROGRESS", std::nullopt, true);
    // With fake rollback the agent goes back to a "rollback-version" other than the target and says so.
    bool rolling_back = false, failing = false, terminal = false;
    {
        std::lock_guard lk(a.mu);
        rolling_back = a.fake_rollback && c.rollback_version && *c.rollback_version != *c.version;
        const auto knob = a.failing.find(c.name);
        failing = !rolling_back && knob != a.failing.end();
        terminal = failing && knob->second;
    }
    std::string version = rolling_back ? *c.rollback_version : *c.version;
    ua_request req{};
    req.type = c.type.c_str();
    req.package_name = c.name.c_str();
    req.version = version.data();
    req.package_path = c.file ? c.file->c_str() : nullptr;
    req.rollback = rolling_back || (c.rollback_version && *c.rollback_version == *c.version) ? 1 : 0;
    int rc = failing ? kInstallFailedByKnob : call_routine(ts->routines->slot[kSlotInstall], &req, "install");
    UA_LOG(kInfo, "install of %s %s returned %d", c.name.c_str(), version.c_str(), rc);
    switch (rc) {
    case kInstallDone:
        send_status(c, "INSTALL_COMPLETED", std::nullopt, false,
                    rolling_back ? std::optional<std::string>(version) : std::nullopt);
        break;
    case kInstallFailedByKnob:
        send_status(c, "INSTALL_FAILED", std::string("install failed (AGENTCORE_FAIL_INSTALL)"), false, std::nullopt,
                    terminal);
        break;
    case kInstallRunning: break; // the install already running reports for itself
    case kInstallFailed: send_status(c, "INSTALL_FAILED", custom_message(c.name)); break;
    default: {
        // An unknown result must not pass for success.
        auto text = custom_message(c.name);
        send_status(c, "INSTALL_FAILED", text ? text : std::optional<std::string>("install failed"));
        break;
    }
    }
    std::lock_guard lk(a.mu);
    if (ts->installing == c.name)
        ts->installing.clear();
    --ts->commands;
    --a.running;
    self->done = true;
    a.cv.notify_all();
}

// At the exit of a program that ends without ua_stop, as flashagent does: the installs still running
// send their result (for at most kReleaseWait), then the library stops, so that none of its threads
// still uses the bus client or TLS while the process's libraries clean up.
void stop_at_exit() {
    Agent &a = agent();
    {
        std::unique_lock lk(a.mu);
        if (!a.bus)
            return;
        if (!a.cv.wait_for(lk, kReleaseWait, [&] { return a.running == 0; })) {
            UA_LOG(kError, "%zu install commands still running at exit", a.running);
            return;
        }
    }
    ua_stop();
}

// Joins the command threads that have ended. Called with mu held; they no longer need it.
void reap_commands(Agent &a) {
    for (auto it = a.commands.begin(); it != a.commands.end();) {
        if (it->done) {
            it->thread.join();
            it = a.commands.erase(it);
        } else {
            ++it;
        }
    }
}

void ready_update(const std::shared_ptr<TypeState> &ts, const Command &c) {
    Agent &a = agent();
    std::unique_lock lk(a.mu);
    auto reg = a.types.find(c.type);
    if (reg == a.types.end() || reg->second != ts) {
        UA_LOG(kInfo, "ready-update for %s: type %s was unregistered", c.name.c_str(), c.type.c_str());
        return;
    }
    const char *refusal = nullptr;
    bool same = false;
    if (!ts->routines->slot[kSlotInstall]) {
        refusal = "install not supported";
    } else if (!a.same_version_install) {
        auto it = ts->last_read.find(c.name);
        same = it != ts->last_read.end() && it->second == *c.version;
    }
    if (!refusal && !same) {
        reap_commands(a);
        if (a.running >= a.command_limit) {
            refusal = "update agent busy";
        } else {
            auto &slot = a.commands.emplace_back();
            ++a.running;
            ++ts->commands;
            try {
                slot.thread = std::thread(run_install, ts, c, &slot);
                return;
            } catch (const std::system_error &e) {
                --a.running;
                --ts->commands;
                a.commands.pop_back();
                UA_LOG(kError, "no command thread for %s: %s", c.name.c_str(), e.what());
                refusal = "update agent busy";
            }
        }
    }
    if (same) {
        UA_LOG(kInfo, "%s is already at %s: reported completed", c.name.c_str(), c.version->c_str());
        send_locked(a, update_status(c.type, c.name, c.version, "INSTALL_COMPLETED", std::nullopt), true);
    } else {
        UA_LOG(kWarning, "ready-update %s %s refused: %s", c.name.c_str(), c.version->c_str(), refusal);
        send_locked(a, update_status(c.type, c.name, c.version, "INSTALL_FAILED", std::string(refusal)), true);
    }
}

// ---- bus callbacks (the library's thread) ----

void post_presence(Agent &a, const std::shared_ptr<TypeState> &ts, int connected) {
    if (!ts->routines->slot[kSlotPresence])
        return;
    bool ok = a.crew.post(ts->lane,
        [ts, connected] {
            ua_presence p{0, connected};
            call_routine(ts->routines->slot[kSlotPresence], &p, "presence");
        },
        true);
    if (!ok)
        UA_LOG(kWarning, "presence not passed to %s: stopping", ts->type.c_str());
}

// The number of DM-client peers changed from `before` to the current count: tell every type.
void presence_changed(Agent &a, int before) {
    if ((before > 0) == (a.dm_peers > 0))
        return;
    UA_LOG(kInfo, "DM client %s", a.dm_peers > 0 ? "connected" : "disconnected");
    for (auto &[type, ts] : a.types)
        post_presence(a, ts, a.dm_peers > 0 ? 1 : 0);
}

int count_dm(const bus_address *chain) {
    int n = 0;
    for (; chain; chain = chain->next)
        n += chain->kind == QM7BUS_ADDR_SPECIAL && chain->special == QM7BUS_SPECIAL_DM_CLIENT;
    return n;
}

void on_presence(qm7bus_client *, bus_address *connected, bus_address *disconnected) {
    Agent &a = agent();
    std::lock_guard lk(a.mu);
    int before = a.dm_peers;
    a.dm_peers = std::max(0, a.dm_peers + count_dm(connected) - count_dm(disconnected));
    presence_changed(a, before);
}

void on_status(qm7bus_client *, int status) {
    Agent &a = agent();
    std::lock_guard lk(a.mu);
    bool quiet = status == QM7BUS_STATUS_RUNNING || status == QM7BUS_STATUS_START || status == QM7BUS_STATUS_CLIENT_STOPPED;
    UA_LOG(quiet ? kDebug : kWarning, "bus status %d", status);
    if (status != QM7BUS_STATUS_RUNNING && status != QM7BUS_STATUS_START) {
        // Off the bus nobody is present; the broker's snapshot tells again after the reconnection.
        int before = a.dm_peers;
        a.dm_peers = 0;
        presence_changed(a, before);
    }
}

void on_release(qm7bus_client *) {
    Agent &a = agent();
    std::lock_guard lk(a.mu);
    a.released = true;
    a.cv.notify_all();
}

void on_delivery(qm7bus_client *, bus_message *m, void *, int ok) {
    if (!ok)
        UA_LOG(kDebug, "nobody received: %s", m->data);
    std::free(m->data);
    qm7bus_free_address(m->destination, 1);
    delete m;
}

void on_message(qm7bus_client *, bus_message *m) {
    Agent &a = agent();
    if (qm7bus_require_address(a.dm_client, m->source) != 0) {
        UA_LOG(kError, "message from %s dropped: only the DM client is served", chain_text(m->source).c_str());
        return;
    }
    Command c;
    std::string why;
    switch (read_command(m->data, m->length, &c, &why)) {
    case Intake::Accepted: break;
    case Intake::NotServed: UA_LOG(kDebug, "%s not served", why.c_str()); return;
    case Intake::Refused:
        UA_LOG(kError, "message refused: %s: %.200s", why.c_str(), m->data ? m->data : "");
        return;
    }
    std::shared_ptr<TypeState> ts;
    {
        std::lock_guard lk(a.mu);
        auto it = a.types.find(c.type);
        if (it != a.types.end())
            ts = it->second;
    }
    if (!ts) {
        UA_LOG(kDebug, "%s for type %s: not a registered type", c.name.c_str(), c.type.c_str());
        return;
    }
    UA_LOG(kInfo, "%s: %s %s", c.type.c_str(),
           c.kind == CommandKind::QueryPackage    ? "query-package"
           : c.kind == CommandKind::PrepareUpdate ? "prepare-update"
           : c.kind == CommandKind::ReadyUpdate   ? "ready-update"
                                                  : "confirm-update",
           c.name.c_str());
    switch (c.kind) {
    case CommandKind::QueryPackage:
        if (!a.crew.post(ts->lane, [ts, c] { query_package(ts, c); }))
            UA_LOG(kError, "query-package for %s dropped: too many waiting", c.name.c_str());
        break;
    case CommandKind::ConfirmUpdate:
        if (!a.crew.post(ts->lane, [ts, c] { confirm_update(ts, c); }))
            UA_LOG(kError, "confirm-update for %s dropped: too many waiting", c.name.c_str());
        break;
    case CommandKind::PrepareUpdate: send_status(c, "INSTALL_READY"); break;
    case CommandKind::ReadyUpdate: ready_update(ts, c); break;
    }
}

size_t command_limit_setting() {
    const char *v = std::getenv("AGENTCORE_COMMAND_THREADS");
    if (!v || !*v)
        return kDefaultCommandThreads;
    char *end = nullptr;
    long n = std::strtol(v, &end, 10);
    if (*end || n < 1 || n > 1024) {
        UA_LOG(kWarning, "AGENTCORE_COMMAND_THREADS=%s is not a number from 1 to 1024: %zu used", v, kDefaultCommandThreads);
        return kDefaultCommandThreads;
    }
    return static_cast<size_t>(n);
}

// AGENTCORE_FAIL_INSTALL: package names, separated by commas, whose installs fail (a test's fault knob;
// the install routine is not called, a rollback install is not touched); "NAME:terminal" reports the
// failure as terminal.
std::map<std::string, bool> failing_installs_setting() {
    std::map<std::string, bool> names;
    const char *v = std::getenv("AGENTCORE_FAIL_INSTALL");
    const std::string list = v ? v : "";
    const std::string suffix = ":terminal";
    for (size_t start = 0; start <= list.size();) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos)
            comma = list.size();
        std::string name = list.substr(start, comma - start);
        const bool terminal = name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
        if (terminal)
            name.resize(name.size() - suffix.size());
        if (!name.empty())
            names[name] = terminal;
        start = comma + 1;
    }
    for (const auto &[name, terminal] : names)
        UA_LOG(kWarning, "AGENTCORE_FAIL_INSTALL: every install of %s fails%s", name.c_str(), terminal ? " terminally" : "");
    return names;
}

// Unregisters the named types (all when names is null): no routine of them runs after the return.
// Called without mu.
void drop_types(const std::set<std::string> *names) {
    Agent &a = agent();
    std::vector<std::shared_ptr<TypeState>> gone;
    std::unique_lock lk(a.mu);
    for (auto it = a.types.begin(); it != a.types.end();) {
        if (!names || names->count(it->first)) {
            gone.push_back(it->second);
            it = a.types.erase(it);
        } else {
            ++it;
        }
    }
    a.cv.wait(lk, [&] {
        for (auto &ts : gone)
            if (ts->commands > 0)
                return false;
        return true;
    });
    reap_commands(a);
    lk.unlock();
    for (auto &ts : gone)
        a.crew.close(ts->lane);
}

template <class F> int c_boundary(const char *what, F &&f) noexcept {
    try {
        return f();
    } catch (const std::exception &e) {
        UA_LOG(kError, "%s: %s", what, e.what());
        return -1;
    }
}

} // namespace
} // namespace agentcore

using namespace agentcore;

extern "C" {

UA_API int ua_init(ua_config *config) {
    return c_boundary("ua_init", [&] {
        Agent &a = agent();
        if (!config) {
            UA_LOG(kError, "ua_init without a configuration");
            return -1;
        }
        set_log_level(config->log_level);
        std::unique_lock lk(a.mu);
        if (a.bus) {
            UA_LOG(kError, "ua_init: already started");
            return -1;
        }
        std::string dir = config->cert_dir ? config->cert_dir : ".";
        auto bus = std::make_unique<Bus>();
        const std::pair<std::string, std::string *> files[] = {
            {dir + "/private.pem", &bus->key}, {dir + "/cert.pem", &bus->cert}, {dir + "/../ca/ca.pem", &bus->ca}};
        for (auto &[path, text] : files) {
            if (!read_file(path, text)) {
                UA_LOG(kError, "cannot read %s", path.c_str());
                return -1;
            }
        }
        auto pem = [](std::string &s) {
            return bus_pem_buffer{s.data(), static_cast<uint32_t>(s.size() + 1), 0, QM7BUS_FORMAT_PEM};
        };
        bus->cert_buf = pem(bus->cert);
        bus->key_buf = pem(bus->key);
        bus->ca_buf = pem(bus->ca);
        bus->chain[0] = &bus->cert_buf;
        bus->trust[0] = &bus->ca_buf;
        qm7bus_client &c = bus->client;
        c.presence = 1;
        c.keepalive = 1;
        c.identity.kind = QM7BUS_IDENTITY_X509;
        c.identity.x509.chain = bus->chain;
        c.identity.x509.private_key = &bus->key_buf;
        c.identity.x509.trust = bus->trust;
        c.release = on_release;
        c.on_presence = on_presence;
        c.on_status = on_status;
        c.on_delivery = on_delivery;
        c.on_message = on_message;
        c.poll = [](qm7bus_client *, int fd, int flags) { return agent().crew.watch(fd, flags); };
        if (qm7bus_get_identity_data(&c.identity, &bus->own, nullptr, nullptr) != 0) {
            UA_LOG(kError, "the certificate in %s names no bus address", dir.c_str());
            return -1;
        }
        if (!a.dm_client &&
            qm7bus_chain_address(&a.dm_client, QM7BUS_ADDR_SPECIAL, QM7BUS_SPECIAL_NAME(QM7BUS_SPECIAL_DM_CLIENT), 1) != 0)
            return -1;
        a.command_limit = command_limit_setting();
        a.fake_rollback = config->fake_rollback_version != 0;
        a.failing = failing_installs_setting();
        a.released = false;
        a.dm_peers = 0;
        qm7bus_init_ll(nullptr);
        a.ll_started = true;
        const char *url = config->broker_url ? config->broker_url : "";
        a.bus = std::move(bus);
        int rc = qm7bus_init_client(&a.bus->client, url);
        if (rc != 0) {
            UA_LOG(kError, "cannot start the bus client for %s: %s", url, qm7bus_strerr(rc));
            lk.unlock();
            qm7bus_stop_client(&a.bus->client); // releases synchronously: the record was never started
            lk.lock();
            a.bus.reset();
            a.ll_started = false;
            lk.unlock();
            qm7bus_fini_ll();
            return -1;
        }
        if (!a.crew.start()) {
            lk.unlock();
            qm7bus_stop_client(&a.bus->client);
            lk.lock();
            (void)a.bus.release(); // nothing will run the client to its release: leaked rather than freed
            a.ll_started = false;
            lk.unlock();
            qm7bus_fini_ll();
            return -1;
        }
        // Registered once the bus client and its TLS are set up: exit handlers run in reverse order, so
        // the library stops before those libraries clean up.
        static std::once_flag exit_hook;
        std::call_once(exit_hook, [] { std::atexit(stop_at_exit); });
        UA_LOG(kInfo, "started as %s on %s", chain_text(a.bus->own).c_str(), *url ? url : QM7BUS_DEFAULT_URL);
        return 0;
    });
}

UA_API int ua_register(ua_handler *handlers, int count) {
    return c_boundary("ua_register", [&] {
        Agent &a = agent();
        int registered = 0;
        for (int i = 0; handlers && i < count; ++i) {
            const ua_handler &h = handlers[i];
            ua_routine_table *routines = h.get_routines ? h.get_routines() : nullptr;
            if (!h.type || !*h.type || std::strlen(h.type) > kMaxText || !routines) {
                UA_LOG(kError, "handler %d not registered: no type, a type over %zu bytes, or no routines", i, kMaxText);
                continue;
            }
            std::lock_guard lk(a.mu);
            if (a.types.count(h.type)) {
                UA_LOG(kWarning, "type %s is registered already", h.type);
                continue;
            }
            bool addressed = false;
            for (const bus_address *e = a.bus ? a.bus->own : nullptr; e; e = e->next)
                addressed |= e->kind == QM7BUS_ADDR_UA && e->name && std::strcmp(e->name, h.type) == 0;
            if (!addressed)
                UA_LOG(kError, "type %s: the certificate names no update-agent address %s, so nothing will reach it",
                       h.type, h.type);
            auto ts = std::make_shared<TypeState>();
            ts->type = h.type;
            ts->routines = routines;
            ts->lane = a.crew.add_lane();
            a.types.emplace(ts->type, ts);
            if (a.dm_peers > 0)
                post_presence(a, ts, 1);
            UA_LOG(kInfo, "type %s registered", h.type);
            ++registered;
        }
        return registered;
    });
}

UA_API int ua_call_install_on_same_version(void) {
    Agent &a = agent();
    std::lock_guard lk(a.mu);
    a.same_version_install = true;
    return 0;
}

UA_API int ua_clear_custom_message(const char *package_name) {
    return c_boundary("ua_clear_custom_message", [&] {
        if (!package_name)
            return -1;
        Agent &a = agent();
        std::lock_guard lk(a.mu);
        a.custom.erase(package_name);
        return 0;
    });
}

UA_API int ua_set_custom_message(const char *package_name, const char *text) {
    return c_boundary("ua_set_custom_message", [&] {
        if (!package_name || !text)
            return -1;
        if (std::strlen(text) > kMaxCustomMessage) {
            UA_LOG(kError, "custom message for %s longer than %zu bytes: not kept", package_name, kMaxCustomMessage);
            return -1;
        }
        Agent &a = agent();
        std::lock_guard lk(a.mu);
        a.custom[package_name] = text;
        return 0;
    });
}

UA_API int ua_send_install_progress(const char *name, const char *target_version, int reserved, int percent) {
    (void)reserved;
    return c_boundary("ua_send_install_progress", [&] {
        if (!name || percent < 0 || percent > 100) {
            UA_LOG(kError, "install progress without a name or outside 0 to 100: %d", percent);
            return -1;
        }
        Agent &a = agent();
        std::lock_guard lk(a.mu);
        std::string package = name;
        auto type = a.types.find(package);
        if (type != a.types.end() && !type->second->installing.empty())
            package = type->second->installing;
        auto [it, fresh] = a.progress.emplace(package, percent);
        if (!fresh && it->second == percent)
            return 0;
        it->second = percent;
        std::optional<std::string> version;
        if (target_version)
            version = target_version;
        send_locked(a, install_progress(package, version, percent), true);
        return 0;
    });
}

UA_API int ua_config_rollback_with_empty_backup(const char *package_name, int a, int b) {
    UA_LOG(kDebug, "rollback with empty backup for %s: %d %d", package_name ? package_name : "(none)", a, b);
    return package_name ? 0 : -1;
}

UA_API const char *ua_get_updateagent_version(void) { return "agentcore-standin " BUILD_VERSION_TEXT; }

UA_API const char *ua_get_qm7bus_version(void) { return qm7bus_version(); }

UA_API int ua_unregister(ua_handler *handlers, int count) {
    return c_boundary("ua_unregister", [&] {
        std::set<std::string> names;
        for (int i = 0; handlers && i < count; ++i)
            if (handlers[i].type)
                names.insert(handlers[i].type);
        drop_types(&names);
        return 0;
    });
}

UA_API int ua_stop(void) {
    return c_boundary("ua_stop", [&] {
        Agent &a = agent();
        std::unique_lock lk(a.mu);
        if (!a.bus)
            return -1;
        lk.unlock();
        qm7bus_stop_client(&a.bus->client);
        lk.lock();
        if (!a.cv.wait_for(lk, kReleaseWait, [&] { return a.released; }))
            UA_LOG(kError, "the bus client did not stop within %lld s", static_cast<long long>(kReleaseWait.count()));
        lk.unlock();
        drop_types(nullptr);
        lk.lock();
        a.cv.wait(lk, [&] { return a.running == 0; });
        reap_commands(a);
        lk.unlock();
        a.crew.stop(); // its threads may be in a bus callback that takes mu
        lk.lock();
        if (a.released)
            a.bus.reset();
        else
            (void)a.bus.release(); // still in the bus library's hands: leaked rather than freed under it
        a.custom.clear();
        a.progress.clear();
        a.same_version_install = false;
        a.dm_peers = 0;
        bool ll = a.ll_started;
        a.ll_started = false;
        lk.unlock();
        if (ll)
            qm7bus_fini_ll();
        UA_LOG(kInfo, "stopped");
        return 0;
    });
}

} // extern "C"
