// httpfetch: one exchange of the daemon's HTTP layer for a tree and a URL, for tests and the demo.
//   httpfetch -t TREE [-o FILE] [-c] [-s BYTES] [-P] [-f MS] [-r MS] [-d] URL
//   -o FILE  store the body in FILE (memory and standard output otherwise); with -c resume FILE from
//            its size with the ETag kept in FILE.etag; -s BYTES stops after that many body bytes
//   -P       a public address (no client credentials, no OCSP)
//   -f, -r   first-byte and read time-outs in milliseconds;  -d debug lines
// Exit status 0 when the exchange completed with a 2xx status, 1 otherwise, 2 for bad usage.
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/alloc.h"
#include "nodeagent_node.h"
#include "core/options.h"
#include "session/http.h"
#include "core/startup.h"

namespace {

uint64_t stop_after;

void stop_when_enough(http_input *in) {
    if (stop_after && in->body_size >= static_cast<int64_t>(stop_after))
        in->break_requested = 1;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

int main(int argc, char **argv) {
    const char *tree_dir = nullptr, *out = nullptr;
    bool resume = false, is_public = false;
    uint64_t first_byte = 0, read_timeout = 0;
    int opt;
    while ((opt = getopt(argc, argv, "t:o:cs:Pf:r:d")) != -1) {
        switch (opt) {
        case 't': tree_dir = optarg; break;
        case 'o': out = optarg; break;
        case 'c': resume = true; break;
        case 's': stop_after = strtoull(optarg, nullptr, 10); break;
        case 'P': is_public = true; break;
        case 'f': first_byte = strtoull(optarg, nullptr, 10); break;
        case 'r': read_timeout = strtoull(optarg, nullptr, 10); break;
        case 'd': debug = 1; break;
        default:
            fprintf(stderr, "usage: httpfetch -t TREE [-o FILE] [-c] [-s BYTES] [-P] [-f MS] [-r MS] [-d] URL\n");
            return 2;
        }
    }
    if (!tree_dir || optind + 1 != argc) {
        fprintf(stderr, "usage: httpfetch -t TREE [-o FILE] [-c] [-s BYTES] [-P] [-f MS] [-r MS] [-d] URL\n");
        return 2;
    }
    nodeagent_core_init();
    nodeagent_tree_t *tree = nodeagent_tree_open(tree_dir);
    if (!tree)
        return 1;
    http_input in{};
    in.tree = tree;
    in.first_byte_timeout_ms = first_byte;
    in.read_timeout_ms = read_timeout;
    int rc = init_http(&in, argv[optind]);
    in.public_url = is_public;
    in.data_hook = stop_when_enough;
    std::string etag_file;
    if (rc == 0 && out) {
        etag_file = std::string(out) + ".etag";
        in.target_how = HTTP_TARGET_FILE;
        in.target.file.fd = open(out, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        in.target.file.open = in.target.file.fd >= 0;
        struct stat st {};
        const std::string etag = read_text(etag_file);
        if (resume && in.target.file.open && fstat(in.target.file.fd, &st) == 0 && st.st_size > 0 && !etag.empty())
            rc = set_range_headers(&in, etag.c_str(), static_cast<uint64_t>(st.st_size));
    } else if (rc == 0) {
        in.target_how = HTTP_TARGET_MEMORY;
    }
    if (rc == 0)
        rc = exec_http(&in, nullptr);
    if (in.received_etag && !etag_file.empty())
        std::ofstream(etag_file, std::ios::trunc) << in.received_etag;
    if (in.target_how == HTTP_TARGET_MEMORY && in.target.memory.len)
        fwrite(in.target.memory.data, 1, in.target.memory.len, stdout);
    fprintf(stderr, "httpfetch: result %d, code %d, body %lld bytes, synced %lld%s%s\n", rc, static_cast<int>(in.http_code),
            static_cast<long long>(in.body_size), static_cast<long long>(in.synced_bytes),
            in.store_error ? ", error: " : "", in.store_error ? in.store_error : "");
    const bool ok = rc == 0 && in.http_code >= 200 && in.http_code <= 299;
    cleanup_receiver(&in);
    nodeagent_tree_free(tree, nullptr);
    return ok ? 0 : 1;
}
