// Helpers of the client library's tests: the example host as a child process, the server PKI, and a
// download run in process with its callbacks' observations.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <sys/wait.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "nodeagent.h"

namespace facadetest {

// status is the exit code, or 128 plus the signal number when the host was killed; out keeps only
// stdout lines containing '='.
struct host_run {
    int status = -1;
    std::map<std::string, std::string> out; // its name=value lines
    std::string err;
};

// Wraps in single quotes for the shell; each ' becomes '\'' (close, escaped quote, reopen), so
// it's becomes 'it'\''s'.
inline std::string quote(const std::string &s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
inline std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the example host (bounded by timeout(1)).
inline host_run run_host(const std::vector<std::string> &args) {
    char err_path[] = "/tmp/nodeagent-host-err-XXXXXX";
    const int fd = mkstemp(err_path);
    if (fd < 0)
        throw std::runtime_error("mkstemp");
    std::string cmd = "timeout 60 " + quote(HOST_BIN);
    for (const auto &a : args)
        cmd += " " + quote(a);
    // Standard error goes to a file so the pipe read below carries only standard output.
    cmd += " 2>" + quote(err_path);
    host_run r;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        throw std::runtime_error("popen");
    char line[4096];
    // A line longer than 4095 characters arrives in several fgets calls; the split uses the first
    // '=', so values may contain '=', and a repeated name keeps its last value.
    while (fgets(line, sizeof line, p)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        const auto eq = l.find('=');
        if (eq != std::string::npos)
            r.out[l.substr(0, eq)] = l.substr(eq + 1);
    }
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.err = slurp(err_path);
    unlink(err_path);
    return r;
}

// The management server's test PKI (make-test-pki), made once per test process.
inline const std::string &server_pki() {
    // The lambda runs once per process; if it throws, the next call tries again, as a static whose
    // initialisation exits by an exception is not yet initialised.
    static const std::string dir = [] {
        char tmpl[] = "/tmp/nodeagent-facade-pki-XXXXXX";
        if (!mkdtemp(tmpl))
            throw std::runtime_error("mkdtemp");
        const std::string d = tmpl;
        if (system((quote(MAKE_TEST_PKI) + " " + quote(d + "/pki") + " >/dev/null 2>&1").c_str()) != 0)
            throw std::runtime_error("make-test-pki failed");
        // A function-local static, destroyed at process exit, which removes the whole temporary
        // directory and not only its pki subdirectory.
        static struct remover {
            std::string d;
            ~remover() { (void)!system(("rm -rf " + quote(d)).c_str()); }
        } r{d};
        return d + "/pki";
    }();
    return dir;
}

// One in-process download: the request with callbacks that record what they saw.
struct download {
    // Value-initialised, so every field not set below is zero or null: no time-outs, no resume,
    // the built-in back end.
    nodeagent_download_request req{};
    std::vector<std::string> pieces;
    int stop_after_pieces = -1; // on_data refuses the piece after this many (-1: never)
    int cancel = 0;             // before_transfer's result
    int refuse = 0;             // verify_server's result (with check_server)
    int checks = 0;
    bool data_before_check = false;
    bool data_with_handle_state = true; // every on_data saw the handle's status set
    nodeagent_download_handle *handle = nullptr;

    // url and ca are copied into members so the c_str pointers placed in req stay valid for the
    // object's life; this is also why copying is deleted.
    explicit download(const std::string &url, bool check_server = false, const std::string &ca = "") {
        url_text = url;
        ca_text = ca;
        req.url = url_text.c_str();
        req.ca_bundle = ca.empty() ? nullptr : ca_text.c_str();
        req.on_data = on_data;
        req.before_transfer = before_transfer;
        if (check_server)
            req.verify_server = verify_server;
    }
    ~download() { nodeagent_download_release(handle); }
    download(const download &) = delete;
    download &operator=(const download &) = delete;

    // Runs the download; returns nodeagent_download's result.
    int run() {
        // The callbacks are static and find this object through current(), so they work only
        // during run() and one download at a time.
        current() = this;
        const int rc = nodeagent_download(&req, &handle);
        current() = nullptr;
        return rc;
    }
    std::string body() const {
        std::string b;
        for (const auto &p : pieces)
            b += p;
        return b;
    }

private:
    std::string url_text, ca_text;
    static download *&current() {
        static download *d = nullptr;
        return d;
    }
    // Records order and state: data arriving before any verify_server call sets data_before_check;
    // with stop_after_pieces = 2 the third piece returns 7, which ends the transfer.
    static int on_data(nodeagent_download_handle *h, const void *data, unsigned length, int status) {
        download *d = current();
        if (d->req.verify_server && d->checks == 0)
            d->data_before_check = true;
        if (status != h->http_status || status == 0)
            d->data_with_handle_state = false;
        if (d->stop_after_pieces >= 0 && static_cast<int>(d->pieces.size()) >= d->stop_after_pieces)
            return 7;
        d->pieces.emplace_back(static_cast<const char *>(data), length);
        return 0;
    }
    static int before_transfer(nodeagent_download_handle *) { return current()->cancel; }
    // verify_server is handed the handle as argument; a null argument or chain refuses with 1, and
    // the refusal text is strdup'd because the library frees it with free().
    static int verify_server(void *argument, certificate_chain_t *chain, char **error_text) {
        download *d = current();
        ++d->checks;
        if (!argument || !chain)
            return 1;
        if (d->refuse) {
            *error_text = strdup("server refused by the test");
            return d->refuse;
        }
        return 0;
    }
};

} // namespace facadetest
