// Get commands through the running daemon: mgmtserver answers the daemon's OMA-DM session with nine
// messages of 1,000 Gets each (the most one message may carry by default) on 1,000 int nodes of the
// tree, then ends it. Beside it, the in-process path of the same run: the same messages parsed and
// executed into a client body by the session code on the same tree, in blocks alternating with the
// daemon's sessions, after one warming pass (bench_nodeagent_session's BM_GetPackage).
// The daemon's time is measured from its log's stamps less the exchange times mgmtserver recorded
// (from a request's arrival to its answer being ready): warm, from the end of the exchange that
// carried the second message of Gets to the session's "[P] OMA-SESSION" line (eight messages; the
// first one read every node from disk, as the in-process warming pass does), and in all, the
// session's whole time (the cold first message and the opening included).
// Usage: bench_session_daemon [ROUNDS (default 5)]; SESSION_DAEMON_DIR names the unit's parent
// directory (default /tmp), SESSION_DAEMON_ARGS adds options to the daemon's command line.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libxml/parser.h>

#include "execute_package.h"
#include "harness.h"
#include "nodeagent_message.h"
#include "nodeagent_node.h"
#include "session/oma_session.h"
#include "session/syncml.h"

namespace {

using namespace std::chrono_literals;

constexpr int node_count = 1000;
constexpr int gets_per_message = 1000;
constexpr int messages = 9;  // with the opening answer and the closing one, ten: the most a session takes

std::string node_path(int i) { return "./Bench/Group" + std::to_string(i % 10) + "/Node" + std::to_string(i); }

std::string get_commands(int first) {
    std::string s;
    for (int i = 0; i < gets_per_message; ++i)
        s += "<Get><CmdID>" + std::to_string(i + 2) + "</CmdID><Item><Target><LocURI>" +
             node_path((first + i) % node_count) + "</LocURI></Target></Item></Get>";
    return s;
}

std::string server_message(const std::string &commands) {
    return "<SyncML><SyncHdr><VerDTD>1.2</VerDTD><VerProto>DM/1.2</VerProto><SessionID>1</SessionID>"
           "<MsgID>2</MsgID></SyncHdr><SyncBody>" +
           commands + "<Final/></SyncBody></SyncML>";
}

// The in-process path: each message parsed and executed into a fresh client body, as bench_nodeagent_session's
// BM_GetPackage does. Seconds for all of them.
double in_process(nodeagent_tree_t *tree, const std::vector<std::string> &texts) {
    auto t0 = std::chrono::steady_clock::now();
    for (const std::string &text : texts)
        execute_package(tree, text, OMA_MAX_COMMANDS_DEFAULT);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The same, each message after the core has been left idle for as long as one of the daemon's
// exchanges takes (the daemon's worker waits that long for the server before every message): seconds
// of execution alone, the idle time not counted.
double in_process_paced(nodeagent_tree_t *tree, const std::vector<std::string> &texts, double idle_ms) {
    double busy = 0;
    for (const std::string &text : texts) {
        std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(idle_ms));
        auto t0 = std::chrono::steady_clock::now();
        execute_package(tree, text, OMA_MAX_COMMANDS_DEFAULT);
        busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return busy;
}

// "spent N millis (M millis in network, K requests)" of the daemon's last "[P] OMA-SESSION" line.
bool session_line(const std::string &log, long long &spent, long long &network, int &requests) {
    const size_t p = log.rfind("[P] OMA-SESSION: success: TRUE, spent ");
    if (p == std::string::npos)
        return false;
    return std::sscanf(log.c_str() + p, "[P] OMA-SESSION: success: TRUE, spent %lld millis (%lld millis in network, %d",
                       &spent, &network, &requests) == 3;
}

// A daemon log line's stamp "MM-DD:hh:mm:ss.mmm" in milliseconds of its day; -1 if none.
long long stamp_ms(const std::string &line) {
    int mon, day, h, m, s, ms;
    if (std::sscanf(line.c_str(), "%d-%d:%d:%d:%d.%d", &mon, &day, &h, &m, &s, &ms) != 6)
        return -1;
    return ((static_cast<long long>(h) * 60 + m) * 60 + s) * 1000 + ms;
}

// The stamps of the daemon's "[P] HTTP:" lines (the end of each exchange) and of its "[P] OMA-SESSION" line.
std::vector<long long> exchange_ends(const std::string &log, long long &session_end) {
    std::vector<long long> ends;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("[P] HTTP: ") != std::string::npos)
            ends.push_back(stamp_ms(line));
        else if (line.find("[P] OMA-SESSION: ") != std::string::npos)
            session_end = stamp_ms(line);
    }
    return ends;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (rounds < 1 || rounds > 30) {
        std::fprintf(stderr, "usage: bench_session_daemon [ROUNDS (1 to 30)]\n");
        return 2;
    }
    try {
        const char *parent = getenv("SESSION_DAEMON_DIR");
        e2e::unit unit(parent && *parent ? parent : "/tmp");
        unit.daemon_debug = false;
        unit.start_broker();
        e2e::campaign_script script;
        script.id = "";  // no campaign: the answers carry the Gets alone
        script.features = "escaped-node-path,latest-inst";
        std::vector<std::string> texts;
        // Each round's session takes ten answers: nine of Gets, then one that ends it.
        for (int r = 0; r < rounds; ++r) {
            for (int m = 0; m < messages; ++m)
                script.oma_commands.push_back(get_commands(m * 111));
            script.oma_commands.push_back("");
        }
        for (int m = 0; m < messages; ++m)
            texts.push_back(server_message(get_commands(m * 111)));
        unit.start_server(script);
        unit.write_tree();
        setenv("NODEAGENT_KEK_FILE", unit.kek.c_str(), 1);
        nodeagent_set_quiet(1);
        {
            nodeagent_tree_t *tree = nodeagent_tree_open(unit.tree.c_str());
            if (!tree)
                throw std::runtime_error("cannot open the unit's tree");
            for (int i = 0; i < node_count; ++i)
                nodeagent_node_save_int(tree, node_path(i).c_str(), 0, i, nullptr);
            nodeagent_tree_free(tree, nullptr);
        }
        std::vector<double> warm_rates, all_rates, local_rates, ratios, paced_rates, paced_ratios;
        size_t seen = 0;
        const double gets = static_cast<double>(messages) * gets_per_message;
        for (int r = 0; r < rounds; ++r) {
            // In process, on the same tree with the daemon stopped: one warming pass, then the measured one.
            nodeagent_tree_t *tree = nodeagent_tree_open(unit.tree.c_str());
            if (!tree)
                throw std::runtime_error("cannot open the unit's tree");
            in_process(tree, texts);
            const double local_s = in_process(tree, texts);
            nodeagent_tree_free(tree, nullptr);

            std::vector<std::string> extra;
            if (const char *more = getenv("SESSION_DAEMON_ARGS")) {
                std::istringstream words(more);
                for (std::string w; words >> w;)
                    extra.push_back(w);
            }
            unit.start_daemon(extra);
            long long spent = 0, network = 0;
            int requests = 0;
            if (!e2e::eventually([&] { return session_line(e2e::read_file(unit.daemon_log), spent, network, requests); },
                                 300s)) {
                std::fprintf(stderr, "the session did not end\n%s", unit.diagnostics().c_str());
                return 1;
            }
            unit.stop_daemon();
            long long session_end = -1;
            const std::vector<long long> ends = exchange_ends(e2e::read_file(unit.daemon_log), session_end);
            const auto records = e2e::read_requests(unit.record);
            std::vector<double> millis;
            for (size_t i = seen; i < records.size(); ++i)
                millis.push_back(records[i].millis >= 0 ? records[i].millis : 0);
            seen = records.size();
            if (ends.size() != static_cast<size_t>(messages) + 1 || millis.size() != ends.size() || session_end < 0)
                throw std::runtime_error("the session's exchanges do not match the script");
            double all_exchanges = 0, warm_exchanges = 0;
            for (size_t i = 0; i < millis.size(); ++i) {
                all_exchanges += millis[i];
                if (i >= 2)  // the exchanges after the one that carried the second message of Gets
                    warm_exchanges += millis[i];
            }
            const double warm_s = (static_cast<double>(session_end - ends[1]) - warm_exchanges) / 1000.0;
            const double all_s = (static_cast<double>(spent) - all_exchanges) / 1000.0;
            const double warm_rate = (messages - 1) * gets_per_message / warm_s, all_rate = gets / all_s;
            const double local_rate = gets / local_s;
            // In process again, each message after as long an idle time as the round's median exchange.
            std::vector<double> idle(millis.begin() + 1, millis.end());
            tree = nodeagent_tree_open(unit.tree.c_str());
            if (!tree)
                throw std::runtime_error("cannot open the unit's tree");
            in_process(tree, texts);
            const double paced_rate = gets / in_process_paced(tree, texts, median(idle));
            nodeagent_tree_free(tree, nullptr);
            paced_rates.push_back(paced_rate);
            paced_ratios.push_back(warm_rate / paced_rate);
            warm_rates.push_back(warm_rate);
            all_rates.push_back(all_rate);
            local_rates.push_back(local_rate);
            ratios.push_back(warm_rate / local_rate);
            std::printf("round %d: daemon warm %.0f Gets/s (%.0f ms of its own for 8 messages), in all %.0f Gets/s "
                        "(session %lld ms, %zu exchanges %.0f ms as the server measured them, %lld ms as the daemon "
                        "did); in process %.0f Gets/s (%.1f ms for 9 messages), paced %.0f Gets/s (%.0f ms idle before each); "
                        "warm / in process %.2f, warm / paced %.2f\n",
                        r + 1, warm_rate, warm_s * 1000, all_rate, spent, millis.size(), all_exchanges, network,
                        local_rate, local_s * 1000, paced_rate, median(idle), warm_rate / local_rate,
                        warm_rate / paced_rate);
            std::fflush(stdout);
        }
        std::printf("median of %d rounds: daemon warm %.0f Gets/s (in all %.0f), in process %.0f Gets/s; ratio %.2f "
                    "(target at least 0.80: %s); in process paced %.0f Gets/s, ratio %.2f\n",
                    rounds, median(warm_rates), median(all_rates), median(local_rates), median(ratios),
                    median(ratios) >= 0.8 ? "holds" : "missed", median(paced_rates), median(paced_ratios));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_session_daemon: %s\n", e.what());
        return 1;
    }
    return 0;
}
