// imgmend end to end: the real program over files, with patches from the test writer.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "patchwriter.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// status stays -1 when the pipe cannot be created; out holds both streams merged in the order they
// were written.
struct Outcome {
    int status = -1;
    std::string out;  // standard output and standard error
};

// Runs a program with arguments (no shell) and collects what it prints.
Outcome run(const std::vector<std::string> &args) {
    // The child writes standard output and standard error into one pipe. args[0] must be a path,
    // since execv does not search PATH, and 127 is the exit status when the program cannot be run.
    int pipefd[2];
    if (pipe(pipefd) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        close(pipefd[1]);
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent closes its write end, so read returns end of file once the child and its
    // descendants have closed theirs.
    close(pipefd[1]);
    Outcome r;
    char buf[4096];
    ssize_t n;
    // The pipe is drained before waitpid, so a child that prints more than the pipe holds cannot
    // block forever.
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0)
        r.out.append(buf, (size_t)n);
    close(pipefd[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    // A child killed by a signal reports 128 plus the signal number, as shells do.
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return r;
}

// 500-byte blocks: every third block is zero and the rest are generator noise.
Bytes make_image(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (i / 500) % 3 == 0 ? 0 : (uint8_t)rng();
    return b;
}

class Imgmend : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in the string itself, so dir takes the name of the directory
        // it created.
        std::string tmpl = (fs::temp_directory_path() / "imgmend-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        ref = make_image(10000, 1);
        img = ref;
        std::mt19937 rng(2);
        // The forty XOR edits with 0x5a may hit a position twice and cancel there.
        for (int i = 0; i < 40; ++i)
            img[rng() % img.size()] ^= 0x5a;
        Bytes tail = make_image(2345, 3);
        img.insert(img.end(), tail.begin(), tail.end());  // 12345 bytes
        write(path("old"), ref);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string &name) const { return (dir / name).string(); }
    static void write(const std::string &p, const Bytes &b) {
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
    }
    static Bytes load(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The patch is built from the current ref and img members, so a test that changes img must
    // call this afterwards.
    std::string patch_file(const patchwriter::Options &o, const std::string &name = "patch") {
        write(path(name), patchwriter::make_patch(ref, img, o));
        return path(name);
    }
    Outcome mend(std::vector<std::string> args) {
        args.insert(args.begin(), IMGMEND_BIN);
        Outcome r = run(args);
        EXPECT_EQ(r.out.find("Sanitizer"), std::string::npos) << r.out;  // leaks and memory faults
        return r;
    }

    fs::path dir;
    Bytes ref, img;
};

TEST_F(Imgmend, PrintsSuccessAndTheSummary) {
    patchwriter::Options o;
    o.sector_size = 1024;
    o.sector_delay = 2;
    std::string p = patch_file(o);
    Outcome r = mend({"-B", "16777216", path("old"), path("new"), p});
    ASSERT_EQ(r.status, 0) << r.out;
    // Sector Buffer is two 1024-byte sectors, matching sector_delay 2; Working Memory and Total
    // are matched only by their form.
    const std::regex summary("Success\n"
                             "  Reconstructed Size:  12\\.057KiBytes\n"
                             "  Reference Size:      9\\.784KiBytes\n"
                             "  Memory Usage:\n"
                             "    Input Buffer Size: 4\\.000KiBytes\n"
                             "    Sector Buffer:     2\\.000KiBytes\n"
                             "    Working Memory:    [0-9]+\\.[0-9]{3}MiBytes\n"
                             "    Total:             [0-9]+\\.[0-9]{3}MiBytes\n");
    EXPECT_TRUE(std::regex_match(r.out, summary)) << r.out;
    EXPECT_EQ(load(path("new")), img);
}

// The same image whatever the input pieces; an old file longer than the image is cut.
TEST_F(Imgmend, RunModes) {
    struct Case {
        const char *name;
        std::vector<std::string> flags;
        bool longer_old;
    };
    const Case cases[] = {
        {"plain", {}, false},
        {"random pieces", {"-z"}, false},
        {"1 KiB input", {"-i", "1"}, false},
        {"random 1 KiB pieces", {"-z", "-i", "1"}, false},
        {"verbose", {"-v", "-v", "-v", "-v"}, false},
        {"old file longer", {}, true},
    };
    patchwriter::Options o;
    o.sector_size = 512;
    o.split_size = 3000;
    o.digest_list = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes old_ref = ref;
        if (c.longer_old) {
            // img is a fixture member, so this cut to 7000 bytes would last for any later case;
            // the longer-old case comes last.
            img.resize(7000);
            Bytes tail(9000, 0x77);
            old_ref.insert(old_ref.end(), tail.begin(), tail.end());
            // the reference digest covers REFSIZE bytes only, so the patch keeps its reference
        }
        // The patch is rebuilt for each case because img may have changed; the reference stays the
        // fixture's 10000-byte ref.
        std::string p = patch_file(o);
        write(path("old"), old_ref);
        // Removing new makes each case create the output file from nothing.
        fs::remove(path("new"));
        std::vector<std::string> args = c.flags;
        args.insert(args.end(), {path("old"), path("new"), p});
        Outcome r = mend(args);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("Success\n"), std::string::npos) << r.out;
        EXPECT_EQ(load(path("new")), img);
    }
}

