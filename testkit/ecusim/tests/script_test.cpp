// The simulator's script parser: what a good script sets, and a clear message for each bad one.
#include "script.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Numbers are hex with or without 0x: "memory 0x8000 1000" gives size 0x1000, and "fc 4 F3" gives
// STmin 0xF3. A "#" starts a comment, even after a directive.
TEST(Script, ReadsEveryDirective) {
    std::string error;
    auto s = ecusim::parse_script("# an ECU\n"
                                  "iface can1\n"
                                  "ids 18DA10F1 18DAF110   # extended\n"
                                  "functional 7DF\n"
                                  "fd on 32\n"
                                  "fc 4 F3\n"
                                  "fcstatus wait 3 20\n"
                                  "pad AA\n"
                                  "timing 25 2000\n"
                                  "did F190 ascii \"VIN 0001\"\n"
                                  "did F195 hex 0102\n"
                                  "did F1A0 pattern 4 10\n"
                                  "dtc 123456 2F\n"
                                  "security 3 \"FW-SIG\"\n"
                                  "seed 11223344\n"
                                  "memory 0x8000 1000\n"
                                  "poke 8010 hex 0102\n"
                                  "did F189 memory 8010 2\n"
                                  "maxblock 0x402\n"
                                  "routine FF01 crc\n"
                                  "nrc 2EF190 22 1\n"
                                  "pending 34 2 5\n"
                                  "silent 3E80\n"
                                  "delay 22F195 30\n"
                                  "j1939 18FEDA00 100 0102\n"
                                  "log req.log\n"
                                  "dump mem.bin\n",
                                  "good", error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ(s->iface, "can1");
    EXPECT_EQ(s->req_id, 0x18DA10F1u);
    EXPECT_EQ(s->functional_id, 0x7DFu);
    EXPECT_TRUE(s->fd);
    EXPECT_EQ(s->tx_dl, 32);
    EXPECT_EQ(s->bs, 4);
    EXPECT_EQ(s->stmin, 0xF3);
    EXPECT_EQ(s->fc_waits, 3);
    EXPECT_EQ(s->fc_wait_gap_ms, 20);
    // fcstatus wait was chosen, so the overflow flag stays off.
    EXPECT_FALSE(s->fc_overflow);
    // The timing line's 2000 ms is stored in 10 ms units: 2000 / 10 = 200.
    EXPECT_EQ(s->p2star_units, 200);
    EXPECT_EQ(std::string(s->dids[0xF190].begin(), s->dids[0xF190].end()), "VIN 0001");
    // pattern 4 10 gives 4 bytes counting up from 0x10.
    EXPECT_EQ(s->dids[0xF1A0], (ecusim::Bytes{0x10, 0x11, 0x12, 0x13}));
    EXPECT_EQ(s->security_level, 3);
    EXPECT_EQ(s->security_text, "FW-SIG");
    EXPECT_EQ(s->mem_base, 0x8000u);
    EXPECT_EQ(s->mem_size, 0x1000u);
    ASSERT_EQ(s->pokes.size(), 1u);
    EXPECT_EQ(s->pokes[0].first, 0x8010u);
    EXPECT_EQ(s->memory_dids[0xF189], (std::pair<uint32_t, uint32_t>{0x8010, 2}));
    EXPECT_EQ(s->max_block, 0x402u);
    // Rules keep script order: nrc, pending, silent, delay. Index 1 is pending, whose third number
    // is the gap.
    ASSERT_EQ(s->rules.size(), 4u);
    EXPECT_EQ(s->rules[1].gap_ms, 5);
    ASSERT_EQ(s->j1939.size(), 1u);
    EXPECT_EQ(s->log_path, "req.log");
}

// Messages read "name:line: reason", with name taken from parse_script's second argument. The
// missing ids line is only found at the end, so it has no line number. Worked limits: 20000000
// passes the largest 29-bit identifier 1FFFFFFF; FFFFF000 + 2000 passes 2^32; 10FE + 4 = 1102
// passes the map's end 1100; FFF lies below its base 1000; 4294967296 is 2^32; and a 5-byte seed
// does not fit 32 bits.
TEST(Script, BadScriptsAreRefusedWithTheLineAndTheReason) {
    struct {
        const char *text, *message;
    } cases[] = {
        {"iface can0\n", "bad: no 'ids REQUEST_ID RESPONSE_ID' line"},
        {"ids 7E0\n", "bad:1: usage: ids REQUEST_ID RESPONSE_ID"},
        {"ids 7E0 7E0\n", "bad:1: request and response identifiers must differ"},
        {"ids 7E0 20000000\n", "bad:1: identifier out of range: '20000000'"},
        {"ids 7E0 7E8\nfrobnicate 1\n", "bad:2: unknown directive 'frobnicate'"},
        {"ids 7E0 7E8\ndid F190 ascii \"open\n", "bad:2: unterminated quoted text"},
        {"ids 7E0 7E8\ndid F190 hex 123\n", "bad:2: bad did data '123' (an even number of hex digits)"},
        {"ids 7E0 7E8\ndid F190 fill 5000\n", "bad:2: did size out of range: '5000'"},
        {"ids 7E0 7E8\nfd on 10\n", "bad:2: tx_dl must be 8, 12, 16, 20, 24, 32, 48 or 64"},
        {"ids 7E0 7E8\ntiming 50 5005\n", "bad:2: P2* is sent in 10 ms units: a multiple of 10 is needed"},
        {"ids 7E0 7E8\nmaxblock 4294967296\n", "bad:2: maxNumberOfBlockLength out of range: '4294967296'"},
        {"ids 7E0 7E8\nfcstatus pause\n", "bad:2: fcstatus takes continue, overflow or wait, not 'pause'"},
        {"ids 7E0 7E8\nfcstatus wait 256\n", "bad:2: WAIT count out of range: '256'"},
        {"ids 7E0 7E8\nfcstatus overflow 2\n", "bad:2: usage: fcstatus continue|overflow"},
        {"ids 7E0 7E8\nroutine FF01 maybe\n", "bad:2: routine kind must be ok, fail or crc, not 'maybe'"},
        {"ids 7E0 7E8\nj1939 18FEDA00 100 010203040506070809\n", "bad:2: j1939 frame data holds at most 8 bytes"},
        {"ids 7E0 7E8\niface can0_is_far_too_long\n", "bad:2: interface name longer than 15 characters"},
        {"ids 7E0 7E8\nmemory FFFFF000 2000\n", "bad:2: memory region passes the end of the address space"},
        {"ids 7E0 7E8\nsecurity 0 \"x\"\n", "bad:2: security level starts at 1"},
        {"ids 7E0 7E8\nseed 1122334455\n", "bad:2: seed out of range: '1122334455'"},
        {"ids 7E0 7E8\ndid F189 memory 0 4\n", "bad:2: did memory needs a 'memory' line before it"},
        {"ids 7E0 7E8\nmemory 1000 100\ndid F189 memory 10FE 4\n", "bad:3: did memory lies outside the memory map"},
        {"ids 7E0 7E8\nmemory 1000 100\npoke FFF ascii \"x\"\n", "bad:3: poke lies outside the memory map"},
        {"ids 7E0 7E8\nmemory 1000 100\npoke 1000 ascii x\n", "bad:3: poke text must be quoted"},
        {"ids 7E0 7E8\nmemory 1000 100\npoke 1000 bits 1\n",
         "bad:3: poke kind must be ascii, hex, fill or pattern, not 'bits'"},
        {"ids 7E0 7E8\nmemory 1000 100\npoke 1000 hex 01\nmemory 0 10\n",
         "bad:4: the memory map must come before 'poke' and 'did ID memory' lines"},
    };
    // Each case gets a fresh error string. Parsing must fail and produce exactly the expected
    // message.
    for (auto &c : cases) {
        std::string error;
        EXPECT_FALSE(ecusim::parse_script(c.text, "bad", error)) << c.text;
        EXPECT_EQ(error, c.message) << c.text;
    }
}

// Runs the built program with --check on a script in a temporary directory. It expects exit status
// 2 and the parser's message, now prefixed with "ecusim: " and the full path as the script's name.
TEST(Script, TheProgramRefusesABadScriptWithItsMessage) {
    char dir[] = "/tmp/ecusim-script-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/bad.script";
    FILE *f = fopen(path.c_str(), "w");
    fputs("ids 7E0 7E8\nnrc 22 XX\n", f);
    fclose(f);
    // "2>&1" merges stderr, where the reason is written, into the pipe being read.
    std::string cmd = std::string(ECUSIM_PATH) + " --check --script " + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    char out[512] = "";
    // At most 511 bytes are read, leaving room for the terminator.
    size_t n = fread(out, 1, sizeof out - 1, p);
    out[n] = '\0';
    int status = pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(std::string(out), "ecusim: " + path + ":2: bad NRC 'XX'\n");
    // The file is removed first, because rmdir removes only an empty directory.
    remove(path.c_str());
    rmdir(dir);
}

}  // namespace
