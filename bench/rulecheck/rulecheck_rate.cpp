// Policy-check answers per second through the broker, for the benchmark's `run` script:
//   rulecheck_rate agent CERT_DIR URL          a policy agent (librulecheck) with one QM7 source
//   rulecheck_rate echo CERT KEY CA URL        a bare peer that answers every message at once
//   rulecheck_rate ask CERT KEY CA URL ADDR N  N queries one after another from the DM client, each
//                                              waiting for the answer that names its reference
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "policy_agent.h"
#include "bench_bus.h"
#include "qm7bus.h"

namespace {

// Shared between the bus callbacks and the waiting code: mu guards last_reference and connected,
// and cv is notified on each change so start_client and run_ask can wait on them.
std::mutex mu;
std::condition_variable cv;
std::string last_reference;
bool connected;
// Set in main before start_client, so on_message already knows whether to answer or to record.
bool echo_mode;
// The one bus client: start_client fills its identity and callbacks, and send_json sends through
// it.
qm7bus_client client;

using bench_bus::delivered;
using bench_bus::pem;
using bench_bus::slurp;

void send_json(const std::string &text, bus_address *to) { bench_bus::send_json(client, text, to); }

// Returns body.reference, or an empty string when the text did not parse or either key is missing;
// the std::string copy outlives the caller's json_object_put.
std::string reference_of(json_object *o) {
    json_object *body = nullptr, *ref = nullptr;
    if (o && json_object_object_get_ex(o, "body", &body) && json_object_object_get_ex(body, "reference", &ref))
        return json_object_get_string(ref);
    return "";
}

// Messages without a reference are dropped. In echo mode the reference goes straight back to the
// sender in an orvix.echo message; otherwise it is stored for run_ask to compare.
void on_message(qm7bus_client *, bus_message *m) {
    json_object *o = json_tokener_parse(m->data);
    std::string ref = reference_of(o);
    json_object_put(o);
    if (ref.empty())
        return;
    if (echo_mode) {
        bus_address *to = nullptr;
        qm7bus_copy_address(m->source, 1, &to);
        send_json(R"({"type":"orvix.echo","body":{"reference":")" + ref + "\"}}", to);
        return;
    }
    std::lock_guard<std::mutex> g(mu);
    last_reference = ref;
    cv.notify_all();
}

// Any status other than running clears connected.
void on_status(qm7bus_client *, int status) {
    std::lock_guard<std::mutex> g(mu);
    connected = status == QM7BUS_STATUS_RUNNING;
    cv.notify_all();
}

// Each PEM list is a two-slot array ending in nullptr. Returns 0 once on_status reports running
// within 10 seconds, and 1 on an init failure or a timeout.
int start_client(const char *cert, const char *key, const char *ca, const char *url) {
    bus_pem_buffer **chain = new bus_pem_buffer *[2]{pem(slurp(cert)), nullptr};
    bus_pem_buffer **trust = new bus_pem_buffer *[2]{pem(slurp(ca)), nullptr};
    client.identity.kind = QM7BUS_IDENTITY_X509;
    client.identity.x509.chain = chain;
    client.identity.x509.trust = trust;
    client.identity.x509.private_key = pem(slurp(key));
    client.on_message = on_message;
    client.on_status = on_status;
    client.on_delivery = delivered;
    if (qm7bus_init_client(&client, url) != 0)
        return 1;
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [] { return connected; }) ? 0 : 1;
}

// Registered for the QM7 source: every call reports 90, which run_ask's GE block compares against
// 80.
int soc(policy_request *r) {
    r->value.number = 90;
    return 1;
}

// After policy_agent_start, the main thread only sleeps, so the process stays up for an hour.
int run_agent(const char *cert_dir, const char *url) {
    policy_agent_handle h{};
    h.verbosity = 0;
    h.broker_url = url;
    h.cert_dir = cert_dir;
    h.campaign_retry_time = 60000;
    h.data_dir = ".";
    if (policy_agent_init(&h) != 0)
        return 1;
    register_policy_callback(&h, soc, nullptr, nullptr, "QM7");
    policy_agent_start(&h);
    std::this_thread::sleep_for(std::chrono::hours(1));
    return 0;
}

// Sends queries strictly one at a time, with references 1 to n, and fails if any answer takes over
// 5 seconds. For example, 1000 queries in 0.5 s print 2000 answers/s and 500 us each.
int run_ask(const std::string &addr, int n) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        std::string ref = std::to_string(i + 1);
        bus_address *to = nullptr;
        // A "ua:" prefix names a UA after its 3 characters; anything else is taken as a group
        // whose name starts at the seventh character.
        if (addr.rfind("ua:", 0) == 0)
            qm7bus_chain_address(&to, QM7BUS_ADDR_UA, addr.c_str() + 3, 1);
        else
            qm7bus_chain_address(&to, QM7BUS_ADDR_GROUP, addr.c_str() + 6, 1);
        // A campaign-scope download-stage query: evaluated every time (no cache applies).
        std::string text =
            R"({"type":"orvix.policy-check-query","body":{"campaign":{"id":"3"},"package":{"name":"p","version":"1","type":"/ECU/A"},"reference":")" +
            ref + R"(","scope":"campaign","stage":"download","satisfied":false,"policies":[{"type":"QM7","blocks":[{"stage":"download","signal":"SOC","op":"GE","value":80}]}]}})";
        send_json(text, to);
        std::unique_lock<std::mutex> lock(mu);
        // Only the newest stored reference is compared, so a late answer to an earlier query
        // cannot end this wait.
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return last_reference == ref; })) {
            fprintf(stderr, "no answer to %s\n", ref.c_str());
            return 1;
        }
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("%.0f answers/s (%d queries, %.0f us each)\n", n / s, n, s * 1e6 / n);
    return 0;
}

} // namespace

// The agent mode needs 4 arguments, echo 6 and ask 8, and too few return 2. Any first word other
// than agent or echo takes the ask path.
int main(int argc, char **argv) {
    if (argc >= 4 && !strcmp(argv[1], "agent"))
        return run_agent(argv[2], argv[3]);
    if (argc < 6)
        return 2;
    echo_mode = !strcmp(argv[1], "echo");
    if (start_client(argv[2], argv[3], argv[4], argv[5]) != 0)
        return 1;
    if (echo_mode) {
        std::this_thread::sleep_for(std::chrono::hours(1));
        return 0;
    }
    if (argc < 8)
        return 2;
    int rc = run_ask(argv[6], atoi(argv[7]));
    qm7bus_stop_client(&client);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return rc;
}
