// Helpers of the platform utilities' tests: temporary directories, running a program, capturing
// this process's standard output.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform_test {

struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &name) const { return (path / name).string(); }
    std::filesystem::path path;
};

struct Outcome {
    int status = -1;   // exit status, or 128 + signal number
    std::string out;   // standard output
    std::string err;   // standard error
};

// Runs argv[0] with the arguments and `env` (NAME=VALUE) added to this process's environment;
// waits at most 30 s.
Outcome run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
std::vector<std::string> lines(const std::string &text);

// Sends this process's standard output (descriptor 1) to a file while alive.
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture &) = delete;
    StdoutCapture &operator=(const StdoutCapture &) = delete;
    std::string text();  // everything written so far

private:
    TempDir dir_;
    int saved_ = -1;
};

}  // namespace platform_test
