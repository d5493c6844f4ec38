// One campaign of N romflasher packages (default 20) through the whole unit: the broker, mgmtserver
// writing the campaign in the daemon's first OMA-DM session, nodeagentd, one romflasher, rulesd and
// panelapp, each answering at once. Measured from that session's start to the server's receipt of the last Generic Alert 1226 with
// 251 (every package done), beside the sum of the HTTP exchange times mgmtserver measured in the same
// run (its record's "millis": from a connection's acceptance to its answer): the daemon's own time is
// the total minus that sum. The daemon's own view of the same exchanges ("[P] HTTP: ... spent N millis")
// is printed beside it.
// The daemon runs with its tree call log (-L), whose "LTC SAVE" lines count the synchronous saves it
// made (those that wrote a file); with CAMPAIGN_SAVE_US, the time of one synchronous save measured
// by the node store's benchmark on the same disk, the daemon's own time is set beside its floor: the
// saves times that time.
// Exit status 77 when the daemon cannot run a campaign (the engine's stand-in is linked).
#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using namespace std::chrono_literals;

// A daemon log line's stamp "MM-DD:hh:mm:ss.mmm" (local time) in milliseconds since the epoch; -1 if none.
long long stamp_ms(const std::string &line) {
    int mon, day, h, m, s, ms;
    if (std::sscanf(line.c_str(), "%d-%d:%d:%d:%d.%d", &mon, &day, &h, &m, &s, &ms) != 6)
        return -1;
    time_t now = time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    t.tm_mon = mon - 1;
    t.tm_mday = day;
    t.tm_hour = h;
    t.tm_min = m;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return static_cast<long long>(mktime(&t)) * 1000 + ms;
}

// Every package has had its 251 alert.
bool all_done(const std::string &statuses, const std::vector<e2e::package> &packages) {
    std::set<std::string> done;
    for (const auto &s : e2e::read_statuses(statuses))
        if (s.kind == "alert" && s.code == "251")
            done.insert(s.correlator);
    for (const auto &p : packages)
        if (!done.count(p.correlator))
            return false;
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    const int n = argc > 1 ? std::atoi(argv[1]) : 20;
    if (n < 1 || n > 1000) {
        std::fprintf(stderr, "usage: bench_campaign [PACKAGES (1 to 1000)]\n");
        return 2;
    }
    if (e2e::daemon_links_standin()) {
        std::printf("skipped: %s\n", e2e::kEngineMissing);
        return 77;
    }
    std::vector<e2e::package> packages;
    for (int i = 1; i <= n; ++i) {
        char name[32], correlator[48], version[16];
        std::snprintf(name, sizeof name, "rom-%03d", i);
        std::snprintf(correlator, sizeof correlator, "urn:bench:rom-%03d:1", i);
        std::snprintf(version, sizeof version, "1.%d", i);
        packages.push_back({name, "/ECU/ROM", correlator, version, 16 * 1024, ""});
    }
    try {
        // The unit's directory: /tmp (a disk, where the tree's synchronous saves wait for it) unless
        // CAMPAIGN_DIR names another (/dev/shm: the saves cost no disk writes).
        const char *parent = getenv("CAMPAIGN_DIR");
        e2e::unit unit(parent && *parent ? parent : "/tmp");
        unit.daemon_debug = false;  // a unit's daemon logs no debug lines
        unit.start_broker();
        e2e::campaign_script script;
        script.id = "4712";
        script.packages = packages;
        script.features = "escaped-node-path,latest-inst";  // Generic Alerts, not timed status records
        unit.start_server(script);
        unit.write_tree();
        unit.start_romflasher("rom", "/ECU/ROM");
        unit.start_rulesd();    // every policy satisfied, download consent without asking
        unit.start_panelapp();  // a driver who consents at once
        // The tree's call log (-L), whose SAVE lines count the saves, is on unless CAMPAIGN_CALL_LOG=0:
        // its lines are part of the own time, and while it is on the tree looks up every absent node and
        // directory listing on disk (each call is logged); a run without it measures the daemon as a
        // vehicle runs it, with no floor. CAMPAIGN_DAEMON_ARGS adds options to the daemon's command line.
        const char *call_log = getenv("CAMPAIGN_CALL_LOG");
        const bool counted = !(call_log && strcmp(call_log, "0") == 0);
        std::vector<std::string> extra;
        if (counted)
            extra.push_back("-L");
        if (const char *more = getenv("CAMPAIGN_DAEMON_ARGS")) {
            std::istringstream words(more);
            for (std::string w; words >> w;)
                extra.push_back(w);
        }
        unit.start_daemon(extra);
        if (!e2e::eventually([&] { return all_done(unit.statuses, packages); }, 600s)) {
            std::fprintf(stderr, "the campaign did not end\n%s", unit.diagnostics().c_str());
            return 1;
        }
        struct stat st {};
        stat(unit.statuses.c_str(), &st);
        const long long end = static_cast<long long>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        long long start = -1, daemon_http = 0;
        int daemon_exchanges = 0, saves = 0;
        std::istringstream log(e2e::read_file(unit.daemon_log));
        for (std::string line; std::getline(log, line);) {
            // "LTC SAVE <path> (Vd) : OK": an upper-case letter for each file written.
            const size_t save = line.find("LTC SAVE ");
            const size_t letters = line.rfind(" (");
            if (save != std::string::npos && letters != std::string::npos && letters > save &&
                line.compare(letters + 4, 6, ") : OK") == 0 && (line[letters + 2] == 'V' || line[letters + 3] == 'D'))
                ++saves;
            if (start < 0 && line.find("[TASK] Update OMA session started") != std::string::npos)
                start = stamp_ms(line);
            const size_t p = line.find("[P] HTTP: ");
            const size_t spent = line.find(", spent ", p == std::string::npos ? line.size() : p);
            if (p != std::string::npos && spent != std::string::npos && stamp_ms(line) <= end) {
                daemon_http += std::atoll(line.c_str() + spent + 8);
                ++daemon_exchanges;
            }
        }
        if (start < 0) {
            std::fprintf(stderr, "no session start in the daemon's log\n");
            return 1;
        }
        // Every exchange the server answered in the run (all of them lie between the session's start
        // and the last alert: nothing else talks to it).
        double server_http = 0;
        int exchanges = 0;
        for (const auto &r : e2e::read_requests(unit.record))
            if (r.millis >= 0) {
                server_http += r.millis;
                ++exchanges;
            }
        const long long total = end - start;
        const double own = static_cast<double>(total) - server_http;
        std::printf("%s, %d packages: %lld ms from the session's start to the last 251 alert; %d HTTP exchanges "
                    "%.0f ms as the server measured them (the daemon's view: %d exchanges, %lld ms); the daemon's "
                    "own time %.0f ms, %.1f ms a package; %d synchronous saves, %.1f a package\n",
                    unit.dir.c_str(), n, total, exchanges, server_http, daemon_exchanges, daemon_http, own, own / n,
                    saves, static_cast<double>(saves) / n);
        if (!counted)
            std::printf("no tree call log: saves not counted, no floor\n");
        else if (const char *us = getenv("CAMPAIGN_SAVE_US"); us && std::atof(us) > 0) {
            const double floor_ms = saves * std::atof(us) / 1000.0;
            std::printf("floor: %d saves x %.0f us = %.0f ms (%.1f ms a package); own time / floor %.2f (target at "
                        "most 1.50)\n",
                        saves, std::atof(us), floor_ms, floor_ms / n, floor_ms > 0 ? own / floor_ms : 0.0);
        }
        unit.stop_daemon();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_campaign: %s\n", e.what());
        return 1;
    }
    return 0;
}
