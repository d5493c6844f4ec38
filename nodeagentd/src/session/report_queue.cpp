// The report-queue machinery: the store in <tree>/_report_queue, submission, the timers and the
// shared worker threads "R#n" that run a queue when its timer falls due.
//
// Durability: an element file is written and synced before the index names it; the index is
// written to "index.1", synced, renamed over "index", and the directory synced. A crash at any step
// leaves the old or the new index, never a torn one; an element file the index does not name yet is
// overwritten by the next submission (the sequence did not advance).
#include "session/report_queue.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/alloc.h"
#include "core/log.h"
#include "core/thread_data.h"
#include "core/timeutil.h"
#include "nodeagent_node.h"
#include "runtime/update_engine.h"
#include "tree/tree.h"

// When set, step() passes it a stage name, and a nonzero answer makes that stage fail with errno
// EIO.
int (*rq_fault_hook)(const char *step);
// When nonzero, sync_fd reports success without syncing.
extern int no_fsync;

namespace {

// A descriptor's position here is its slot in each tree's rq_table.
const rq_descriptor *const all_descriptors[] = {&report_queue_descriptor, &ecu_queue_descriptor, &token_queue_descriptor,
                                                &campaign_abort_descriptor, &server_service_descriptor};
constexpr size_t descriptor_count = sizeof(all_descriptors) / sizeof(all_descriptors[0]);
// The queues reset by an unprocessable sequence and scheduled at registration.
const rq_descriptor *const main_descriptors[] = {&report_queue_descriptor, &ecu_queue_descriptor, &token_queue_descriptor,
                                                 &server_service_descriptor};

// Returns false, with errno EIO, only when the hook asks that this stage fail.
bool step(const char *name) {
    if (rq_fault_hook && rq_fault_hook(name)) {
        errno = EIO;
        return false;
    }
    return true;
}

bool sync_fd(int fd) { return no_fsync || fsync(fd) == 0; }

// Linear search. An unknown descriptor trips the assertion and falls back to slot 0.
size_t descriptor_slot(const rq_descriptor *d) {
    for (size_t i = 0; i < descriptor_count; ++i)
        if (all_descriptors[i] == d)
            return i;
    NA_ASSERT(!"known descriptor");
    return 0;
}

}  // namespace

// Per tree: the runtime marks of each queue, by descriptor slot; guarded by queue_lock.
struct rq_table {
    // running is set while a worker executes the queue. updated is set by every schedule request
    // and cleared when a request installs a timer or a finished run consumes it.
    struct {
        uint8_t running, updated;
    } queue[descriptor_count];
};

