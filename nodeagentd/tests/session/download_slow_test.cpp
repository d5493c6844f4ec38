// Downloads that must wait seconds: a driver killed mid-transfer resumes from whole write blocks (also
// from a DownloadLen that trails the file), and a transfer of one byte a second stops at the next byte
// after an abort request.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "download_fixture.h"
#include "runtime/update_records.h"
#include "runtime_fixture.hpp"

using namespace dltest;

namespace {

// The driver needs the tree to itself: the test lets go of it and opens it again afterwards.
struct DriverTest : DownloadTest {
    void hand_over_tree() {
        package.reset();
        rt::drain_tasks(tree);
        free(tree->wsi);
        tree->wsi = nullptr;
        nodeagent_tree_free(tree, nullptr);
        tree = nullptr;
    }
    void take_tree_back() {
        tree = nodeagent_tree_open(root.c_str());
        rt::attach_messaging(tree);
    }
};

std::string hex(const std::string &bytes) {
    std::string s;
    char b[3];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02x", c);
        s += b;
    }
    return s;
}

off_t size_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

pid_t spawn(const std::vector<std::string> &args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

int wait_exit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// A killed driver resumes from DownloadLen, which may trail the file: with its clocks standing still
// the driver saved it for the first block only, and the resume cuts the file back to it.
TEST_F(DriverTest, KilledDriverResumesFromWholeWriteBlocks) {
    const std::string file = one->file;
    std::string tree_dir = root;
    hand_over_tree();
    const std::vector<std::string> common = {DLDRIVE_BIN, "-t", tree_dir, "-n", "pkgA", "-V", "2.0", "-l",
                                             std::to_string(content.size()), "-s", hex(sha256_of(content)), "-f",
                                             file.substr(file.rfind('/') + 1)};
    for (const bool frozen : {false, true}) {
        SCOPED_TRACE(frozen ? "clocks standing still" : "clocks running");
        unlink(file.c_str());
        std::vector<std::string> slow = common;
        slow.insert(slow.end(), {"-u", url("rate=40000")});
        if (frozen)
            slow.push_back("-T");
        const pid_t pid = spawn(slow);
        const off_t killed_at = frozen ? 100000 : 50000;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
        while (size_of(file) < killed_at && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_GE(size_of(file), killed_at);
        kill(pid, SIGKILL);
        EXPECT_EQ(wait_exit(pid), 128 + SIGKILL);
        const off_t left = size_of(file);

        server->clear_records();
        std::vector<std::string> again = common;
        again.insert(again.end(), {"-u", url()});
        const auto r = testsupport::run_program(DLDRIVE_BIN, std::vector<std::string>(again.begin() + 1, again.end()));
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const auto rec = server->records();
        ASSERT_EQ(rec.size(), 1u);
        ASSERT_EQ(rec[0].header_values("range").size(), 1u);
        const std::string range = rec[0].header_values("range")[0];
        const uint64_t offset = std::stoull(range.substr(6));
        EXPECT_GT(offset, 0u);
        EXPECT_EQ(offset % 16384, 0u) << range;
        if (frozen) {
            EXPECT_EQ(offset, 16384u) << "saved for the first block only";
            EXPECT_GT(static_cast<uint64_t>(left), offset) << "the file went on past DownloadLen";
        }
        EXPECT_EQ(testsupport::read_file(file), content);
    }
    take_tree_back();
}

TEST_F(DownloadTest, OneBytePerSecondTransferStopsAtTheNextByteAfterAnAbort) {
    abort_on_first_progress aborting(tree);
    set_url(url("rate=1"));
    // A transfer of one byte a second that ran on would outlast the test's time-out by far: coming back,
    // interrupted, is what shows the abort took (how soon on a busy machine is not timed here).
    EXPECT_EQ(download_update(&package->pkg), 1);
    const auto out = outcomes();
    EXPECT_NE(std::find(out.begin(), out.end(), "download interrupted:31"), out.end());
}

// A body without end on a small file system (smaller than the version's length, which bounds the
// file): the full disk empties the file and ends as "saving data".
TEST_F(DriverTest, EndlessBodyOnAFullDiskLeavesAnEmptyFile) {
    if (system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "no mount namespaces here";
    std::string tree_dir = root;
    const std::string small = dir.path + "/small";
    ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
    ASSERT_EQ(nodeagent_node_save_chr(tree, "./DADiz/TmpDir", 0, small.c_str(), nullptr), 0);
    hand_over_tree();
    const std::string cmd = "unshare -m sh -c 'mount -t tmpfs -o size=256k tmpfs " + small + " && " +
                            DLDRIVE_BIN + " -t " + tree_dir + " -n pkgA -V 2.0 -l 1073741824 -s " +
                            std::string(64, '0') + " -f big.bin -u '" + url("endless=1") +
                            "' 2>/dev/null; stat -c size=%s " + small + "/big.bin'";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    EXPECT_NE(out.find("status: saving data (message 46)"), std::string::npos) << out;
    EXPECT_NE(out.find("error DLE_STORE"), std::string::npos) << out;
    EXPECT_NE(out.find("size=0"), std::string::npos) << out;
    take_tree_back();
}

// Reports during a transfer come at most once a second; the first (with the status) and the one after
// the exchange are not held back.
TEST_F(DownloadTest, ProgressReportsDuringATransferAreMoreThanASecondApart) {
    static std::vector<std::chrono::steady_clock::time_point> at;
    at.clear();
    static const ws_transport_ops timing = {
        [](ws_instance *w, json_object *e, bus_address *chain) {
            if (strstr(json_object_to_json_string(e), "DS_DOWNLOAD"))
                at.push_back(std::chrono::steady_clock::now());
            return rt::recording_ops.send(w, e, chain);
        },
        rt::recording_ops.init, rt::recording_ops.stop};
    const ws_transport_ops *saved = ws_transport;
    ws_transport = &timing;
    fake_engine::answer().verify_zip = fake_engine::returns(0);
    set_url(url("rate=60000"));
    const int rc = download_update(&package->pkg);
    ws_transport = saved;
    EXPECT_EQ(rc, 0);
    ASSERT_GE(at.size(), 4u) << "the first, at least two throttled ones, the last";
    for (size_t i = 1; i + 1 < at.size(); ++i)
        EXPECT_GT(at[i] - at[i - 1], std::chrono::milliseconds(1000)) << i;
}
