// wireprobe against the fake spidev device (testkit/spidev, loaded with LD_PRELOAD).
#include <gtest/gtest.h>

#include "support.h"

using namespace platform_test;

namespace {

// The node name is given to the tool through -D in each case and to the preload through
// SPIDEV_FAKE_PATH, so both refer to the same path.
const std::string dev = "/dev/spidev-wireprobe-test";

// Runs the built tool with the given arguments under the fake device. Every run also fails the
// current test when stderr mentions a sanitizer, so memory errors surface even in cases that only
// check the exit status.
Outcome wireprobe(const std::vector<std::string> &args) {
    std::vector<std::string> argv{WIREPROBE_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome r = run(argv, {"LD_PRELOAD=" SPIDEV_FAKE_PRELOAD, "SPIDEV_FAKE_PATH=" + dev});
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    return r;
}

// The settings block the tool prints before a transfer. hz / 1000 truncates, so settings(32,
// 1219512) ends with "1219512 Hz (1219 KHz)\n".
std::string settings(int mode, int hz) {
    return "spi mode: " + std::to_string(mode) + "\nbits per word: 8\nmax speed: " + std::to_string(hz) + " Hz (" +
           std::to_string(hz / 1000) + " KHz)\n";
}

// The failing cases expect stdout to begin with this line and check it with rfind(usage_head, 0)
// == 0.
const std::string usage_head = "Usage: " WIREPROBE_BIN " [-DsbdlHOLC3] [X] \n";

}  // namespace

TEST(Wireprobe, Transfers) {
    // In the expected outputs, -l alone gives mode 32, no flag gives mode 0, and -H -O -C -L -3
    // with -l give 63. The requested speed 1234567 comes back as 1219512.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {"loopback", {"-D", dev, "-l", "-X", "0x11", "0x22", "0x33", "0x44"},
         settings(32, 500000) + "TX: 11 22 33 44 \t RX: 11 22 33 44 \n"},
        {"a flag after the data", {"-D", dev, "-X", "0x11", "0x22", "0x33", "0x44", "-l"},
         settings(32, 500000) + "TX: 11 22 33 44 \t RX: 11 22 33 44 \n"},
        {"seven bytes break the line before the seventh",
         {"-D", dev, "--loop", "-X", "1", "2", "3", "4", "5", "6", "7"},
         settings(32, 500000) + "TX: 01 02 03 04 05 06 \n07 \t RX: 01 02 03 04 05 06 \n07 \n"},
        {"hexadecimal, decimal and octal", {"-D", dev, "-l", "-X", "0x11", "17", "021", "0xAB"},
         settings(32, 500000) + "TX: 11 11 11 ab \t RX: 11 11 11 ab \n"},
        {"no loopback: the line idles high", {"-D", dev, "-X", "0x11", "0x22"},
         settings(0, 500000) + "TX: 11 22 \t RX: ff ff \n"},
        {"every mode bit", {"--device", dev, "-H", "-O", "-C", "-L", "-3", "-l", "-X", "0x5a"},
         settings(63, 500000) + "TX: 5a \t RX: 5a \n"},
        {"the speed as the driver adjusted it", {"-D", dev, "-s", "1234567", "-l", "-X", "0x01"},
         settings(32, 1219512) + "TX: 01 \t RX: 01 \n"},
    };
    for (const Case &c : cases) {
        Outcome r = wireprobe(c.args);
        EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.what;
    }
}

// 255 data bytes are accepted. A 256th makes the tool print its usage and exit 1 without
// transferring anything.
TEST(Wireprobe, DataLimit) {
    std::vector<std::string> args{"-D", dev, "-l", "-X"};
    for (int i = 0; i < 255; ++i) args.push_back(std::to_string(i));
    Outcome ok = wireprobe(args);
    EXPECT_EQ(ok.status, 0) << ok.err;
    // TX lines break every six bytes, so for the values 0..254 the last line starts at 252 and
    // holds fc fd fe, directly followed by the start of RX.
    EXPECT_NE(ok.out.find("\nfc fd fe \t RX: 00 01"), std::string::npos) << ok.out;

    args.push_back("255");
    Outcome over = wireprobe(args);
    EXPECT_EQ(over.status, 1);
    EXPECT_EQ(over.out.rfind(usage_head, 0), 0u) << over.out;
}

TEST(Wireprobe, UsageAndFailures) {
    // Each of these options, rejected by the tool, prints the usage including its example line and
    // gives status 1.
    for (const char *opt : {"-N", "--no-cs", "-R", "-q"}) {
        Outcome r = wireprobe({"-D", dev, opt});
        EXPECT_EQ(r.status, 1) << opt;
        EXPECT_EQ(r.out.rfind(usage_head, 0), 0u) << opt << ": " << r.out;
        EXPECT_NE(r.out.find("wireprobe -D /dev/spidev1.0 -s 5000000 -b 8 -X 0x11 0x22 0x33 0x44\n"),
                  std::string::npos);
    }
    // Without data the transfer is empty: the driver refuses it and the tool aborts.
    Outcome empty = wireprobe({"-D", dev});
    // A tool that ends by abort is expected as 128 + SIGABRT. The settings and usage still come
    // out on stdout before the failed send.
    EXPECT_EQ(empty.status, 128 + SIGABRT);
    EXPECT_EQ(empty.out.rfind(settings(0, 500000) + usage_head, 0), 0u) << empty.out;
    EXPECT_EQ(empty.err.rfind("can't send spi message: ", 0), 0u) << empty.err;

    // The fake device is still preloaded, but this path is not the one it was given, so the open
    // fails.
    Outcome missing = wireprobe({"-D", "/nonexistent/spidev9.9", "-X", "1"});
    EXPECT_EQ(missing.status, 128 + SIGABRT);
    EXPECT_EQ(missing.err.rfind("can't open device: ", 0), 0u) << missing.err;

    // A device that is not an SPI device refuses the first request.
    Outcome notspi = run({WIREPROBE_BIN, "-D", "/dev/null", "-X", "1"});
    EXPECT_EQ(notspi.status, 128 + SIGABRT);
    EXPECT_EQ(notspi.err.rfind("can't set spi mode: ", 0), 0u) << notspi.err;
}