namespace {

// ---- the store -------------------------------------------------------------------------------------

void lock_rq(nodeagent_tree_t *tree) { NA_CHECK_PTHREAD(pthread_mutex_lock(&tree->rq_lock)); }
void unlock_rq(nodeagent_tree_t *tree) { NA_CHECK_PTHREAD(pthread_mutex_unlock(&tree->rq_lock)); }

// Reads the whole file at name in the queue directory into out; 0, or errno of the failure. *opened
// tells an open failure (ENOENT among them) from a read failure; ENOMEM after the open is a lack of
// memory for the content.
int read_whole(nodeagent_tree_t *tree, const char *name, std::string &out, bool *opened) {
    *opened = false;
    // O_NOFOLLOW refuses a symbolic link as the final component.
    int fd = openat(tree->rq_dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    // errno 0 is mapped to EIO, so a nonzero result always means failure.
    if (fd < 0)
        return errno ? errno : EIO;
    *opened = true;
    char chunk[8192];
    int e = 0;
    try {
        for (;;) {
            // The hook can fail a read here as if read() had returned -1.
            ssize_t n = step("file-read") ? read(fd, chunk, sizeof chunk) : -1;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                e = errno ? errno : EIO;
                break;
            }
            if (n == 0)
                break;
            // The hook can also fail memory per file name. It throws the same bad_alloc that a
            // failing append would, so both end as ENOMEM.
            if (rq_fault_hook && !step(("file-memory " + std::string(name)).c_str()))
                throw std::bad_alloc();
            out.append(chunk, static_cast<size_t>(n));
        }
    } catch (const std::bad_alloc &) {
        e = ENOMEM;
    }
    // The descriptor is closed on every path. On error, out may hold part of the content.
    close(fd);
    return e;
}

// Rejects null, empty, slash-bearing, "." and ".." names, so an index entry can only name a plain
// entry of the queue directory.
bool safe_name(const char *name) { return name && *name && !strchr(name, '/') && strcmp(name, ".") && strcmp(name, ".."); }

void delete_element(nodeagent_tree_t *tree, const char *name) {
    if (!safe_name(name)) {
        NA_LOG(LOG_ERROR, tree, "Discovered file name with slash in index : %s, refusing to remove", name ? name : "<null>");
        return;
    }
    // ENOENT is ignored, because a file already gone needs no deletion.
    if (unlinkat(tree->rq_dir_fd, name, 0) != 0 && errno != ENOENT)
        NA_LOG(LOG_ERROR, tree, "Failed to delete stale report file %s - %s (%d)", name, strerror(errno), errno);
}

// Writes text to name durably: create, write, sync. 0 or an errno after the error line.
int write_durably(nodeagent_tree_t *tree, const char *name, const char *text, const char *what) {
    // The hook sees stage names "<what>-open", "<what>-write" and "<what>-sync".
    std::string s_open = std::string(what) + "-open", s_write = std::string(what) + "-write",
                s_sync = std::string(what) + "-sync";
    // O_TRUNC lets a name the index does not list yet overwrite a leftover file from an earlier
    // attempt.
    int fd = step(s_open.c_str()) ? openat(tree->rq_dir_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600) : -1;
    if (fd < 0) {
        int e = errno;
        NA_LOG(LOG_ERROR, tree, "Failed to create %s/%s - %s (%d)", tree->rq_dir, name, strerror(e), e);
        return e;
    }
    size_t left = strlen(text);
    const char *p = text;
    bool ok = step(s_write.c_str());
    while (ok && left) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write is treated as failure rather than retried forever.
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ok = ok && step(s_sync.c_str()) && sync_fd(fd);
    // e is taken before close(), which may change errno.
    int e = ok ? 0 : (errno ? errno : EIO);
    close(fd);
    if (!ok) {
        NA_LOG(LOG_ERROR, tree, "Failed to write to %s/%s - %s (%d)", tree->rq_dir, name, strerror(e), e);
        // The partly written file is unlinked, so no incomplete element stays under that name.
        unlinkat(tree->rq_dir_fd, name, 0);
    }
    return e;
}

// The next element name from the index's "sequence", advancing it; resets the main queues when the
// sequence is unprocessable.
std::string take_sequence(nodeagent_tree_t *tree, json_object *index) {
    json_object *seq = nullptr;
    json_object_object_get_ex(index, "sequence", &seq);
    const char *text = json_object_is_type(seq, json_type_string) ? json_object_get_string(seq) : nullptr;
    // Only non-empty strings of digits and lowercase letters are valid.
    bool valid = text && *text;
    for (const char *c = text; valid && *c; ++c)
        valid = (*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'z');
    std::string name;
    if (!valid) {
        NA_LOG(LOG_ERROR, tree, "Encountered unprocessable sequence value %s, resetting sequence",
               seq ? json_object_to_json_string(seq) : "<null>");
        // Only the main queues are emptied and their files deleted. The campaign abort list is
        // kept. The sequence restarts at "0".
        for (const rq_descriptor *d : main_descriptors) {
            json_object *list = nullptr;
            if (!json_object_object_get_ex(index, d->name, &list) || !json_object_is_type(list, json_type_array))
                continue;
            size_t n = json_object_array_length(list);
            NA_LOG(LOG_ERROR, tree, "Deleting all (%zd) files from %s", n, d->name);
            for (size_t i = 0; i < n; ++i)
                delete_element(tree, json_object_get_string(json_object_array_get_idx(list, i)));
            json_object_object_add(index, d->name, json_object_new_array());
        }
        name = "0";
    } else {
        name = text;
    }
    std::string next = name;
    size_t i = next.size();
    // The increment works from the last character: 9 becomes a, z becomes 0 with a carry, and a
    // carry past the front prepends 0. Example: "9" gives "a", "9z" gives "a0", and "z" gives
    // "00". The old value is returned as the new file name.
    for (;;) {
        if (i == 0) {
            next.insert(next.begin(), '0');
            break;
        }
        char &c = next[--i];
        if (c == '9') {
            c = 'a';
            break;
        }
        if (c == 'z') {
            c = '0';
            continue;
        }
        ++c;
        break;
    }
    json_object_object_add(index, "sequence", json_object_new_string(next.c_str()));
    return name;
}

int queue_limit(nodeagent_tree_t *tree, const rq_descriptor *d) {
    // Single-element queues hold at most one entry. The others allow MaxReportQueueSize, which is
    // 5000 unless the setting changes it, and never less than 1.
    if (d->single)
        return 1;
    int limit = 5000;
    nodeagent_node_find_int(tree, "./DADiz/Config/MaxReportQueueSize", 0, &limit);
    if (limit < 1) {
        NA_LOG(LOG_ERROR, tree, "Maximum queue size for %s is %d, adjusting to 1!", d->name, limit);
        limit = 1;
    }
    return limit;
}

json_object *list_of(json_object *index, const char *name) {
    // Returns the named array borrowed from index, or NULL when it is missing or not an array.
    json_object *list = nullptr;
    if (json_object_object_get_ex(index, name, &list) && json_object_is_type(list, json_type_array))
        return list;
    return nullptr;
}

// ---- timers and workers ----------------------------------------------------------------------------

struct timer_key {
    nodeagent_tree_t *tree;
    const rq_descriptor *descriptor;
    // std::less gives a total order on pointers. Keys sort by tree, then descriptor.
    bool operator<(const timer_key &o) const {
        return tree != o.tree ? std::less<void *>()(tree, o.tree) : std::less<const void *>()(descriptor, o.descriptor);
    }
};

// queue_lock guards the timers, the workers list, stopped and every tree's rq_table marks.
pthread_mutex_t queue_lock = PTHREAD_MUTEX_INITIALIZER;
// Set up lazily with a monotonic clock by ensure_monitor. It is broadcast on each new timer, after
// each run and on stop.
pthread_cond_t queue_monitor;
bool monitor_ready;
// Timers by key, and by (due time, key): the earliest due timer is the first of the second map.
std::map<timer_key, uint64_t> timers;
// Only the keys matter, and the bool is a placeholder. Each entry mirrors one timers entry.
std::map<std::pair<uint64_t, timer_key>, bool> timers_by_due;
std::vector<pthread_t> workers;
// Set by rq_stop. Workers leave their loop once they see it.
bool stopped;

void ensure_monitor() {
    if (!monitor_ready) {
        NA_CHECK_PTHREAD(cond_init_monotonic(&queue_monitor));
        monitor_ready = true;
    }
}

rq_table *table_of(nodeagent_tree_t *tree) {
    // Allocated once per tree on first schedule or run. It is reached only under queue_lock.
    if (!tree->rq_table)
        tree->rq_table = static_cast<rq_table *>(f_malloc(sizeof(rq_table)));
    return tree->rq_table;
}

// Under queue_lock.
void schedule_locked(nodeagent_tree_t *tree, const rq_descriptor *d, uint64_t delay_s) {
    // A running queue gets no timer; its worker reschedules after the run. An existing timer is
    // left as it is, so a zero-delay request does not pull forward a timer due later. Example:
    // with a retry due in 10 s, a new submission still waits those 10 s.
    auto &q = table_of(tree)->queue[descriptor_slot(d)];
    q.updated = 1;
    if (q.running)
        return;
    timer_key key{tree, d};
    if (timers.count(key))
        return;
    q.updated = 0;
    // delay_s is in seconds and timers are in milliseconds. Example: delay 10 gives due now +
    // 10000.
    uint64_t due = timer_millis() + delay_s * 1000;
    timers[key] = due;
    timers_by_due[{due, key}] = true;
    ensure_monitor();
    NA_CHECK_PTHREAD(pthread_cond_broadcast(&queue_monitor));
}

void remove_timer_locked(const timer_key &key) {
    auto it = timers.find(key);
    if (it == timers.end())
        return;
    timers_by_due.erase({it->second, key});
    timers.erase(it);
}

void execute_queue(rq_request &r);

// After a run, under queue_lock. Only a delivery sends what else waits at once: a failed exchange
// waits ReportRetryDelaySec (or the later time the run asked for), whatever is queued behind it, so
// that a server out of reach sees one attempt per queue and delay, not a loop.
void reschedule_locked(const timer_key &key, const rq_request &r, uint8_t &updated) {
    const char *name = key.descriptor->name;
    if (r.failed) {
        // The retry delay defaults to 10, with negatives raised to 0. The larger of it and the
        // run's own reschedule delay wins.
        int delay = nodeagent_node_find_int_wd(key.tree, "./DADiz/Config/ReportRetryDelaySec", 0, 10);
        if (delay < 0)
            delay = 0;
        if (r.reschedule && r.reschedule_delay > delay)
            delay = r.reschedule_delay;
        if (debug)
            NA_LOG(LOG_DEBUG, key.tree, "Rescheduling %s in %d due to error", name, delay);
        schedule_locked(key.tree, key.descriptor, static_cast<uint64_t>(delay));
    } else if (updated) {
        if (debug)
            NA_LOG(LOG_DEBUG, key.tree, "Rescheduling %s since it was updated during execution", name);
        updated = 0;
        schedule_locked(key.tree, key.descriptor, 0);
    } else if (r.reschedule) {
        if (debug)
            NA_LOG(LOG_DEBUG, key.tree, "Rescheduling %s in %d due to explicit reschedule request after execution", name,
                   r.reschedule_delay);
        schedule_locked(key.tree, key.descriptor, static_cast<uint64_t>(r.reschedule_delay));
    } else if (debug) {
        NA_LOG(LOG_DEBUG, key.tree, "Not rescheduling %s", name);
    }
}

// A worker holds queue_lock except while a queue executes. It takes the earliest due timer, sleeps
// until that time or a broadcast, and re-reads the map after each wake, since timers change
// meanwhile.
void *thread_runner(void *arg) {
    int index = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    char name[16];
    snprintf(name, sizeof name, "R#%d", index);
    set_thread_name(f_strdup(name), nullptr, 0);
    NA_CHECK_PTHREAD(pthread_mutex_lock(&queue_lock));
    while (!stopped) {
        if (timers_by_due.empty()) {
            // Only with -d: an idle worker would otherwise write a line after every run.
            if (debug)
                NA_LOG(LOG_DEBUG, nullptr, "Thread paused: %s, queue empty: %s, waiting on signal", "FALSE", "TRUE");
            NA_CHECK_PTHREAD(pthread_cond_wait(&queue_monitor, &queue_lock));
            continue;
        }
        auto first = timers_by_due.begin()->first;
        uint64_t now = timer_millis();
        if (first.first > now) {
            if (debug)
                NA_LOG(LOG_DEBUG, nullptr, "Delaying queue %s for %llu", first.second.descriptor->name,
                       static_cast<unsigned long long>(first.first - now));
            timespec ts;
            future_time(&ts, first.first - now);
            int rc = pthread_cond_timedwait(&queue_monitor, &queue_lock, &ts);
            if (rc != 0 && rc != ETIMEDOUT)
                NA_CHECK_PTHREAD(rc);
            continue;
        }
        timer_key key = first.second;
        if (debug)
            NA_LOG(LOG_DEBUG, key.tree, "Processing queue %s", key.descriptor->name);
        auto &q = table_of(key.tree)->queue[descriptor_slot(key.descriptor)];
        // The queue is marked running and its timer removed before unlocking. A schedule request
        // during the run then only sets updated, and no second worker can take this queue.
        q.running = 1;
        remove_timer_locked(key);
        NA_CHECK_PTHREAD(pthread_mutex_unlock(&queue_lock));

        // Zero-initialised: element, batch, ready, failed, reschedule and body all start empty.
        rq_request r{};
        r.descriptor = key.descriptor;
        r.tree = key.tree;
        execute_queue(r);

        NA_CHECK_PTHREAD(pthread_mutex_lock(&queue_lock));
        q.running = 0;
        // A tree that rq_unregister cleared is not rescheduled. The broadcast below wakes its wait
        // on running.
        if (!stopped && tree_flag_test(key.tree, TREE_REPORT_QUEUES_REGISTERED))
            reschedule_locked(key, r, q.updated);
        NA_CHECK_PTHREAD(pthread_cond_broadcast(&queue_monitor));
    }
    if (debug)
        NA_LOG(LOG_DEBUG, nullptr, "Thread stopped");
    NA_CHECK_PTHREAD(pthread_mutex_unlock(&queue_lock));
    return nullptr;
}

void rq_response_trampoline(void *argument, http_input *input) {
    auto *r = static_cast<rq_request *>(argument);
    // Kinds without a response function ignore the reply.
    if (r->descriptor->response)
        r->descriptor->response(r, input);
}

void execute_queue(rq_request &r) {
    // The index is loaded and the assembler runs under rq_lock. The exchange itself runs unlocked,
    // so submissions are not held up by the network. r.list points into this run's own copy of the
    // index.
    lock_rq(r.tree);
    r.index = load_index(r.tree);
    r.list = list_of(r.index, r.descriptor->name);
    r.list_length = r.list ? json_object_array_length(r.list) : 0;
    if (r.descriptor->assembler)
        r.descriptor->assembler(&r);
    unlock_rq(r.tree);
    if (r.ready) {
        json_object *reply = nullptr;
        if (exec_json_service(r.tree, &r.body, r.descriptor->server_kind, r.url_path, rq_response_trampoline, &r, &reply,
                              r.accept_any_status) != 0) {
            json_object_put(reply);
            r.failed = 1;
        } else {
            process_common_response(r.tree, reply);
        }
    }
    lock_rq(r.tree);
    if (r.descriptor->finish)
        r.descriptor->finish(&r);
    unlock_rq(r.tree);
    // Released only after the finish step, because url_path and the response function read
    // r.element until then.
    json_object_put(r.index);
    json_object_put(r.element);
    cleanup_source_data(&r.body);
}

}  // namespace

