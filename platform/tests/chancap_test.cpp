// chancap's capture on a FIFO in place of the driver's relay file, and its command line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <regex>
#include <thread>

#include "cfr_record.h"
#include "chancap.h"
#include "support.h"

using namespace platform_test;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> record(uint16_t freq, uint8_t phymode, uint32_t payload_len, uint32_t magic, size_t extra = 0) {
    std::vector<uint8_t> r(cfr_header_len + payload_len + 4 + extra, 0xA5);
    r[25] = phymode;
    memcpy(&r[26], &freq, 2);
    memcpy(&r[40], &payload_len, 4);
    memcpy(&r[cfr_header_len + payload_len], &magic, 4);
    return r;
}

const std::vector<uint8_t> marker(std::begin("CFR-CAPTURE-STOPPED"), std::end("CFR-CAPTURE-STOPPED"));

// A capture running on a thread: the FIFO stands in for the relay file, the test holds its write end.
class Capture {
public:
    explicit Capture(const TempDir &tmp, bool stop_at_once = false) : dir_(tmp / "cfr"), log_(tmp / "log") {
        std::string fifo = tmp / "cfr_dump0";
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        writer_ = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // a writer exists before the capture opens it
        out_ = fopen(log_.c_str(), "w");
        setvbuf(out_, nullptr, _IOLBF, 0);
        stop_ = stop_at_once;
        result_ = std::async(std::launch::async, [this, fifo] { return chancap_capture(fifo.c_str(), dir_.c_str(), stop_, out_); });
        EXPECT_TRUE(wait_lines(1));  // "create new file": the source is open, the writer may go
    }
    ~Capture() {
        if (result_.valid()) finish();
        fclose(out_);
    }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;

    // Writes one read's worth of bytes and waits until the capture has taken them (its log shows
    // `expect` more lines): the FIFO would otherwise merge it with the next write.
    // Pages written back to back are read one by one, so `times` copies of a 4096-byte block may go
    // in one go.
    void feed(const std::vector<uint8_t> &bytes, size_t expect_lines, int times = 1) {
        size_t before = lines(log()).size();
        for (int i = 0; i < times; ++i)
            ASSERT_EQ(write(writer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ASSERT_TRUE(wait_lines(before + expect_lines * static_cast<size_t>(times))) << log();
    }

    bool wait_lines(size_t n) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);  // only ends a hang
        while (lines(log()).size() < n) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    // Stops as Ctrl+C would: the flag, then the wait on the source ends (here: the last writer goes).
    int finish() {
        stop_ = true;
        close(writer_);
        return result_.get();
    }

    std::string log() const { return read_file(log_); }
    std::vector<std::string> files() const {
        std::vector<std::string> v;
        if (fs::exists(dir_))
            for (const auto &e : fs::directory_iterator(dir_)) v.push_back(e.path().filename().string());
        std::sort(v.begin(), v.end());
        return v;
    }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_, log_;
    int writer_ = -1;
    FILE *out_ = nullptr;
    std::atomic<bool> stop_{false};
    std::future<int> result_;
};

std::string progress(size_t total, int freq, int phymode, int payload, const char *magic) {
    char buf[160];
    snprintf(buf, sizeof buf, "total length %zu, freq %d, phymode %d, payload length %d, offset 44, end magic:%s", total,
             freq, phymode, payload, magic);
    return buf;
}

}  // namespace

TEST(CfrRecord, FieldsOnlyFromTheBytesRead) {
    std::vector<uint8_t> r = record(5180, 3, 100, 0xBEEFCAFE);
    struct Case {
        size_t len;
        unsigned phymode, freq;
        uint32_t payload, magic;
    } cases[] = {
        {r.size(), 3, 5180, 100, 0xBEEFCAFE},
        {r.size() - 1, 3, 5180, 100, 0},  // the magic cut by the read
        {44, 3, 5180, 100, 0},
        {43, 3, 5180, 0, 0},
        {27, 3, 0, 0, 0},
        {26, 3, 0, 0, 0},
        {25, 0, 0, 0, 0},
        {0, 0, 0, 0, 0},
    };
    for (const Case &c : cases) {
        cfr_record_info i = cfr_record_parse(r.data(), c.len);
        EXPECT_EQ(i.phymode, c.phymode) << c.len;
        EXPECT_EQ(i.freq, c.freq) << c.len;
        EXPECT_EQ(i.payload_len, c.payload) << c.len;
        EXPECT_EQ(i.end_magic, c.magic) << c.len;
    }
    std::vector<uint8_t> huge = record(1, 1, 0, 0);
    uint32_t big = 0xFFFFFFF0u;
    memcpy(&huge[40], &big, 4);
    EXPECT_EQ(cfr_record_parse(huge.data(), huge.size()).end_magic, 0u);
}

TEST(Chancap, CopiesRecordsAndPrintsProgress) {
    TempDir tmp;
    Capture cap(tmp);
    auto a = record(5180, 2, 100, 0xDEADBEEF);
    auto b = record(2412, 7, 3000, 0x12345678);
    b.resize(1000);  // the record is cut: no end magic
    cap.feed(a, 1);
    cap.feed(b, 1);
    EXPECT_EQ(cap.finish(), 0);
    auto log = lines(cap.log());
    ASSERT_EQ(log.size(), 3u) << cap.log();
    EXPECT_TRUE(std::regex_match(log[0], std::regex("create new file: " + cap.dir() + "/cfr_dump_[0-9_]{19}\\.bin")))
        << log[0];
    EXPECT_EQ(log[1], progress(a.size(), 5180, 2, 100, "deadbeef"));
    EXPECT_EQ(log[2], progress(1000, 2412, 7, 3000, "0"));
    auto files = cap.files();
    ASSERT_EQ(files.size(), 1u);
    std::string got = read_file(cap.dir() + "/" + files[0]);
    std::vector<uint8_t> want = a;
    want.insert(want.end(), b.begin(), b.end());
    EXPECT_EQ(got, std::string(want.begin(), want.end()));
    EXPECT_EQ(fs::status(cap.dir() + "/" + files[0]).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(cap.dir()).permissions(), fs::perms::owner_all);
}

