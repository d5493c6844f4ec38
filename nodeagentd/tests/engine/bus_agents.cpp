/*
 * Runs the daemon and a message broker as child processes in a temporary directory, and bus
 * clients inside the test process, so tests can drive the daemon over the bus. daemon_on_bus is
 * used in order: start_broker makes the identities and waits for the broker's port, open_tree
 * seeds a fresh tree with that port and the daemon's certificates, start_daemon launches
 * nodeagentd, and stop interrupts it and reopens its tree. scripted_agent keeps a heap state
 * record that the bus library's callbacks reach through user_data; a mutex and condition variable
 * guard its inbox, its running and released flags and its per-message delivery slots. Waits poll
 * through eventually or use timed condition waits.
 */
#include "bus_agents.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <stdexcept>
#include <thread>

#include <json-c/json.h>
#include <json-c/json_pointer.h>

#include "nodeagent_node.h"

namespace busagents {

using testsupport::read_file;
using testsupport::run_program;

background::background(const std::string &program, std::vector<std::string> args, const std::string &out_file,
                       const char *env) {
    // The parent returns with the child's pid, or a negative pid when fork fails, which the
    // destructor then skips.
    pid = fork();
    if (pid != 0)
        return;
    // In the child: exit status 126 when the output files cannot be opened, 127 when execv fails.
    if (!freopen(out_file.c_str(), "w", stdout) || !freopen((out_file + ".err").c_str(), "w", stderr))
        _exit(126);
    // putenv inserts the given string itself; execv follows at once and passes the environment on.
    if (env)
        putenv(const_cast<char *>(env));
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    // args is taken by value, so data() gives writable strings that live until execv.
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

background::~background() {
    if (pid > 0) {
        // Killed and reaped; stop sets pid to -1 after reaping, so this is skipped after a clean
        // stop.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds bound) {
    // The condition is tried before the deadline is checked, so it runs at least once even for a
    // zero bound; a 120 s bound allows about 2400 tries.
    for (auto end = std::chrono::steady_clock::now() + bound;; std::this_thread::sleep_for(50ms)) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
    }
}

std::string node_text(nodeagent_tree_t *tree, const std::string &path) {
    // The returned string is allocated and freed here once copied.
    char *v = nodeagent_node_find_chr(tree, path.c_str(), 0);
    std::string s = v ? v : "<none>";
    free(v);
    return s;
}

// Empty when the text does not parse or the pointer misses; a JSON null yields "null". For
// {"data":{"type":"x"}} and "/data/type" the result is "x" with its quotes.
std::string json_at(const std::string &json, const char *pointer) {
    json_object *o = json_tokener_parse(json.c_str()), *v = nullptr;
    std::string out;
    if (o && json_pointer_get(o, pointer, &v) == 0)
        out = v ? json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE) : "null";
    json_object_put(o);
    return out;
}

// ---- the daemon and its broker ---------------------------------------------------------------------

void daemon_on_bus::identity(const std::string &name, std::vector<std::string> args) {
    // make-bus-cert takes the certificate directory and the name before the other arguments; its
    // stderr goes into the exception.
    args.insert(args.begin(), {certs, name});
    auto r = run_program(MAKE_BUS_CERT, args);
    if (r.status != 0)
        throw std::runtime_error("make-bus-cert " + name + ": " + r.err);
}

void daemon_on_bus::start_broker() {
    // The daemon's identity is made here too, since open_tree reads its certificate and key.
    identity("broker", {"--broker"});
    identity("daemon", {"--dm-client"});
    std::string port_file = dir.file("port");
    // Port 0 lets the broker choose; it writes the chosen port into port_file.
    broker = std::make_unique<background>(
        QM7BROKER,
        std::vector<std::string>{"--cert", certs + "/broker/cert.pem", "--key", certs + "/broker/private.pem", "--ca",
                                 certs + "/ca/ca.pem", "--listen", "127.0.0.1:0", "--port-file", port_file, "--quiet"},
        dir.file("broker.out"));
    // atoi of a missing or empty file is 0, so polling continues until the file holds a port; port
    // is set as a side effect.
    if (!eventually([&] { return (port = atoi(read_file(port_file).c_str())) != 0; }, 120s))
        throw std::runtime_error("the broker did not start: " + read_file(dir.file("broker.out.err")));
}

nodeagent_tree_t *daemon_on_bus::open_tree() {
    struct stat st;
    // Checked before mkdir: only a new tree is seeded, so a reopened tree keeps what the test
    // wrote.
    const bool fresh = stat(tree_dir.c_str(), &st) != 0;
    mkdir(tree_dir.c_str(), 0700);
    nodeagent_tree_t *tree = dm_init(tree_dir.c_str(), 1);
    if (!tree || !fresh)
        return tree;
    auto chr = [&](const char *path, const std::string &v) { nodeagent_node_save_chr(tree, path, 0, v.c_str(), nullptr); };
    chr("./DADiz/Broker/Address", "tcp://127.0.0.1:" + std::to_string(port));
    chr("./DADiz/Broker/PrivateKey", read_file(certs + "/daemon/private.pem"));
    chr("./DADiz/Broker/Certificate", read_file(certs + "/daemon/cert.pem"));
    chr("./DADiz/Broker/CABundle", read_file(certs + "/ca/ca.pem"));
    // A server that is never reached: sessions and reports try it and fail.
    nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_SIGNED, "./DMAcc/Vantrelli/ServerID", 0, "srv", nullptr);
    chr("./DMAcc/Vantrelli/AppAddr/srv/AddrType", "URI");
    nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_SIGNED, "./DMAcc/Vantrelli/AppAddr/srv/Addr", 0,
                               "https://127.0.0.1:1/dm", nullptr);
    chr("./DevInfo/DevId", "urn:vantrelli:device:unit-0");
    return tree;
}