// ---- the store's interface ---------------------------------------------------------------------------

extern "C" json_object *parse_index_text(nodeagent_tree_t *tree, const char *text, size_t length) {
    json_tokener *tok = json_tokener_new();
    // The length is clipped to fit json-c's int length parameter.
    json_object *index = tok ? json_tokener_parse_ex(tok, text, static_cast<int>(length > INT32_MAX ? INT32_MAX : length)) : nullptr;
    if (tok && (!index || json_tokener_get_error(tok) != json_tokener_success)) {
        char format[64];
        // The format's precision limits the shown text to 512 characters. Example: a 40-byte index
        // gives "%.40s".
        snprintf(format, sizeof format, "Failed to parse JSON: %%s (json:%%.%ds)", static_cast<int>(length > 512 ? 512 : length));
        std::string shown(text, length);
        NA_LOG(LOG_ERROR, tree, format, json_tokener_error_desc(json_tokener_get_error(tok)), shown.c_str());
        json_object_put(index);
        index = nullptr;
    }
    if (tok)
        json_tokener_free(tok);
    // Anything that is not an object becomes a new empty object, so callers always get an object
    // they own.
    if (!json_object_is_type(index, json_type_object)) {
        json_object_put(index);
        index = json_object_new_object();
    }
    return index;
}

