// Small helpers of the base library's tests: temporary directories, files, decompression, stdout capture.
#pragma once

#include <string>
#include <vector>

namespace bktest {

// A fresh directory under $TMPDIR (or /tmp), removed with its content when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);
bool exists(const std::string &path);
// Names in dir, sorted.
std::vector<std::string> list_dir(const std::string &dir);
std::vector<std::string> split_lines(const std::string &text);

struct ZstdFile {
    bool ok = false;       // one complete, valid frame
    bool checksum = false; // the frame carries a content checksum
    std::string content;
};
ZstdFile read_zstd(const std::string &path);
// The named entry of a zip archive; ok false when the archive or entry is missing.
struct ZipEntry {
    bool ok = false;
    std::string content;
    std::vector<std::string> names;
};
ZipEntry read_zip(const std::string &path, const std::string &entry);

// Sends everything written to standard output (fd 1 and stdout) to a file while alive.
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    // What reached the file so far, without flushing stdout first.
    std::string raw() const;
    // Flushes stdout and returns everything captured.
    std::string text() const;

  private:
    TempDir dir_;
    std::string file_;
    int saved_ = -1;
};

// Runs argv with stdin fed from input; returns the exit status and fills out with stdout+stderr.
int run_program(const std::vector<std::string> &argv, const std::string &input, std::string *out);

} // namespace bktest
