// treeforge's command line: writing each type, flags, standard input, reading back, and refusals.
#include <string>
#include <vector>

#include "tree_fixture.h"

using namespace treetest;

namespace {

// Each test gets a fresh temp_dir; `root` is a path inside it, so each run starts with an empty
// tree.
struct TreeforgeTest : ::testing::Test {
    testsupport::temp_dir dir;
    std::string root = dir.file("t/dm_tree");
    // Runs treeforge on `root` with `args` and returns its status, stdout and stderr; `input`
    // becomes its standard input.
    testsupport::run_result forge(const std::vector<std::string> &args, const std::string &input = "") {
        std::vector<std::string> a = {"-t", root, "-p"};
        a.insert(a.end(), args.begin(), args.end());
        std::string in = dir.file("stdin");
        // The input goes to a file rather than a pipe, so bytes such as the NUL in the CABundle
        // row reach treeforge unchanged.
        write(in, input);
        std::string kek(32, 'q');
        write(dir.file("kek"), kek);
        // sh execs TREEFORGE_PATH as "$0" with the remaining words as "$@", redirecting stdin from
        // the file. Treeforge then replaces the shell, and its exit status is returned as is.
        std::vector<std::string> sh = {"-c", "exec \"$0\" \"$@\" < " + in, TREEFORGE_PATH};
        sh.insert(sh.end(), a.begin(), a.end());
        return testsupport::run_program("/bin/sh", sh, {"NODEAGENT_KEK_FILE=" + dir.file("kek")});
    }
};

TEST_F(TreeforgeTest, WritesReadsAndRefuses) {
    struct row {
        std::vector<std::string> args;
        std::string input;
        int status;
        std::string err_part;
    };
    const std::vector<row> rows = {
        {{"-W", "DevInfo/DevId", "-NV", "-T", "chr", "-V", "urn:vantrelli:device:7"}, "", 0, ""},
        {{"-W", "DADiz/Port", "-NV", "-T", "int", "-V", "-5"}, "", 0, ""},
        {{"-W", "DADiz/Config/CampaignMode", "-T", "bool", "-V", "true"}, "", 0, ""},
        {{"-W", "DADiz/Broker/CABundle", "-NV", "-T", "bin", "-V", "-"}, std::string("PEM\0bytes\n", 10), 0, ""},
        {{"-W", "DMAcc/Vantrelli/AppAuth/lumivark/OTPKey", "-NVES", "-T", "bin", "-V", "-"}, "otp", 0, ""},
        {{"-W", "DevInfo/Ext/Vantrelli/Hardware", "-T", "node", "-V", ""}, "", 0, ""},
        {{"-W", "DADiz/Port", "-T", "int", "-V", "12x"}, "", 2, "value is not a decimal integer"},
        {{"-W", "DADiz/Flag", "-T", "bool", "-V", "maybe"}, "", 2, "value is not a boolean"},
        {{"-W", "DADiz/X", "-T", "float", "-V", "1"}, "", 2, "type is one of chr, int, bool, bin, node"},
        {{"-W", "../etc", "-T", "chr", "-V", "1"}, "", 2, "bad node path"},
        {{"-W", "DADiz/X", "-NQ", "-T", "chr", "-V", "1"}, "", 2, "flag letters are V (signed)"},
        {{"-W", "Missing/Node", "-c"}, "", 1, "no node at Missing/Node"},
    };
    for (const auto &r : rows) {
        auto res = forge(r.args, r.input);
        EXPECT_EQ(res.status, r.status) << res.err;
        // For success rows err_part is empty; find("") returns 0, so only the status is checked.
        EXPECT_NE(res.err.find(r.err_part), std::string::npos) << res.err;
    }
    EXPECT_EQ(forge({"-W", "DevInfo/DevId", "-c"}).out, "urn:vantrelli:device:7");
    EXPECT_EQ(read(root + "/DevInfo/DevId/value"), "urn:vantrelli:device:7");  // read directly by the boot helper
    EXPECT_EQ(forge({"-W", "DADiz/Port", "-c"}).out, "-5");
    EXPECT_EQ(forge({"-W", "DADiz/Config/CampaignMode", "-c"}).out, "true");
    // The length argument keeps the embedded NUL; a plain literal would stop at "PEM".
    EXPECT_EQ(forge({"-W", "DADiz/Broker/CABundle", "-c"}).out, std::string("PEM\0bytes\n", 10));
    EXPECT_EQ(read(root + "/DADiz/Broker/CABundle/value"), std::string("PEM\0bytes\n", 10));
    EXPECT_EQ(forge({"-W", "DMAcc/Vantrelli/AppAuth/lumivark/OTPKey", "-c"}).out, "otp");
    // For the node written with -NVES, the stored value file must not hold the plain input.
    EXPECT_NE(read(root + "/DMAcc/Vantrelli/AppAuth/lumivark/OTPKey/value"), "otp");
    EXPECT_EQ(mode_of(root), 0700u);
}

}  // namespace