extern "C" json_object *load_index(nodeagent_tree_t *tree) {
    std::string text;
    bool opened = false;
    int e = read_whole(tree, "index", text, &opened);
    // A missing index means an empty, fresh store. Other open or read errors are logged at fatal
    // level.
    if (!opened && e == ENOENT)
        return json_object_new_object();
    if (e)
        NA_LOG(LOG_FATAL(6), tree, opened ? "Failed to read contents of %s/%s - %s (%d)" : "Failed to open %s/%s - %s (%d)",
               tree->rq_dir, "index", strerror(e), e);
    return parse_index_text(tree, text.data(), text.size());
}

extern "C" void save_index(nodeagent_tree_t *tree, json_object *index) {
    // save_index takes the index and releases it on every path, so callers must not use it or
    // anything borrowed from it afterwards.
    const char *text = json_object_to_json_string(index);
    // If writing "index.1" fails, the old "index" stays in force. The directory sync makes the
    // completed rename durable.
    if (write_durably(tree, "index.1", text, "index") == 0) {
        if (!step("index-rename") || renameat(tree->rq_dir_fd, "index.1", tree->rq_dir_fd, "index") != 0)
            NA_LOG(LOG_ERROR, tree, "Failed to rename %s/%s to %s/%s - %s (%d)", tree->rq_dir, "index.1", tree->rq_dir, "index",
                   strerror(errno), errno);
        else if (step("dir-sync"))
            sync_fd(tree->rq_dir_fd);
    }
    json_object_put(index);
}