TEST_F(Imgmend, InterruptAndResume) {
    patchwriter::Options o;
    o.sector_size = 1024;
    o.sector_delay = 2;
    o.digest_list = true;
    std::string p = patch_file(o);
    // Cuts run from one byte up to one byte short of the 12345-byte image.
    for (const char *cut : {"1", "1024", "3000", "9999", "12344"}) {
        SCOPED_TRACE(cut);
        fs::remove(path("new"));
        fs::remove(path("scratch"));
        // The interrupted run still exits with status 0 while it prints write error 12.
        Outcome first = mend({"-P", cut, "-F", path("scratch"), path("old"), path("new"), p});
        EXPECT_EQ(first.status, 0) << first.out;
        EXPECT_NE(first.out.find("Error: 12,OVPERR_WRITE [line:"), std::string::npos) << first.out;
        // -R resumes from the same scratch file and must rebuild the whole image.
        Outcome second = mend({"-R", "-F", path("scratch"), path("old"), path("new"), p});
        ASSERT_EQ(second.status, 0) << second.out;
        EXPECT_EQ(second.out.rfind("Success\n", 0), 0u) << second.out;
        EXPECT_EQ(load(path("new")), img);
    }
}

TEST_F(Imgmend, ErrorLinesAndExitStatus) {
    struct Case {
        const char *name;
        void (*tweak)(patchwriter::Options &);
        const char *line;
    };
    const Case cases[] = {
        {"wrong version", [](patchwriter::Options &o) { o.version = "2.7"; }, "Error: 2,OVPERR_VER [line:"},
        {"wrong NEW digest", [](patchwriter::Options &o) { o.wrong_new_digest = true; }, "Error: 11,OVPERR_IMGSHA [line:"},
        {"cut patch", [](patchwriter::Options &o) { o.truncate_to = 1800; }, "Error: 16,OVPERR_EOF [line:"},
        {"wrong member name", [](patchwriter::Options &o) { o.wrong_member_split = 0; }, "Error: 0,OVPERR_TAR [line:"},
        {"missing magic", [](patchwriter::Options &o) { o.omit_magic = true; }, "Error: 1,OVPERR_HDR [line:"},
        {"record past SIZE", [](patchwriter::Options &o) { o.size_field = 12000; }, "Error: 8,OVPERR_READ [line:"},
        {"diff below the bound", [](patchwriter::Options &o) {
             o.sector_size = 512;
             o.sector_delay = 1;
             o.refoff_violation = true;
         }, "Error: 9,OVPERR_REFOFF [line:"},
        {"corrupted XZ byte", [](patchwriter::Options &o) { o.corrupt_xz_split = 0; }, "Error: 6,OVPERR_XZ [line:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        patchwriter::Options o;
        o.sector_size = 1024;
        c.tweak(o);
        std::string p = patch_file(o);
        Outcome r = mend({path("old"), path("new"), p});
        // Every fault gives exit status 1, and no Success may be printed.
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Success"), std::string::npos) << r.out;
    }
    Outcome missing = mend({path("old"), path("new"), path("absent")});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "Error opening " + path("absent") + "\nError: 8,OVPERR_READ [line:0]\n");
}

