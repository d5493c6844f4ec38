/*
 * Gives the tests scratch directories that delete themselves, whole-file reads and writes, checks
 * of zstd frames and zip entries, capture of standard output at the descriptor level, and a
 * fork-and-exec runner. TempDir underlies the others: StdoutCapture keeps its capture file in one
 * and run_program stages the child's input and output files in another, so the files they make go
 * away with the object.
 */
#include "test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>
#include <zstd.h>

namespace fs = std::filesystem;

namespace bktest {

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    // mkdtemp replaces the trailing XXXXXX in place, so tmpl holds the created path afterwards; an
    // unset or empty TMPDIR falls back to /tmp.
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/basekit-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    // A file that cannot be opened gives an empty string rather than an error.
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

std::vector<std::string> list_dir(const std::string &dir) {
    std::vector<std::string> names;
    // Throws if dir does not exist; sorting turns the iterator's unspecified order into one tests
    // can compare.
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line, but blank lines in the middle are kept: "a\n\nb\n" gives
    // three lines.
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

ZstdFile read_zstd(const std::string &path) {
    ZstdFile r;
    std::string data = read_file(path);
    // Frame magic, then the frame header descriptor whose bit 2 is the content checksum flag.
    if (data.size() < 6 || data.compare(0, 4, "\x28\xb5\x2f\xfd") != 0)
        return r;
    r.checksum = (static_cast<unsigned char>(data[4]) & 0x04) != 0;
    if (ZSTD_findFrameCompressedSize(data.data(), data.size()) != data.size())
        return r; // trailing bytes or a cut frame
    // ok needs the last decompressStream call to return 0, which it does only once the frame is
    // fully decoded and flushed; an error leaves ok false with content holding whatever came out
    // before it.
    ZSTD_DCtx *d = ZSTD_createDCtx();
    ZSTD_inBuffer in = {data.data(), data.size(), 0};
    std::vector<char> buf(ZSTD_DStreamOutSize());
    size_t ret = 1;
    while (in.pos < in.size) {
        ZSTD_outBuffer out = {buf.data(), buf.size(), 0};
        ret = ZSTD_decompressStream(d, &out, &in);
        if (ZSTD_isError(ret))
            break;
        r.content.append(buf.data(), out.pos);
    }
    ZSTD_freeDCtx(d);
    r.ok = ret == 0;
    return r;
}

ZipEntry read_zip(const std::string &path, const std::string &entry) {
    ZipEntry r;
    int err = 0;
    zip_t *za = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!za)
        return r;
    // Names are listed before the entry is opened, so they are filled even when the entry is
    // missing.
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i)
        r.names.push_back(zip_get_name(za, static_cast<zip_uint64_t>(i), 0));
    zip_file_t *f = zip_fopen(za, entry.c_str(), 0);
    if (f) {
        char buf[4096];
        zip_int64_t n;
        while ((n = zip_fread(f, buf, sizeof buf)) > 0)
            r.content.append(buf, static_cast<size_t>(n));
        // zip_fread returns 0 at the end and -1 on error, so ok is true only for a clean end.
        r.ok = n == 0;
        zip_fclose(f);
    }
    zip_close(za);
    return r;
}

// file_ is built from dir_, which works only because dir_ is declared before file_ and so is
// constructed first.
StdoutCapture::StdoutCapture() : file_(dir_ / "stdout") {
    // Flushing first sends output buffered before the capture to the real stdout.
    std::fflush(stdout);
    saved_ = dup(1);
    int fd = open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    // fd 1 now refers to the file, so this descriptor is no longer needed.
    close(fd);
}

StdoutCapture::~StdoutCapture() {
    // Flushing before restoring lands stdio-buffered output in the file instead of the original
    // stdout.
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
}

std::string StdoutCapture::raw() const { return read_file(file_); }

std::string StdoutCapture::text() const {
    std::fflush(stdout);
    return read_file(file_);
}

int run_program(const std::vector<std::string> &argv, const std::string &input, std::string *out) {
    TempDir io;
    std::string in_path = io / "in", out_path = io / "out";
    write_file(in_path, input);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(in_path.c_str(), O_RDONLY);
        int o = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(o, 1);
        // stdout and stderr share one open file description, so their writes interleave in order
        // instead of overwriting each other.
        dup2(o, 2);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // execv does not search PATH, so argv[0] must be a path to the program.
        execv(args[0], args.data());
        // _exit skips destructors and atexit handlers, so a failed exec cannot let the child's
        // copy of io remove the directory the parent still reads.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (out)
        *out = read_file(out_path);
    // A death by signal maps to 128 plus the signal number, as shells do: a child killed by
    // SIGKILL gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace bktest