namespace {

// Reads an element file into text with the element's error lines; 0, or errno. The data of an element
// that cannot be read is lost, but the process cannot go on without memory: oom_format (with the
// name) is then a fatal line.
int read_element(nodeagent_tree_t *tree, const char *name, std::string &text, const char *oom_format) {
    bool opened = false;
    // An unsafe name is reported as ENOENT without touching the file system, so it is logged as an
    // open failure.
    int e = safe_name(name) ? read_whole(tree, name, text, &opened) : ENOENT;
    if (e && !opened)
        NA_LOG(LOG_ERROR, tree, "Failed to open %s, report data lost - %s (%d)", name ? name : "<null>", strerror(e), e);
    else if (e == ENOMEM)
        NA_LOG(LOG_FATAL(15), tree, oom_format, name);
    else if (e)
        NA_LOG(LOG_ERROR, tree, "Failed to read file %s, contents lost - %s (%d)", name, strerror(e), e);
    return e;
}

// An element as JSON: a new object, an empty one when it cannot be read or is not an object.
json_object *read_element_json(nodeagent_tree_t *tree, const char *name, const char *oom_format) {
    std::string text;
    if (read_element(tree, name, text, oom_format) != 0)
        return json_object_new_object();
    json_tokener *tok = json_tokener_new();
    json_object *value = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
    // Unparseable or non-object content yields a new empty object, so callers see no data rather
    // than an error.
    if (!json_object_is_type(value, json_type_object)) {
        NA_LOG(LOG_DEBUG, tree, "Failed to parse JSON %.*s in %s: %s", static_cast<int>(text.size() > 512 ? 512 : text.size()),
               text.data(), name, json_tokener_error_desc(json_tokener_get_error(tok)));
        json_object_put(value);
        value = json_object_new_object();
    }
    json_tokener_free(tok);
    return value;
}

const char report_oom[] = "Out of memory reading file %s to report";

}  // namespace

