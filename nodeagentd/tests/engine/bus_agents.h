// The daemon with its real engine on a tree of its own, behind a broker of its own, and the agents
// around it: buscli for one-off messages, and scripted agents (bus clients inside the test process with
// identities of their own) that keep what they receive and answer by script. Every wait is bounded.
//
// The test target defines NODEAGENTD_PATH, QM7BROKER, BUSCLI and MAKE_BUS_CERT.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qm7bus.h"
#include "support.h"
#include "tree/tree.h"

namespace busagents {

using namespace std::chrono_literals;

// A program in the background with its output in out_file (stderr in out_file.err); killed and reaped
// at the end. env is one VAR=value entry added to its environment.
struct background {
    pid_t pid = -1;
    background(const std::string &program, std::vector<std::string> args, const std::string &out_file,
               const char *env = nullptr);
    ~background();
};

// Polls condition every 50 ms until it holds or bound has passed.
bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds bound);

// A node's text read from an open tree ("<none>" when missing).
std::string node_text(nodeagent_tree_t *tree, const std::string &path);

struct daemon_on_bus {
    testsupport::temp_dir dir;
    std::string certs = dir.file("certs"), tree_dir = dir.file("tree"), log = dir.file("daemon.log");
    int port = 0;
    int starts = 0;  // daemon starts so far
    std::unique_ptr<background> broker, daemon;

    // make-bus-cert CERTS NAME ARGS...
    void identity(const std::string &name, std::vector<std::string> args);
    // The broker on a free port of the loopback, and the daemon's identity.
    void start_broker();
    // The daemon's tree, made on first use, with the broker's address and the daemon's identity, and an
    // OMA-DM server that is never reached. The caller writes more and frees it before start_daemon.
    nodeagent_tree_t *open_tree();
    // nodeagentd on the tree with debug output into log (-s -m 2 -d, then extra). Each start logs to a
    // file of its own (daemon.log, daemon-2.log, ...; log names the last), so that after a restart
    // logged and log_count see only the new run's lines.
    void start_daemon(const std::vector<std::string> &extra = {});
    // Ctrl-C, then the tree opened (nullptr when it cannot be).
    nodeagent_tree_t *stop();

    // buscli as identity who: send, request or listen.
    testsupport::run_result bus(const char *who, const char *command, const std::string &to, const std::string &json,
                                const char *timeout = "10");
    // Whether the current run's log holds text (waits up to bound for it).
    bool logged(const std::string &text, std::chrono::milliseconds bound = 120s);
    // How often the current run's log holds text now.
    size_t log_count(const std::string &text);
};

// A bus client in the test process with the identity NAME of the daemon's broker. Every message it
// receives is kept as {"from":[chain],"data":{message}} text; answer, when set, is called for each (on
// the client's thread) and what it returns that is not empty is sent to the daemon (special:0).
class scripted_agent {
  public:
    using answer_fn = std::function<std::string(const std::string &message)>;
    scripted_agent(daemon_on_bus &unit, const std::string &name, const std::vector<std::string> &identity_args,
                   answer_fn answer = nullptr);
    // The same with an identity NAME already made in certs (make-bus-cert), on the broker at url.
    scripted_agent(const std::string &certs, const std::string &name, const std::string &url, answer_fn answer = nullptr);
    ~scripted_agent();
    scripted_agent(const scripted_agent &) = delete;
    scripted_agent &operator=(const scripted_agent &) = delete;

    bool connected(std::chrono::milliseconds bound = 120s);
    // Sends a message text to an address (special:N, ua:/PATH or group:NAME); 0 once it was delivered.
    int send(const std::string &to, const std::string &json);
    // The messages received so far whose "type" is type (all when empty), as kept.
    std::vector<std::string> received(const std::string &type = "");
    // Waits until at least count messages of type have arrived.
    bool wait_for(const std::string &type, size_t count, std::chrono::milliseconds bound = 120s);
    void set_answer(answer_fn answer);

  private:
    struct state;
    std::unique_ptr<state> s_;
};

// A member of a JSON text at a JSON pointer, as plain JSON text ("" when missing).
std::string json_at(const std::string &json, const char *pointer);

}  // namespace busagents
