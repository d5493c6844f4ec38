// buscli: a command-line bus client for tests, the demo and people debugging a unit.
//
//   buscli --cert FILE --key FILE --ca FILE [--url URL] [--timeout S] send --to ADDR[,ADDR...] --json TEXT
//   buscli ... listen [--count N] [--timeout S] [--presence]
//   buscli ... request --to ADDR[,ADDR...] --json TEXT [--timeout S]
// ADDR is special:N, ua:/PATH or group:NAME. Received messages are printed one per line as
// {"from":[address chain],"data":{the message}}.
#include <json-c/json.h>
#include <openssl/rand.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pem_file.hpp"
#include "qm7bus.h"

namespace {

using Clock = std::chrono::steady_clock;

// One message ready to print, with the "reply-to" string taken from its data, which request
// compares against its own reply-id.
struct Received {
    std::string line;
    std::string reply_to;
};

// State shared between the library's callbacks and main; its fields are read and changed under mu,
// and cv is notified whenever something a waiter checks has changed.
struct Cli {
    std::mutex mu;
    std::condition_variable cv;
    bool connected = false;
    bool released = false;
    int delivered = -1; // -1 waiting, 0 failed, 1 delivered
    std::deque<Received> inbox;
    bool print_presence = false;
    // Set on the first RUNNING status and never cleared, so unlike connected it records that the
    // client reached the bus at some point.
    bool said_connected = false;
    bool failed = false;     // an attempt before the first connection failed for good
    std::string last_debug;  // the library's last line, the reason of a failure
};

Cli g_cli;
// Only a sig_atomic_t flag is set in the handler; nothing can wake cv from there, so wait_until
// polls this flag every 100 ms.
volatile std::sig_atomic_t g_interrupted = 0;

void on_sigint(int) { g_interrupted = 1; }

// Falls back to an empty JSON array when the conversion fails, so every printed line stays valid
// JSON.
std::string chain_json(const bus_address *c) {
    char *text = nullptr;
    if (qm7bus_address_to_json(c, &text) != 0)
        return "[]";
    std::string s = text;
    std::free(text);
    return s;
}

void on_debug(const char *text) {
    std::lock_guard lk(g_cli.mu);
    // Only the latest line is kept; on_status reads it to tell a timeout from a failure that would
    // repeat on every retry.
    g_cli.last_debug = text ? text : "";
}

bool is_failure(int status) {
    return status == QM7BUS_STATUS_RESOLUTION_FAILED || status == QM7BUS_STATUS_CONNECTION_FAILED ||
           status == QM7BUS_STATUS_REGISTRATION_FAILED || status == QM7BUS_STATUS_CONNECTION_BROKE ||
           status == QM7BUS_STATUS_CONNECTION_ABORTED;
}

void on_status(qm7bus_client *, int status) {
    std::lock_guard lk(g_cli.mu);
    // connected follows each status and drops again when the connection is lost, while
    // said_connected keeps the first success.
    g_cli.connected = status == QM7BUS_STATUS_RUNNING;
    if (g_cli.connected && !g_cli.said_connected) {
        g_cli.said_connected = true;
        std::fprintf(stderr, "buscli: connected\n");
    }
    // Before buscli was ever on the bus, a refused connection, a name that does not resolve or a
    // certificate either side refuses will fail the same way on every retry: that is the answer. An
    // attempt that only ran out of time (a busy machine, a slow broker) is left to the library's retry.
    // Once connected, losing the broker is the library's to mend.
    if (is_failure(status) && !g_cli.said_connected && g_cli.last_debug.find("timed out") == std::string::npos &&
        g_cli.last_debug.find("no welcome") == std::string::npos)
        g_cli.failed = true;
    // Every status change wakes main, including a failure that leaves failed false, so the
    // connection wait re-checks its condition at once.
    g_cli.cv.notify_all();
}

// The reason of the failed connection, from the library's line: "qm7bus: connection to HOST:PORT lost
// (REASON)" gives REASON, any other line its text ("cannot resolve HOST").
std::string failure_reason() {
    // Called with mu held. Example: "qm7bus: connection to h:1 lost (refused)" loses its
    // 8-character prefix, then the substring starts 7 characters after " lost (" and its length
    // stops one before the final ')', giving "refused".
    std::string why = g_cli.last_debug;
    if (why.rfind("qm7bus: ", 0) == 0)
        why.erase(0, 8);
    const size_t lost = why.find(" lost (");
    if (why.rfind("connection to ", 0) == 0 && lost != std::string::npos && why.back() == ')')
        why = why.substr(lost + 7, why.size() - lost - 8);
    return why.empty() ? "no connection" : why;
}

void on_release(qm7bus_client *) {
    std::lock_guard lk(g_cli.mu);
    g_cli.released = true;
    g_cli.cv.notify_all();
}

void on_delivery(qm7bus_client *, bus_message *m, void *, int ok) {
    // After a successful send this callback owns the message: it frees the strdup'd data, the
    // destination chain and the bus_message allocated with new in main.
    std::free(m->data);
    qm7bus_free_address(m->destination, 1);
    delete m;
    std::lock_guard lk(g_cli.mu);
    g_cli.delivered = ok ? 1 : 0;
    g_cli.cv.notify_all();
}

void on_message(qm7bus_client *, bus_message *m) {
    // Data that is not JSON is re-encoded as a JSON string, so the printed line is still JSON;
    // only a string "reply-to" member is kept for matching.
    json_object *data = json_tokener_parse(m->data ? m->data : "");
    std::string reply_to;
    json_object *rt;
    if (data && json_object_object_get_ex(data, "reply-to", &rt) && json_object_is_type(rt, json_type_string))
        reply_to = json_object_get_string(rt);
    std::string body = data ? json_object_to_json_string_ext(data, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE)
                            : [&] {
                                  json_object *s = json_object_new_string(m->data ? m->data : "");
                                  std::string t = json_object_to_json_string_ext(s, JSON_C_TO_STRING_PLAIN);
                                  json_object_put(s);
                                  return t;
                              }();
    json_object_put(data);
    std::string line = "{\"from\":" + chain_json(m->source) + ",\"data\":" + body + "}";
    std::lock_guard lk(g_cli.mu);
    g_cli.inbox.push_back({std::move(line), std::move(reply_to)});
    g_cli.cv.notify_all();
}

void on_presence(qm7bus_client *, bus_address *connected, bus_address *disconnected) {
    // Printing while holding mu keeps presence lines from interleaving with the lines main prints
    // under the same lock.
    std::lock_guard lk(g_cli.mu);
    if (!g_cli.print_presence)
        return;
    std::printf("{\"presence\":{\"connected\":%s,\"disconnected\":%s}}\n", chain_json(connected).c_str(),
                chain_json(disconnected).c_str());
    std::fflush(stdout);
}

// One day in seconds; multiplied by 1000 it is 86,400,000 ms, which fits the long used for the
// deadline.
constexpr double kMaxTimeoutSeconds = 24 * 60 * 60;

int usage() {
    std::fprintf(stderr,
                 "usage: buscli --cert FILE --key FILE --ca FILE [--url tcp://HOST:PORT] COMMAND ...\n"
                 "  send --to ADDR[,ADDR...] --json TEXT [--timeout S]\n"
                 "  listen [--count N] [--timeout S] [--presence]\n"
                 "  request --to ADDR[,ADDR...] --json TEXT [--timeout S]\n"
                 "ADDR: special:N, ua:/PATH or group:NAME; S: seconds, 0 to 86400\n");
    return 2;
}

bool parse_to(const std::string &list, bus_address **chain) {
    size_t start = 0;
    // Splits the list on commas and appends each address to the chain in order. An empty piece,
    // such as "a,,b" or a trailing comma, matches no prefix, so rc stays -1 and parsing fails.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        std::string a = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        int rc = -1;
        if (a.rfind("special:", 0) == 0)
            rc = qm7bus_chain_address(chain, QM7BUS_ADDR_SPECIAL, a.c_str() + 8, 1);
        else if (a.rfind("ua:", 0) == 0)
            rc = qm7bus_chain_address(chain, QM7BUS_ADDR_UA, a.c_str() + 3, 1);
        else if (a.rfind("group:", 0) == 0)
            rc = qm7bus_chain_address(chain, QM7BUS_ADDR_GROUP, a.c_str() + 6, 1);
        if (rc != 0) {
            std::fprintf(stderr, "buscli: bad address '%s'\n", a.c_str());
            return false;
        }
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return true;
}

std::string random_reply_id() {
    unsigned char raw[18];
    // Eighteen random bytes are read three at a time into a 24-bit value and written as four 6-bit
    // base64 digits, giving 24 characters with no padding because 18 divides by 3.
    RAND_bytes(raw, sizeof raw);
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < sizeof raw; i += 3) {
        uint32_t v = (uint32_t{raw[i]} << 16) | (uint32_t{raw[i + 1]} << 8) | raw[i + 2];
        for (int k = 3; k >= 0; --k)
            out.push_back(b64[(v >> (k * 6)) & 63]);
    }
    return out;
}