extern "C" int read_report_file(nodeagent_tree_t *tree, const char *name, nodeagent_buf_t *buffer) {
    std::string text;
    // Returns 0 and appends the content to buffer, or returns 1 and leaves buffer untouched.
    if (read_element(tree, name, text, report_oom) != 0)
        return 1;
    nodeagent_buf_add(buffer, text.data(), text.size());
    return 0;
}

extern "C" json_object *read_report_file_json(nodeagent_tree_t *tree, const char *name) {
    return read_element_json(tree, name, report_oom);
}

extern "C" json_object *rq_last_queued_report(nodeagent_tree_t *tree, const char *id) {
    // Returns a new object owned by the caller, or NULL when id is null, the store is not
    // registered or no report matches.
    if (!id)
        return nullptr;
    lock_rq(tree);
    if (!tree_flag_test(tree, TREE_REPORT_QUEUES_REGISTERED)) {
        unlock_rq(tree);
        return nullptr;
    }
    json_object *index = load_index(tree);
    json_object *list = list_of(index, report_queue_descriptor.name);
    json_object *found = nullptr;
    // Counts down from the last entry, so the newest report with a matching string "id" is found
    // first.
    for (size_t i = list ? json_object_array_length(list) : 0; i-- > 0 && !found;) {
        json_object *element = read_report_file_json(tree, json_object_get_string(json_object_array_get_idx(list, i)));
        json_object *element_id = nullptr;
        if (json_object_object_get_ex(element, "id", &element_id) && json_object_is_type(element_id, json_type_string) &&
            strcmp(json_object_get_string(element_id), id) == 0)
            found = element;
        else
            json_object_put(element);
    }
    unlock_rq(tree);
    json_object_put(index);
    return found;
}

extern "C" void remove_file(rq_request *r) {
    // The index is reloaded from disk rather than trusting r->list, because submissions during the
    // unlocked exchange may have purged head entries. The caller holds rq_lock.
    json_object *index = load_index(r->tree);
    json_object *current = list_of(index, r->descriptor->name);
    if (r->batch == 0 || !r->list || !current) {
        json_object_put(index);
        return;
    }
    size_t matched = 0, current_length = json_object_array_length(current);
    // The run's first batch names are matched in order against the current head. Example: the run
    // had [5, 6, 7] with batch 3, and a purge removed 5, leaving [6, 7, 8]; 6 and 7 match, so
    // matched is 2.
    for (size_t i = 0; i < r->batch && i < r->list_length; ++i) {
        const char *name = json_object_get_string(json_object_array_get_idx(r->list, i));
        if (matched < current_length && name &&
            strcmp(name, json_object_get_string(json_object_array_get_idx(current, matched))) == 0)
            ++matched;
    }
    if (!matched) {
        json_object_put(index);
        return;
    }
    // The index forgets the entries before their files go: a crash in between leaves files that no
    // index names, never an index naming delivered reports.
    std::vector<std::string> names;
    for (size_t i = 0; i < matched; ++i)
        names.emplace_back(json_object_get_string(json_object_array_get_idx(current, i)));
    json_object_array_del_idx(current, 0, matched);
    save_index(r->tree, index);
    for (const std::string &n : names)
        if (step("element-delete"))
            delete_element(r->tree, n.c_str());
}

// remove_file is reused with a temporary batch of count, then the run's batch is restored for
// report_finish.
extern "C" void drop_head_entries(rq_request *r, size_t count) {
    if (!count || !r->list)
        return;
    size_t saved = r->batch;
    r->batch = count;
    remove_file(r);
    r->batch = saved;
    // The run goes on with the request's own copy of the list, minus the dropped entries.
    json_object_array_del_idx(r->list, 0, count);
    r->list_length = json_object_array_length(r->list);
}

