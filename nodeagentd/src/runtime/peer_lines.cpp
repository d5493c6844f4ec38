#include "runtime/peer_lines.h"

#include <string.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/options.h"
#include "core/timeutil.h"
#include "runtime/message_tasks.h"
#include "runtime/ws.h"
#include "tree/tree.h"

namespace {

constexpr uint64_t fold_ms = 1000;
// Messages of a sender whose lines of one kind are written in one second: an agent's own work sends a
// few alike at once (a campaign's confirmations, its package list) and keeps their lines whole.
// Refusals are asked for with a burst of 1.
constexpr size_t fold_burst = 16;

struct fold {
    const nodeagent_tree_t *tree;
    std::string label;  // the line's fixed beginning, or its format: a copy, the caller's may be gone
    std::string sender;
    uint64_t since;      // boot-clock ms of the last line written
    size_t more;         // lines left out since
    int level;           // of the count line: the level of the lines it counts
    size_t written = 1;  // lines of this kind written in the window that began at since
};
std::mutex fold_lock;
std::unordered_map<std::string, fold> folds;  // by label, tree and sender; fold_lock
// When the earliest count line is due (UINT64_MAX none), so that the reader sleeps until then.
std::atomic<uint64_t> earliest_count_due{UINT64_MAX};  // written under fold_lock

}  // namespace

// The sender whose message the calling thread works on (dispatch on the reader, the body of a task the
// message submitted and the scheduling after it on a worker).
struct peer_cause {
    const nodeagent_tree_t *tree;
    bus_address *sender;
    bool owned;  // made for a task's run: end_peer_lines frees it and the sender
    // The kinds of line this message's work wrote so far, each with whether the fold let it through:
    // the later lines of a kind follow its first.
    std::unordered_map<std::string, bool> kinds;
};

namespace {

thread_local peer_cause *active_cause;
// Set when a line of the thread was already let through by its own fold check (or is a count line), so
// that the thread's filter does not fold it a second time under its format.
thread_local bool line_decided;

void write_more_line(const fold &f) {
    line_decided = active_cause != nullptr;
    NA_LOG(f.level, f.tree, "%s \u2026 %zu more from %s", f.label.c_str(), f.more, f.sender.c_str());
    line_decided = false;
}

// The line filter of a thread working for a peer: the line's format is its kind.
int fold_peer_line(void *data, int level, const char *format) {
    // The tree's call log, which -L asks for, is every call or nothing: its reader counts the reads
    // and saves in it. Its lines do not take the flag of a line decided before them either.
    if (log_tree_calls && strncmp(format, "LTC ", 4) == 0)
        return 1;
    if (line_decided) {
        line_decided = false;
        return 1;
    }
    auto *cause = static_cast<peer_cause *>(data);
    auto [kind, first] = cause->kinds.try_emplace(format, false);
    if (!first && kind->second)
        return 1;
    // The message's first line of the kind, or a later one after the first was left out: it counts
    // (a left-out kind goes on counting its lines until the sender's second has passed).
    kind->second = peer_line_due(cause->tree, cause->sender, format, level, fold_burst);
    line_decided = false;
    return kind->second;
}

void begin_peer_lines(peer_cause *cause) {
    active_cause = cause;
    line_decided = false;
    nodeagent_set_line_filter(fold_peer_line, cause);
}

}  // namespace

std::string peer_name(const bus_address *chain) {
    static const char *const kinds[] = {"?", "special", "ua", "group"};
    std::string text;
    for (const bus_address *a = chain; a; a = a->next) {
        if (!text.empty())
            text += ',';
        text += kinds[a->kind >= 0 && a->kind <= 3 ? a->kind : 0];
        text += ':';
        text += a->name ? a->name : std::to_string(a->special);
    }
    return text.empty() ? "<unknown>" : text;
}

std::string peer_chain_key(const bus_address *chain) {
    std::string key;
    for (const bus_address *a = chain; a; a = a->next) {
        key += static_cast<char>('0' + a->kind);
        key += a->name ? a->name : std::to_string(a->special);
        key += '\x1f';
    }
    return key;
}

std::string peer_key(const nodeagent_tree_t *tree, const bus_address *chain) {
    return std::to_string(tree ? tree->serial : 0) + '\x1e' + peer_chain_key(chain);
}

bool peer_line_due(const nodeagent_tree_t *tree, const bus_address *sender, const char *label, int level,
                   size_t burst) {
    std::string key = std::string(label) + '\x1d' + peer_key(tree, sender);
    const uint64_t now = timer_millis();
    fold previous{};
    {
        std::unique_lock<std::mutex> g(fold_lock);
        auto [it, fresh] = folds.try_emplace(key);
        if (!fresh && now - it->second.since < fold_ms && it->second.written < burst && it->second.more == 0) {
            ++it->second.written;
            g.unlock();
            line_decided = active_cause != nullptr;
            return true;
        }
        if (!fresh && now - it->second.since < fold_ms) {
            const uint64_t due = it->second.since + fold_ms;
            if (it->second.more++ == 0 && due < earliest_count_due.load()) {
                earliest_count_due.store(due);
                g.unlock();
                ws_wake_reader();
            }
            return false;
        }
        if (!fresh)
            previous = std::move(it->second);
        std::string name = fresh ? peer_name(sender) : previous.sender;
        it->second = fold{tree, label, std::move(name), now, 0, level};
    }
    if (previous.more)
        write_more_line(previous);
    line_decided = active_cause != nullptr;
    return true;
}

dispatch_lines::dispatch_lines(const nodeagent_tree_t *tree, bus_address *sender)
    : cause_(new peer_cause{tree, sender, false, {}}) {
    begin_peer_lines(cause_);
}

dispatch_lines::~dispatch_lines() {
    end_peer_lines();
    delete cause_;
}

void begin_task_lines(const nodeagent_tree_t *tree, bus_address *sender) {
    begin_peer_lines(new peer_cause{tree, sender, true, {}});
}

extern "C" void report_folded_lines(int every_one) {
    const uint64_t now = timer_millis();
    std::vector<fold> due;
    {
        std::lock_guard<std::mutex> g(fold_lock);
        for (auto it = folds.begin(); it != folds.end();) {
            if (!every_one && now - it->second.since < fold_ms) {
                ++it;
                continue;
            }
            if (it->second.more)
                due.push_back(std::move(it->second));
            it = folds.erase(it);
        }
        uint64_t earliest = UINT64_MAX;
        for (const auto &[key, f] : folds)
            if (f.more && f.since + fold_ms < earliest)
                earliest = f.since + fold_ms;
        earliest_count_due.store(earliest);
    }
    for (const fold &f : due)
        write_more_line(f);
}

extern "C" uint64_t folded_lines_due_ms(void) { return earliest_count_due.load(); }

extern "C" void end_peer_lines(void) {
    nodeagent_set_line_filter(nullptr, nullptr);
    peer_cause *cause = active_cause;
    active_cause = nullptr;
    line_decided = false;
    // A task's cause was made for its run; a dispatch's belongs to its dispatch_lines.
    if (cause && cause->owned) {
        qm7bus_free_address(cause->sender, 1);
        delete cause;
    }
}