void daemon_on_bus::start_daemon(const std::vector<std::string> &extra) {
    // The first start logs to daemon.log, the third to daemon-3.log.
    if (++starts > 1)
        log = dir.file("daemon-" + std::to_string(starts) + ".log");
    std::vector<std::string> args{"-t", tree_dir, "-s", "-m", "2", "-E", log, "-d"};
    args.insert(args.end(), extra.begin(), extra.end());
    // daemon.out is truncated on each start; leak detection is turned off for the daemon process.
    daemon = std::make_unique<background>(NODEAGENTD_PATH, args, dir.file("daemon.out"), "ASAN_OPTIONS=detect_leaks=0");
}

nodeagent_tree_t *daemon_on_bus::stop() {
    if (daemon && daemon->pid > 0) {
        // A SIGINT before the daemon's run loop handles it would end it by the signal: wait for that.
        const std::string status_file = "/proc/" + std::to_string(daemon->pid) + "/status";
        eventually(
            [&] {
                const std::string s = read_file(status_file);
                // SigCgt is the hex mask of caught signals, bit SIGINT-1 for SIGINT (a mask of 2
                // means it is caught). A missing field, as when the process is gone, also ends the
                // wait.
                const size_t at = s.find("SigCgt:");
                return at == std::string::npos || (std::stoull(s.substr(at + 7), nullptr, 16) >> (SIGINT - 1) & 1) != 0;
            },
            120s);
        kill(daemon->pid, SIGINT);
        int status = 0;
        // Not reaped in time: pid stays set, so the destructor kills and reaps it.
        if (!eventually([&] { return waitpid(daemon->pid, &status, WNOHANG) == daemon->pid; }, 120s))
            return nullptr;  // the destructor kills it
        // Marks the child as reaped so the destructor leaves it alone.
        daemon->pid = -1;
    }
    // Opened with 0 on the existing directory; the caller frees the tree.
    return dm_init(tree_dir.c_str(), 0);
}

testsupport::run_result daemon_on_bus::bus(const char *who, const char *command, const std::string &to,
                                           const std::string &json, const char *timeout) {
    // who names a directory under certs holding its cert.pem and private.pem.
    std::string c = certs + "/" + who;
    return run_program(BUSCLI, {"--cert", c + "/cert.pem", "--key", c + "/private.pem", "--ca", certs + "/ca/ca.pem", "--url",
                                "tcp://127.0.0.1:" + std::to_string(port), command, "--to", to, "--json", json, "--timeout",
                                timeout});
}

