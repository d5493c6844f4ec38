// Shared fixtures of the core's tests: temporary directories, captured log output, and running the
// program as a child process.
#pragma once

#include <stdio.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A fresh directory, removed with its contents afterwards.
struct temp_dir {
    std::string path;
    temp_dir();
    ~temp_dir();
    std::string file(const std::string &name) const { return path + "/" + name; }
};

// Sends the log output to a temporary file for the lifetime of the object.
struct log_capture {
    FILE *file;
    log_capture();
    ~log_capture();
    std::string text();  // everything written so far
};

// In captured tree call log text (log_tree_calls set): how many saves of the node at path (without
// "./") wrote to disk, value or descriptor; a "(vd)" save wrote nothing.
int node_writes(const std::string &log_text, const std::string &path);

// How many times needle occurs in text (occurrences may overlap).
size_t occurrences(const std::string &text, const std::string &needle);

struct run_result {
    int status;  // exit status, or 128 + signal
    std::string out, err;
};
// Runs the program with the arguments and waits (bounded) for it.
// Runs program with args (and the VAR=value entries of env added to the environment) with a bounded
// wait of 30 s; the child is killed after that.
run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const std::vector<std::string> &env = {});

std::string read_file(const std::string &path);

// A server on a free port of 127.0.0.1 that takes every connection and says nothing: it closes each
// one at once (an exchange fails at once), or holds them all until its end (an exchange waits for
// its time-out). It counts the connections. port is 0 when it could not listen.
struct mute_server {
    explicit mute_server(bool hold);
    ~mute_server();
    int port = 0;
    std::atomic<int> taken{0};

  private:
    int fd_ = -1;
    bool hold_;
    std::atomic<bool> done_{false};
    std::vector<int> held_;
    std::thread acceptor_;
};

// For a child that ran out of descriptors on purpose: raises the soft limit back to the hard one at
// exit, so that the sanitizers' own exit work can open its files.
void restore_descriptor_limit();

}  // namespace testsupport
