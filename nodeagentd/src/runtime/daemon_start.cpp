#include "runtime/daemon_start.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/alloc.h"
#include "core/log.h"
#include "core/util.h"
#include "nodeagent_node.h"
#include "runtime/network_config.h"
#include "runtime/session_port.h"
#include "runtime/task.h"
#include "runtime/ws.h"
#include "tree/tree.h"

namespace {

void first_session(nodeagent_tree_t *tree) {
    if (start_delay == 0) {
        request_session_task0(tree, 0);
        return;
    }
    uint64_t d = static_cast<uint64_t>(random()) * static_cast<uint64_t>(start_delay) / 2147483647u;
    if (debug)
        NA_LOG(LOG_INFO, tree, "Tree %s has been delayed for %llu sec", nodeagent_tree_log_path(tree),
               static_cast<unsigned long long>(d));
    request_session_in(tree, d * 1000);
}

// The first-session delays differ from one start to the next.
void seed_random() {
    unsigned int seed = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char *>(&seed), sizeof seed) != 1)
        seed = static_cast<unsigned int>(getpid()) ^ static_cast<unsigned int>(time(nullptr));
    srandom(seed);
}

nodeagent_tree_t *open_tree(const char *path) {
    char *full = expand_tree_path(path);
    errno = 0;
    nodeagent_tree_t *tree = dm_init(full, 1);
    if (!tree) {
        int err = errno;
        NA_LOG(LOG_ERROR, nullptr, "Failed to initialize tree at %s - %s (%d)", full, strerror(err), err);
    }
    free(full);
    return tree;
}

// The stop ends the HTTP transfers in progress: no worker waits on a server to let the stop through.
int stopping() { return keep_running.load() ? 0 : 1; }

// Every thread that uses what the exit frees ends before nodeagent_main returns: the report-queue
// workers (the exchange in progress ends as failed, its elements stay on disk), the task workers,
// the messaging threads. Then nothing submits tasks any more, and the tasks that never ran are freed
// with their payloads.
void shutdown_daemon() {
    rq_stop();
    cleanup_threads();
    ws_stop();
    drop_all_waiting_tasks();
}

}  // namespace

extern "C" char *expand_tree_path(const char *path) {
    std::string result = path;
    if (path[0] == '~') {
        struct passwd pw, *found = nullptr;
        char buf[4096];
        if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
            result = std::string(found->pw_dir) + (path + 1);
    }
    if (result.size() > 4095)
        result.resize(4095);
    return f_strdup(result.c_str());
}

extern "C" nodeagent_tree_t *init_tree(const char *path) {
    nodeagent_tree_t *tree = open_tree(path);
    if (!tree)
        return nullptr;
    my_init(tree);
    if (char *srv = get_server_id(tree)) {
        if (char *node = server_account_path(srv, "AppAddr", "UseReportQueue"))
            if (nodeagent_node_find_bool_wd(tree, node, 1, 0))
                tree_flag_set(tree, TREE_USE_REPORT_QUEUE);
        free(srv);
    }
    rq_register(tree);
    return tree;
}

extern "C" int daemon_run(const startup_values *v) {
    seed_random();
    if (!v->tree_list && v->verify_zip) {
        // Verifying an archive starts neither the report queues nor the messaging.
        nodeagent_tree_t *tree = open_tree(v->tree_path ? v->tree_path : "dm_tree");
        if (!tree)
            return handle_exit(1);
        int result = verify_archive_for_tree(tree, v->verify_zip);
        printf("verify_zip result: %d (%s)\n", result, result == 0 ? "success" : "failure");
        fflush(stdout);
        return result;
    }
    http_set_stop_check(stopping);
    rq_init(rq_worker_count);
    init_threads(worker_count);
    if (!v->tree_list) {
        nodeagent_tree_t *tree = init_tree(v->tree_path ? v->tree_path : "dm_tree");
        if (!tree)
            return handle_exit(1);
        load_network_config(tree, v->default_iface);
        first_session(tree);
    } else {
        FILE *list = strcmp(v->tree_list, "-") == 0 ? stdin : fopen(v->tree_list, "re");
        if (!list) {
            NA_LOG(LOG_ERROR, nullptr, "Can't open %s - %s (%d)", v->tree_list, strerror(errno), errno);
            return handle_exit(1);
        }
        int opened = 0;
        char *line = nullptr;
        size_t cap = 0;
        for (;;) {
            errno = 0;
            ssize_t n = getline(&line, &cap, list);
            if (n < 0) {
                if (ferror(list))
                    NA_LOG(LOG_FATAL(6), nullptr, "reading dm_tree list - %s (%d)", strerror(errno), errno);
                break;
            }
            if (n > 0 && line[n - 1] == '\n')
                line[n - 1] = '\0';
            if (opened == 1)
                show_tree_name = 1;  // from the second tree's opening on, lines name their tree
            nodeagent_tree_t *tree = init_tree(line);
            if (!tree) {
                if (opened == 1)
                    show_tree_name = 0;
                break;
            }
            ++opened;
            first_session(tree);
        }
        free(line);
        if (list != stdin)
            fclose(list);
        if (v->verify_zip)
            NA_LOG(LOG_FATAL(34), nullptr, "tree is NULL - %s (%d)", strerror(EINVAL), EINVAL);
    }
    run_loop();
    shutdown_daemon();
    return 0;
}