// The new file is checked while it is written, against the digest imgmend reads from the patch
// file; a patch from a pipe cannot be read that way and the whole file is checked after the run.
// Old and new may be one file (patched in place): the read window stays off then.
TEST_F(Imgmend, PatchFromAPipeAndInPlace) {
    patchwriter::Options o;
    o.sector_size = 512;
    o.sector_delay = 2;
    std::string p = patch_file(o);
    // sh receives the binary as $0 and old, new and patch as $1 to $3. cat feeds the patch through
    // a pipe, and exec hands /dev/stdin to imgmend as its patch path.
    Outcome piped = run({"/bin/sh", "-c", "cat \"$3\" | exec \"$0\" \"$1\" \"$2\" /dev/stdin", IMGMEND_BIN,
                         path("old"), path("new"), p});
    ASSERT_EQ(piped.status, 0) << piped.out;
    EXPECT_EQ(piped.out.rfind("Success\n", 0), 0u) << piped.out;
    EXPECT_EQ(load(path("new")), img);

    // With the same path for old and new, the file is patched where it lies and must hold the new
    // image afterwards.
    Outcome in_place = mend({path("old"), path("old"), p});
    ASSERT_EQ(in_place.status, 0) << in_place.out;
    EXPECT_EQ(in_place.out.rfind("Success\n", 0), 0u) << in_place.out;
    EXPECT_EQ(load(path("old")), img);
}

// The old file is copied into the new one beside the reference check; a copy that fails is
// reported as the first fault, before anything the decoder found.
TEST_F(Imgmend, NewFileThatCannotBeFilled) {
    std::string p = patch_file({});
    for (bool wrong_ref : {false, true}) {
        SCOPED_TRACE(wrong_ref);
        // With the reference overwritten by 0x11 bytes the reference check would also fail, yet
        // only the copy error may be printed.
        if (wrong_ref)
            write(path("old"), Bytes(10000, 0x11));
        fs::remove(path("new"));
        // ulimit -f 4 caps the files the child can write at four blocks, below the 12345-byte
        // image. An ignored SIGXFSZ stays ignored across exec, so the oversized write fails with
        // an error instead of killing the process.
        Outcome r = run({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 4 && exec \"$0\" \"$@\"", IMGMEND_BIN, path("old"),
                         path("new"), p});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(r.out, "Error opening " + path("new") + " for writing\nError: 12,OVPERR_WRITE [line:0]\n");
    }
}

TEST_F(Imgmend, UsageAndVersion) {
    // With no arguments imgmend prints its version and usage and exits 1; -h and an unknown option
    // also exit 1, while -V exits 0.
    Outcome none = mend({});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.out.rfind("version: 2.6\nusage: " + std::string(IMGMEND_BIN) +
                                 " [ options] oldfile newfile patchfile\n  options:\n     -v        : verbose output\n",
                             0),
              0u)
        << none.out;
    EXPECT_NE(none.out.find("     -h        : this help\n"), std::string::npos);
    EXPECT_EQ(mend({"-h"}).status, 1);
    EXPECT_EQ(mend({"-q", "a", "b", "c"}).status, 1);
    Outcome version = mend({"-V"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "imgmend: Version: 2.6 \n");
}