// Waits for pred under the lock until the deadline or an interrupt.
template <class P> bool wait_until(std::unique_lock<std::mutex> &lk, Clock::time_point deadline, P pred) {
    // The predicate is checked before the deadline, so a condition that already holds succeeds
    // even after time has run out; the 100 ms wait_for bounds how long an interrupt or deadline
    // goes unnoticed.
    while (!pred()) {
        if (g_interrupted || Clock::now() >= deadline)
            return false;
        g_cli.cv.wait_for(lk, std::chrono::milliseconds(100));
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    std::string cert, key, ca, url = "tcp://127.0.0.1:9133", command, to, json;
    double timeout = -1;
    long count = 0;
    int i = 1;
    auto value = [&](std::string &out) {
        if (i + 1 >= argc)
            return false;
        out = argv[++i];
        return true;
    };
    // Options and the command word may appear in any order; only the first command word is
    // accepted, and any other unknown word prints usage.
    for (; i < argc; ++i) {
        std::string a = argv[i];
        std::string v;
        bool ok = true;
        if (a == "--cert")
            ok = value(cert);
        else if (a == "--key")
            ok = value(key);
        else if (a == "--ca")
            ok = value(ca);
        else if (a == "--url")
            ok = value(url);
        else if (a == "--to")
            ok = value(to);
        else if (a == "--json")
            ok = value(json);
        else if (a == "--timeout")
            // At most a day: larger values (and inf or nan) would not fit the deadline arithmetic.
            ok = value(v) && (timeout = std::strtod(v.c_str(), nullptr)) >= 0 && timeout <= kMaxTimeoutSeconds;
        else if (a == "--count")
            ok = value(v) && (count = std::strtol(v.c_str(), nullptr, 10)) > 0;
        else if (a == "--presence")
            g_cli.print_presence = true;
        else if (command.empty() && (a == "send" || a == "listen" || a == "request"))
            command = a;
        else
            return usage();
        if (!ok)
            return usage();
    }
    if (cert.empty() || key.empty() || ca.empty() || command.empty())
        return usage();
    // send and request both need a destination and a message body; listen needs neither.
    if (command != "listen" && (to.empty() || json.empty()))
        return usage();

    std::string cert_pem, key_pem, ca_pem, why;
    if (!qm7::read_pem_file(cert, &cert_pem, &why) || !qm7::read_pem_file(key, &key_pem, &why) ||
        !qm7::read_pem_file(ca, &ca_pem, &why)) {
        std::fprintf(stderr, "buscli: cannot read the certificate, key or CA file: %s\n", why.c_str());
        return 2;
    }
    auto buffer = [](std::string &s) {
        // The length counts the terminating NUL. The buffer points into the string, so cert_pem,
        // key_pem and ca_pem must live as long as the client uses them.
        return bus_pem_buffer{s.data(), static_cast<uint32_t>(s.size() + 1), 0, QM7BUS_FORMAT_PEM};
    };
    bus_pem_buffer cert_buf = buffer(cert_pem), key_buf = buffer(key_pem), ca_buf = buffer(ca_pem);
    // Both lists end with a null pointer.
    bus_pem_buffer *chain_list[] = {&cert_buf, nullptr};
    bus_pem_buffer *trust_list[] = {&ca_buf, nullptr};

    bus_address *dest = nullptr;
    std::string reply_id;
    if (command != "listen") {
        if (!parse_to(to, &dest))
            return 2;
        // The text is parsed so that it can be checked and sent again in plain form; request may
        // also add a reply-id before it is re-serialized.
        json_object *obj = json_tokener_parse(json.c_str());
        if (!obj) {
            std::fprintf(stderr, "buscli: --json is not JSON\n");
            qm7bus_free_address(dest, 1);
            return 2;
        }
        if (command == "request" && !json_object_is_type(obj, json_type_object)) {
            // The reply-id goes into the text, which only an object can take.
            std::fprintf(stderr, "buscli: --json must be a JSON object for request\n");
            json_object_put(obj);
            qm7bus_free_address(dest, 1);
            return 2;
        }
        if (command == "request") {
            json_object *rid;
            // A string reply-id supplied by the caller is kept, so the reply to match is one the
            // caller chose; otherwise a random one is added.
            if (json_object_object_get_ex(obj, "reply-id", &rid) && json_object_is_type(rid, json_type_string)) {
                reply_id = json_object_get_string(rid);
            } else {
                reply_id = random_reply_id();
                json_object_object_add(obj, "reply-id", json_object_new_string(reply_id.c_str()));
            }
        }
        json = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
        json_object_put(obj);
    }

    std::signal(SIGINT, on_sigint);
    std::signal(SIGTERM, on_sigint);
    qm7bus_ll_config ll{};
    ll.debug = on_debug;
    // Set up before the client is created, so that on_debug sees the reasons for early connection
    // failures.
    qm7bus_init_ll(&ll);
    qm7bus_client client{};
    client.presence = 1;
    client.identity.kind = QM7BUS_IDENTITY_X509;
    client.identity.x509.chain = chain_list;
    client.identity.x509.private_key = &key_buf;
    client.identity.x509.trust = trust_list;
    client.release = on_release;
    client.on_status = on_status;
    client.on_delivery = on_delivery;
    client.on_message = on_message;
    client.on_presence = on_presence;
    client.keepalive = 1;
    // If creation fails, the client is still stopped and the parsed destination freed before
    // exiting.
    int rc = qm7bus_init_client(&client, url.c_str());
    if (rc != 0) {
        std::fprintf(stderr, "buscli: cannot start the client: %s\n", qm7bus_strerr(rc));
        qm7bus_stop_client(&client);
        qm7bus_free_address(dest, 1);
        return 1;
    }

    // Without --timeout, listen waits with no limit and send or request wait 10 s. Otherwise the
    // seconds become milliseconds, so 2.5 gives 2500 ms.
    auto deadline = timeout < 0 ? (command == "listen" ? Clock::time_point::max() : Clock::now() + std::chrono::seconds(10))
                                : Clock::now() + std::chrono::milliseconds(static_cast<long>(timeout * 1000));
    int status = 1;
    {
        std::unique_lock lk(g_cli.mu);
        // A listener goes on through a lost connection (the library reconnects); a sender needs one now.
        const bool listen = command == "listen";
        // A listener only needs to have connected once, while a sender needs a live connection at
        // this moment.
        const auto on_bus = [listen] { return listen ? g_cli.said_connected : g_cli.connected; };
        wait_until(lk, deadline, [&] { return on_bus() || g_cli.failed; });
        // An interrupted listener skips the "not connected" error and goes on to the listen
        // branch, whose first wait returns at once; with no --count that exits with status 0.
        if (g_cli.failed) {
            std::fprintf(stderr, "buscli: cannot connect to %s (%s)\n", url.c_str(), failure_reason().c_str());
        } else if (!on_bus() && !(g_interrupted && listen)) {
            // Out of time (a listener's too: silence from a bus it never reached is no success).
            std::fprintf(stderr, "buscli: not connected to %s\n", url.c_str());
        } else if (listen) {
            long seen = 0;
            for (;;) {
                // Each line is printed and then removed while mu is held. A count of 0 means no
                // limit, so only the deadline or an interrupt ends the loop.
                if (!wait_until(lk, deadline, [] { return !g_cli.inbox.empty(); }))
                    break;
                std::printf("%s\n", g_cli.inbox.front().line.c_str());
                std::fflush(stdout);
                g_cli.inbox.pop_front();
                if (count && ++seen >= count)
                    break;
            }
            // Fails only when --count was given and fewer messages arrived; a listener with no
            // count succeeds when it stops.
            status = count && seen < count ? 1 : 0;
        } else {
            // Allocated here and freed by on_delivery once the send is accepted; the length counts
            // the NUL that strdup copies.
            auto *m = new bus_message{};
            m->content_type = "application/json";
            m->destination = dest;
            m->data = strdup(json.c_str());
            m->length = json.size() + 1;
            // mu is released during the send, so callbacks that lock it are not held up.
            lk.unlock();
            rc = qm7bus_send_message(&client, m, nullptr);
            lk.lock();
            // When the send is refused, main still owns the message and frees all of its parts. A
            // delivery that was reported as failed, or that never arrived in time, counts as not
            // delivered.
            if (rc != 0) {
                std::fprintf(stderr, "buscli: send failed: %s\n", qm7bus_strerr(rc));
                std::free(m->data);
                qm7bus_free_address(dest, 1);
                delete m;
            } else if (!wait_until(lk, deadline, [] { return g_cli.delivered >= 0; }) || g_cli.delivered != 1) {
                std::fprintf(stderr, "buscli: not delivered\n");
            } else if (command == "send") {
                status = 0;
            } else {
                // Drops any queued message whose reply-to differs from this request's reply-id, so
                // unrelated traffic that arrives first is discarded. The check runs again on each
                // wake.
                bool got = wait_until(lk, deadline, [&] {
                    while (!g_cli.inbox.empty() && g_cli.inbox.front().reply_to != reply_id)
                        g_cli.inbox.pop_front();
                    return !g_cli.inbox.empty();
                });
                if (got) {
                    std::printf("%s\n", g_cli.inbox.front().line.c_str());
                    std::fflush(stdout);
                    status = 0;
                } else {
                    std::fprintf(stderr, "buscli: no reply\n");
                }
            }
            // This also stops the free after the block from running a second time on a chain
            // already freed on the send-error path.
            dest = nullptr; // the message owns it from here
        }
    }
    // The client is stopped, then main waits up to 5 s for its release callback before closing the
    // library.
    qm7bus_stop_client(&client);
    {
        std::unique_lock lk(g_cli.mu);
        g_cli.cv.wait_for(lk, std::chrono::seconds(5), [] { return g_cli.released; });
    }
    // Still set only when no message was built, for example after a failed connection, so it is
    // freed here.
    qm7bus_free_address(dest, 1);
    qm7bus_fini_ll();
    return status;
}