// The marker closes the file at once and is never written; two rotations within one second give
// two files; the empty file left at the stop is removed.
TEST(Chancap, StopMarkerRotatesWithoutOverwriting) {
    TempDir tmp;
    Capture cap(tmp);
    auto a = record(1, 1, 8, 0xAAAAAAAA), b = record(2, 2, 8, 0xBBBBBBBB);
    cap.feed(a, 1);
    cap.feed(marker, 2);  // "Capture File Ready", "create new file"
    cap.feed(b, 1);
    cap.feed(marker, 2);
    EXPECT_EQ(cap.finish(), 0);
    std::string log = cap.log();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("Capture File Ready: (.*)\n"))) << log;
    EXPECT_NE(log.find("Remove NULL file: "), std::string::npos) << log;
    auto files = cap.files();
    ASSERT_EQ(files.size(), 2u) << log;
    std::set<std::string> contents;
    for (const auto &f : files) contents.insert(read_file(cap.dir() + "/" + f));
    EXPECT_EQ(contents, (std::set<std::string>{std::string(a.begin(), a.end()), std::string(b.begin(), b.end())}));
}

TEST(Chancap, RotationKeepsFourOlderFiles) {
    TempDir tmp;
    fs::create_directory(tmp / "cfr");
    fs::permissions(tmp / "cfr", fs::perms::owner_all);
    // Four earlier captures, oldest first; a file of another name is left alone.
    // Each file's change time must be later than the one before; the file system's clock advances in
    // ticks of several milliseconds, so a file is written again until its time has moved on.
    auto ctime_of = [](const fs::path &p) {
        struct stat st {};
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        return std::make_pair(st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
    };
    std::pair<time_t, long> last{0, 0};
    for (int i = 0; i < 4; ++i) {
        fs::path file = tmp / ("cfr/cfr_dump_old_" + std::to_string(i) + ".bin");
        write_file(file, "old");
        for (int tries = 0; ctime_of(file) <= last && tries < 1000; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            write_file(file, "old");
        }
        ASSERT_GT(ctime_of(file), last) << file;
        last = ctime_of(file);
    }
    write_file(tmp / "cfr/notes.txt", "keep");
    Capture cap(tmp);
    cap.feed(record(1, 1, 4, 1), 1);
    cap.feed(marker, 3);  // ready, "Remove old file", create
    EXPECT_EQ(cap.finish(), 0);
    EXPECT_NE(cap.log().find("Remove old file " + cap.dir() + "/cfr_dump_old_0.bin\n"), std::string::npos) << cap.log();
    auto files = cap.files();
    ASSERT_EQ(files.size(), 5u) << cap.log();  // the new empty file went at the stop
    EXPECT_EQ(std::count(files.begin(), files.end(), "cfr_dump_old_0.bin"), 0);
    EXPECT_EQ(std::count(files.begin(), files.end(), "notes.txt"), 1);
}

TEST(Chancap, NewFileAfterEightMiB) {
    TempDir tmp;
    Capture cap(tmp);
    std::vector<uint8_t> block(4096, 0x5C);
    cap.feed(block, 1, 2048);  // exactly 8 MiB: not more than the limit
    EXPECT_EQ(cap.files().size(), 1u);
    cap.feed(block, 3);  // over the limit: ready, and the next file
    EXPECT_EQ(cap.finish(), 0);
    auto files = cap.files();
    ASSERT_EQ(files.size(), 1u) << cap.log();
    EXPECT_EQ(fs::file_size(cap.dir() + "/" + files[0]), 2049u * 4096u);
}

TEST(Chancap, StopRightAfterStartLeavesNoFile) {
    TempDir tmp;
    Capture cap(tmp, true);
    EXPECT_EQ(cap.finish(), 0);
    EXPECT_TRUE(cap.files().empty());
    EXPECT_NE(cap.log().find("Remove NULL file: "), std::string::npos) << cap.log();
}

TEST(Chancap, SourceAndDirectoryFailures) {
    TempDir tmp;
    FILE *out = tmpfile();
    std::atomic<bool> stop{false};
    EXPECT_EQ(chancap_capture((tmp / "missing").c_str(), (tmp / "cfr").c_str(), stop, out), -1);
    write_file(tmp / "plain", "not a directory");
    EXPECT_EQ(chancap_capture("/dev/null", (tmp / "plain").c_str(), stop, out), -1);
    rewind(out);
    char buf[256] = {};
    EXPECT_GT(fread(buf, 1, sizeof buf - 1, out), 0u);
    EXPECT_TRUE(std::regex_match(buf, std::regex("open CFR source file handle failed\n"
                                                  "create new file: .*/plain/cfr_dump_[0-9_]+\\.bin\n"
                                                  "open CFR dst file handle failed\n")))
        << buf;
    fclose(out);
}

TEST(Chancap, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{}, "Please input the chip type:\n \t\t0:qca6696; 1:qca6490; 2:qca6595\n"},
        {{"3"}, "The chiptype 3 is not supported\n"},
        {{"-1"}, "Press ,Ctrl+C to Exit\nnot a valid chip type:-1\nopen CFR source file handle failed\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv{CHANCAP_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Outcome r = run(argv);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}