// Takes ownership of element. While the queue is at or above its limit, head entries are purged.
// For merging kinds, their contents are folded in before the new element, so single-element queues
// keep a merged result and the newest values win. Example: a single queue holding one entry merges
// it with the new one into a new file.
extern "C" void submit_internal(nodeagent_tree_t *tree, json_object *element, const rq_descriptor *d) {
    rq_register(tree);
    lock_rq(tree);
    json_object *index = load_index(tree);
    int limit = queue_limit(tree, d);
    json_object *list = list_of(index, d->name);
    size_t n = list ? json_object_array_length(list) : 0;
    NA_LOG(LOG_DEBUG, tree, "Submitting item to %s, current queue size: %d", d->name, static_cast<int>(n));
    size_t removed = 0;
    // Folding starts from an empty object, so the first merge sees a non-null old value.
    json_object *accumulated = d->merge ? json_object_new_object() : nullptr;
    std::vector<std::string> purged;
    while (n - removed >= static_cast<size_t>(limit)) {
        const char *name = json_object_get_string(json_object_array_get_idx(list, removed));
        if (d->merge)
            accumulated = d->merge(accumulated, read_element_json(tree, name, "Out of memory reading file %s"));
        purged.emplace_back(name ? name : "");
        ++removed;
    }
    if (removed) {
        NA_LOG(LOG_ERROR, tree, "Purged %zd reports from %s, over %d reports in the queue", removed, d->name, limit);
        json_object_array_del_idx(list, 0, removed);
    }
    json_object *store = d->merge ? d->merge(accumulated, element) : element;
    std::string name = take_sequence(tree, index);
    list = list_of(index, d->name);  // a reset replaced it
    if (!list) {
        list = json_object_new_array();
        json_object_object_add(index, d->name, list);
    }
    json_object_array_add(list, json_object_new_string(name.c_str()));
    NA_LOG(LOG_DEBUG, tree, "Will write %s item %s", d->name, name.c_str());
    // Stamped kinds record their own file name in the element as "sequence".
    if (d->stamp)
        json_object_object_add(store, "sequence", json_object_new_string(name.c_str()));
    // The element file is written and synced before save_index makes the index name it.
    int failed = write_durably(tree, name.c_str(), json_object_to_json_string(store), "element");
    json_object_put(store);
    if (failed) {
        // The element is lost; the index must not name it.
        json_object_array_del_idx(list, json_object_array_length(list) - 1, 1);
    }
    save_index(tree, index);
    // Purged files go once the index no longer names them.
    for (const std::string &p : purged)
        delete_element(tree, p.c_str());
    unlock_rq(tree);
    // rq_lock is released before wakeup_queue takes queue_lock, as in the worker and
    // rq_unregister, so the two locks are never nested.
    if (!failed && tree_flag_test(tree, TREE_REPORT_QUEUES_REGISTERED))
        wakeup_queue(tree, d);
}

extern "C" void wakeup_queue(nodeagent_tree_t *tree, const rq_descriptor *d) {
    NA_CHECK_PTHREAD(pthread_mutex_lock(&queue_lock));
    // The flag is checked again under queue_lock, so a tree that rq_unregister has just cleared
    // gets no timer.
    if (tree_flag_test(tree, TREE_REPORT_QUEUES_REGISTERED))
        schedule_locked(tree, d, 0);
    NA_CHECK_PTHREAD(pthread_mutex_unlock(&queue_lock));
}