bool daemon_on_bus::logged(const std::string &text, std::chrono::milliseconds bound) {
    return eventually([&] { return read_file(log).find(text) != std::string::npos; }, bound);
}

size_t daemon_on_bus::log_count(const std::string &text) {
    const std::string all = read_file(log);
    size_t n = 0;
    // Counts non-overlapping matches: the search resumes after each match, so "aa" counts once in
    // "aaa".
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
        ++n;
    return n;
}

// ---- scripted agents -------------------------------------------------------------------------------

struct scripted_agent::state {
    std::mutex mu;
    std::condition_variable cv;
    qm7bus_client client{};
    std::string cert, key, ca;
    // Each buffer points into the matching string above, so those strings must not change once
    // filled.
    bus_pem_buffer cert_buf{}, key_buf{}, ca_buf{};
    // Null-terminated lists of buffer pointers; the state lives on the heap, so these addresses
    // stay fixed for the library.
    bus_pem_buffer *chain[2] = {&cert_buf, nullptr};
    bus_pem_buffer *trust[2] = {&ca_buf, nullptr};
    bool running = false, released = false;
    std::vector<std::string> inbox;
    answer_fn answer;
    std::vector<int> delivered;  // per message sent: -1 waiting, 0 failed, 1 delivered

    static state *of(qm7bus_client *c) { return static_cast<state *>(c->user_data); }

    // Sends text to an address list; index of its delivery slot, or -1.
    int post(const std::string &to, const std::string &json) {
        bus_address *dest = nullptr;
        int rc;
        // "special:N" passes the number after the prefix, "ua:" the path after it; any other
        // address skips six characters, as in "group:ops" giving "ops".
        if (to.rfind("special:", 0) == 0)
            rc = qm7bus_chain_address(&dest, QM7BUS_ADDR_SPECIAL, QM7BUS_SPECIAL_NAME(atoi(to.c_str() + 8)), 1);
        else if (to.rfind("ua:", 0) == 0)
            rc = qm7bus_chain_address(&dest, QM7BUS_ADDR_UA, to.c_str() + 3, 1);
        else
            rc = qm7bus_chain_address(&dest, QM7BUS_ADDR_GROUP, to.c_str() + 6, 1);
        if (rc != 0)
            return -1;
        // After a successful send the message is freed in on_delivery; on a failed send it is
        // freed here.
        auto *m = new bus_message{};
        m->content_type = "application/json";
        m->destination = dest;
        m->data = strdup(json.c_str());
        m->length = json.size() + 1;
        int slot;
        {
            std::lock_guard lk(mu);
            // The slot is reserved under the lock before sending, since the delivery callback on
            // the client thread indexes delivered by it; the slot travels as the send's custom
            // pointer.
            slot = static_cast<int>(delivered.size());
            delivered.push_back(-1);
        }
        if (qm7bus_send_message(&client, m, reinterpret_cast<void *>(static_cast<intptr_t>(slot))) != 0) {
            free(m->data);
            qm7bus_free_address(dest, 1);
            delete m;
            return -1;
        }
        return slot;
    }
};

scripted_agent::scripted_agent(daemon_on_bus &unit, const std::string &name, const std::vector<std::string> &identity_args,
                               answer_fn answer)
    : scripted_agent((unit.identity(name, identity_args), unit.certs), name,
                     "tcp://127.0.0.1:" + std::to_string(unit.port), std::move(answer)) {}

