// bench_http_fetch TREE URL OUT CA_FILE WRITE_BUFFER_KIB: one exec_http into OUT (a public request
// trusting CA_FILE), then one line: "<user s> <system s> <wall s> <bytes> <syncs> <result> <code>".
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "core/options.h"
#include "core/startup.h"
#include "nodeagent_node.h"
#include "session/http.h"

namespace {
// Whole seconds plus microseconds as a fraction: 2 s and 500000 us give 2.5.
double seconds(const timeval &tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }
uint64_t syncs;
int64_t last_synced;
// Used as the data hook, it counts one sync each time synced_bytes differs from the value seen at
// the last call; repeated calls with an unchanged value add nothing.
void count_syncs(http_input *in) {
    if (in->synced_bytes != last_synced) {
        ++syncs;
        last_synced = in->synced_bytes;
    }
}
} // namespace

int main(int argc, char **argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: bench_http_fetch TREE URL OUT CA_FILE WRITE_BUFFER_KIB\n");
        return 2;
    }
    nodeagent_core_init();
    // KiB to bytes: 64 gives 65536. Text that is not a number gives 0.
    download_write_buffer = atoi(argv[5]) * 1024;
    nodeagent_tree_t *tree = nodeagent_tree_open(argv[1]);
    if (!tree)
        return 1;
    rusage before{}, after{};
    timespec t0{}, t1{};
    getrusage(RUSAGE_SELF, &before);
    clock_gettime(CLOCK_MONOTONIC, &t0);
    http_input in{};
    in.tree = tree;
    // The options below are set even if init_http fails; exec_http runs only when it returned 0.
    int rc = init_http(&in, argv[2]);
    in.public_url = 1;
    in.ca_file = strdup(argv[4]);
    in.target_how = HTTP_TARGET_FILE;
    in.target.file.fd = open(argv[3], O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    in.target.file.open = 1;
    in.data_hook = count_syncs;
    if (rc == 0)
        rc = exec_http(&in, nullptr);
    // The last advance of synced_bytes after the final hook call is counted here.
    if (in.synced_bytes != last_synced)
        ++syncs; // the final flush
    clock_gettime(CLOCK_MONOTONIC, &t1);
    getrusage(RUSAGE_SELF, &after);
    printf("%.3f %.3f %.3f %lld %llu %d %d\n", seconds(after.ru_utime) - seconds(before.ru_utime),
           seconds(after.ru_stime) - seconds(before.ru_stime),
           static_cast<double>(t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9,
           static_cast<long long>(in.synced_bytes), static_cast<unsigned long long>(syncs), rc,
           static_cast<int>(in.http_code));
    cleanup_receiver(&in);
    nodeagent_tree_free(tree, nullptr);
    // The exit status is 0 only when both init and the transfer returned 0.
    return rc == 0 ? 0 : 1;
}