TEST_F(Imgmend, ReportLine) {
    patchwriter::Options o;
    o.comment = "2048";
    std::string p = patch_file(o);
    for (int i = 0; i < 2; ++i) {
        // Arguments reach imgmend through execv without a shell, so "$$" arrives literally; the
        // row's File column shows only the part after it, "app.bin".
        Outcome r = mend({"-r", path("report.csv"), "-L", "images/v1$$app.bin", path("old"), path("new"), p});
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(r.out, "Success\n");
    }
    // The two runs append to one report: a single header line followed by two identical rows.
    std::ifstream in(path("report.csv"));
    std::string header, line1, line2;
    std::getline(in, header);
    std::getline(in, line1);
    std::getline(in, line2);
    EXPECT_EQ(header, "File, MemOpts, Orig Size, Compressed Size, Compression, Input Buff, Sector Buff, Working Mem, "
                      "Total Mem,, Unused Mem");
    EXPECT_EQ(line1, line2);
    // The columns are the file name, the quoted comment, 12345 original bytes, the compressed
    // size, a ratio with two decimals, 4096-byte input and sector buffers, then the memory
    // figures.
    const std::regex row("app\\.bin, \"2048\", 12345, [0-9]+, +-?[0-9]+\\.[0-9]{2}, 4096, 4096, [0-9]+, [0-9]+,,-?[0-9]+");
    EXPECT_TRUE(std::regex_match(line1, row)) << line1;
}

// The default scratch path lies in a shared directory: a link planted there is refused. Runs in a
// private mount namespace so that the real /tmp stays untouched.
TEST_F(Imgmend, DefaultScratchRefusesALink) {
    // the files must stay visible when /tmp is covered
    fs::remove_all(dir);
    // The test directory moves under the current directory because the script covers /tmp with a
    // fresh mount.
    std::string tmpl = (fs::current_path() / "imgmend-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
    write(path("old"), ref);
    std::string p = patch_file({});
    // A fresh /tmp hides the build tree when it lies below /tmp itself: the old /tmp is kept under a
    // private /mnt and the top directories of the paths the script uses are bound back.
    std::string script = "mount -t tmpfs none /mnt && mkdir /mnt/old && mount --bind /tmp /mnt/old || exit 77\n"
                         "mount -t tmpfs none /tmp || exit 77\n"
                         "for a in \"$@\"; do case \"$a\" in /tmp/?*) t=${a#/tmp/}; t=${t%%/*}\n"
                         "  [ -e \"/tmp/$t\" ] || { mkdir \"/tmp/$t\" && mount --bind \"/mnt/old/$t\" \"/tmp/$t\"; } || exit 77;;\n"
                         "esac; done\n"
                         "ln -s \"$1\" /tmp/ovp_scratch.flash\n"
                         "\"$2\" -P 100 \"$3\" \"$4\" \"$5\"; echo \"status $?\"\n"
                         "rm /tmp/ovp_scratch.flash; mkdir /tmp/ovp_scratch.flash\n"
                         "\"$2\" -P 100 \"$3\" \"$4\" \"$5\"; echo \"status $?\"\n"
                         "rmdir /tmp/ovp_scratch.flash\n"
                         "\"$2\" -P 100 \"$3\" \"$4\" \"$5\"; echo \"status $?\"\n"
                         "test -f /tmp/ovp_scratch.flash && echo regular\n";
    // victim is the target of the planted link, and its four bytes must survive all three runs.
    write(path("victim"), Bytes{'k', 'e', 'e', 'p'});
    // In the script, $0 is "sh", $1 the victim, $2 the binary and $3 to $5 old, new and patch.
    // Each run uses -P 100 and the default scratch path: first with a link there, then with a
    // directory, then with nothing.
    Outcome r = run({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", path("victim"), IMGMEND_BIN, path("old"),
                 path("new"), p});
    // Exit 77 from the script, or a message from unshare, means no private mount namespace could
    // be made, so the test is skipped.
    if (r.status == 77 || r.out.find("unshare:") != std::string::npos)
        GTEST_SKIP() << "no private mount namespace here: " << r.out;
    const std::string refused = "Error opening /tmp/ovp_scratch.flash for writing\nError: 8,OVPERR_READ [line:0]\nstatus 0\n";
    EXPECT_EQ(r.out.substr(0, 2 * refused.size()), refused + refused) << r.out;
    // With the path free, the third run creates a regular scratch file and stops at its -P limit
    // with a write error.
    EXPECT_NE(r.out.find("Error: 12,OVPERR_WRITE"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("regular\n"), std::string::npos) << r.out;
    EXPECT_EQ(load(path("victim")), (Bytes{'k', 'e', 'e', 'p'}));
}

}  // namespace