scripted_agent::scripted_agent(const std::string &certs, const std::string &name, const std::string &url, answer_fn answer)
    : s_(std::make_unique<state>()) {
    s_->answer = std::move(answer);
    s_->cert = read_file(certs + "/" + name + "/cert.pem");
    s_->key = read_file(certs + "/" + name + "/private.pem");
    s_->ca = read_file(certs + "/ca/ca.pem");
    auto fill = [](bus_pem_buffer &b, std::string &text) {
        // The length counts the terminating NUL.
        b = bus_pem_buffer{text.data(), static_cast<uint32_t>(text.size() + 1), 0, QM7BUS_FORMAT_PEM};
    };
    fill(s_->cert_buf, s_->cert);
    fill(s_->key_buf, s_->key);
    fill(s_->ca_buf, s_->ca);
    // Paired with qm7bus_fini_ll in the destructor.
    qm7bus_init_ll(nullptr);
    qm7bus_client &c = s_->client;
    c.presence = 1;
    c.identity.kind = QM7BUS_IDENTITY_X509;
    c.identity.x509.chain = s_->chain;
    c.identity.x509.private_key = &s_->key_buf;
    c.identity.x509.trust = s_->trust;
    c.user_data = s_.get();
    c.keepalive = 1;
    c.on_status = [](qm7bus_client *cl, int status) {
        state *s = state::of(cl);
        std::lock_guard lk(s->mu);
        // running follows the latest status; connected waits for it.
        s->running = status == QM7BUS_STATUS_RUNNING;
        s->cv.notify_all();
    };
    c.release = [](qm7bus_client *cl) {
        state *s = state::of(cl);
        std::lock_guard lk(s->mu);
        s->released = true;
        s->cv.notify_all();
    };
    c.on_delivery = [](qm7bus_client *cl, bus_message *m, void *custom, int ok) {
        free(m->data);
        qm7bus_free_address(m->destination, 1);
        delete m;
        state *s = state::of(cl);
        std::lock_guard lk(s->mu);
        // Records the outcome in the slot that post passed as custom and wakes send.
        s->delivered[static_cast<size_t>(reinterpret_cast<intptr_t>(custom))] = ok ? 1 : 0;
        s->cv.notify_all();
    };
    c.on_message = [](qm7bus_client *cl, bus_message *m) {
        state *s = state::of(cl);
        char *from = nullptr;
        qm7bus_address_to_json(m->source, &from);
        const std::string kept =
            std::string("{\"from\":") + (from ? from : "[]") + ",\"data\":" + (m->data && *m->data ? m->data : "null") + "}";
        free(from);
        answer_fn answer;
        {
            std::lock_guard lk(s->mu);
            s->inbox.push_back(kept);
            // The answer is copied under the lock and called outside it, because it may call
            // received or set_answer, which take the same lock.
            answer = s->answer;
            s->cv.notify_all();
        }
        if (answer) {
            const std::string reply = answer(kept);
            if (!reply.empty())
                s->post("special:0", reply);
        }
    };
    // On failure the state record is destroyed with s_ as the exception leaves the constructor.
    if (qm7bus_init_client(&c, url.c_str()) != 0)
        throw std::runtime_error("agent " + name + " cannot start its bus client");
}

scripted_agent::~scripted_agent() {
    qm7bus_stop_client(&s_->client);
    std::unique_lock lk(s_->mu);
    // The library calls release exactly once; the record must stay until then.
    s_->cv.wait_for(lk, 10s, [&] { return s_->released; });
    lk.unlock();
    qm7bus_fini_ll();
}

bool scripted_agent::connected(std::chrono::milliseconds bound) {
    std::unique_lock lk(s_->mu);
    // False when the client is not running within bound.
    return s_->cv.wait_for(lk, bound, [&] { return s_->running; });
}

int scripted_agent::send(const std::string &to, const std::string &json) {
    const int slot = s_->post(to, json);
    if (slot < 0)
        return -1;
    std::unique_lock lk(s_->mu);
    // Still -1 after 10 s counts as not delivered.
    s_->cv.wait_for(lk, 10s, [&] { return s_->delivered[static_cast<size_t>(slot)] >= 0; });
    return s_->delivered[static_cast<size_t>(slot)] == 1 ? 0 : -1;
}

std::vector<std::string> scripted_agent::received(const std::string &type) {
    std::lock_guard lk(s_->mu);
    std::vector<std::string> out;
    for (const auto &m : s_->inbox)
        if (type.empty() || json_at(m, "/data/type") == "\"" + type + "\"")
            out.push_back(m);
    return out;
}

bool scripted_agent::wait_for(const std::string &type, size_t count, std::chrono::milliseconds bound) {
    // Each poll copies the matching messages out of the inbox.
    return eventually([&] { return received(type).size() >= count; }, bound);
}

void scripted_agent::set_answer(answer_fn answer) {
    std::lock_guard lk(s_->mu);
    // A message already being handled keeps the answer it copied.
    s_->answer = std::move(answer);
}

}  // namespace busagents