extern "C" void rq_register(nodeagent_tree_t *tree) {
    lock_rq(tree);
    // Registration happens once per tree. Failures creating or opening the directory are logged at
    // fatal level.
    if (tree_flag_test(tree, TREE_REPORT_QUEUES_REGISTERED)) {
        unlock_rq(tree);
        return;
    }
    std::string dir = std::string(tree->root) + "/_report_queue";
    if (mkdirat(tree->dir_fd, "_report_queue", 0700) != 0 && errno != EEXIST)
        NA_LOG(LOG_FATAL(6), tree, "Creating directory %s - %s (%d)", dir.c_str(), strerror(errno), errno);
    int fd = openat(tree->dir_fd, "_report_queue", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        NA_LOG(LOG_FATAL(6), tree, "Opening report queue directory %s - %s (%d)", dir.c_str(), strerror(errno), errno);
    // A descriptor from an earlier registration is closed before the new one replaces it.
    if (tree->rq_dir_fd >= 0)
        close(tree->rq_dir_fd);
    free(tree->rq_dir);
    tree->rq_dir = f_strdup(dir.c_str());
    tree->rq_dir_fd = fd;
    tree_flag_set(tree, TREE_REPORT_QUEUES_REGISTERED);
    json_object *index = load_index(tree);
    unlock_rq(tree);
    bool any = false;
    // Only the main queues with entries are scheduled here. The campaign abort queue runs only
    // when submitted to.
    for (const rq_descriptor *d : main_descriptors) {
        json_object *list = list_of(index, d->name);
        if (list && json_object_array_length(list) > 0) {
            NA_LOG(LOG_INFO, tree, "Tree has pending data in %s, scheduling for comm", d->name);
            wakeup_queue(tree, d);
            any = true;
        }
    }
    if (!any)
        NA_LOG(LOG_DEBUG, tree, "Tree has no pending reports");
    json_object_put(index);
}

extern "C" void rq_init(int count) {
    NA_CHECK_PTHREAD(pthread_mutex_lock(&queue_lock));
    // A count below 1, or a call after rq_stop, is logged at fatal level. Workers are named R#0 up
    // to R#count-1.
    if (count < 1)
        NA_LOG(LOG_FATAL(4), nullptr, "Need at least 1 thread, got %d", count);
    if (stopped)
        NA_LOG(LOG_FATAL(4), nullptr, "report queue has already been stopped");
    ensure_monitor();
    for (int i = 0; i < count; ++i) {
        pthread_t t;
        int rc = pthread_create(&t, nullptr, thread_runner, reinterpret_cast<void *>(static_cast<intptr_t>(i)));
        if (rc != 0)
            NA_LOG(LOG_FATAL(4), nullptr, "I could only create %d threads, needed %d - %s (%d)", i, count, strerror(rc), rc);
        workers.push_back(t);
    }
    NA_CHECK_PTHREAD(pthread_mutex_unlock(&queue_lock));
}

extern "C" void rq_unregister(nodeagent_tree_t *tree) {
    lock_rq(tree);
    // The flag is cleared first, so finishing runs do not reschedule and submissions do not wake
    // this tree's queues.
    bool was = tree_flag_test_and_clear(tree, TREE_REPORT_QUEUES_REGISTERED);
    unlock_rq(tree);
    if (!was)
        return;
    NA_CHECK_PTHREAD(pthread_mutex_lock(&queue_lock));
    ensure_monitor();
    for (const rq_descriptor *d : all_descriptors) {
        remove_timer_locked({tree, d});
        // Waits for any run in progress on this tree. Each worker broadcasts after its run. The
        // directory is closed only after every queue is idle.
        while (tree->rq_table && tree->rq_table->queue[descriptor_slot(d)].running) {
            NA_LOG(LOG_DEBUG, tree, "Waiting to flush report queue %s, pending request: %p, running now: %s", d->name,
                   static_cast<void *>(tree), "TRUE");
            if (pthread_cond_wait(&queue_monitor, &queue_lock) != 0)
                NA_LOG(LOG_FATAL(4), nullptr, "Assertion %s failed", "!pthread_cond_wait(&queue_monitor, &queue_lock)");
        }
        NA_LOG(LOG_DEBUG, tree, "%s is considered flushed", d->name);
    }
    NA_CHECK_PTHREAD(pthread_mutex_unlock(&queue_lock));
    lock_rq(tree);
    free(tree->rq_dir);
    tree->rq_dir = nullptr;
    if (tree->rq_dir_fd >= 0)
        close(tree->rq_dir_fd);
    tree->rq_dir_fd = -1;
    unlock_rq(tree);
}

extern "C" void rq_stop(void) {
    NA_CHECK_PTHREAD(pthread_mutex_lock(&queue_lock));
    std::vector<pthread_t> joined;
    if (!workers.empty()) {
        // Only the first call with workers running sets stopped and drops every timer. A run in
        // progress finishes before its worker sees stopped.
        stopped = true;
        timers.clear();
        timers_by_due.clear();
        NA_CHECK_PTHREAD(pthread_cond_broadcast(&queue_monitor));
        joined.swap(workers);
    }
    NA_CHECK_PTHREAD(pthread_mutex_unlock(&queue_lock));
    // Joining happens outside queue_lock, because workers need that lock to leave their loop.
    for (pthread_t t : joined)
        pthread_join(t, nullptr);
}
