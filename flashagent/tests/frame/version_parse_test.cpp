// The pure parts of the frame: the ReadDataByIdentifier answer parser, the version text, and the
// interface monitor's walk over netlink datagrams.
#include <gtest/gtest.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <string>
#include <vector>

#include "flashecu_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(DidAnswer, RecordsBackToBack) {
    const struct {
        const char *what;
        Bytes req, resp;
        Bytes data;  // expected version data
        // This is the text expected in the captured debug output, or nullptr when no log line is
        // checked.
        const char *log = nullptr;
    } cases[] = {
        {"one DID", {0x22, 0xF1, 0x89}, {0x62, 0xF1, 0x89, '1', '.', '0'}, {'1', '.', '0'}},
        {"two DIDs", {0x22, 0xF1, 0x89, 0xF1, 0x8A}, {0x62, 0xF1, 0x89, 'a', 'b', 0xF1, 0x8A, 'c'}, {'a', 'b', 'c'}},
        {"first DID missing: the second is looked for at the same place",
         {0x22, 0xF1, 0x89, 0xF1, 0x8A},
         {0x62, 0xF1, 0x8A, 'x', 'y'},
         {'x', 'y'},
         "No Data Record for F189 DID"},
        {"empty record", {0x22, 0xF1, 0x89}, {0x62, 0xF1, 0x89}, {}, "version string is empty"},
        {"answer shorter than a DID", {0x22, 0xF1, 0x89}, {0x62, 0xF1}, {}, "No Data Record for F189 DID"},
        {"request without DIDs", {0x22}, {0x62, 0x01, 0x02}, {}},
    };
    // Level 3 sends the parser's messages to stdout, where each case captures them.
    dbg_level = 3;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t out[128];
        // len starts at 99, so each case shows that the parser sets it itself, including to 0 for
        // an empty result.
        size_t len = 99;
        testing::internal::CaptureStdout();
        // Every case returns 0, including a missing DID or an empty record; these only log a line
        // and give fewer bytes.
        EXPECT_EQ(parse_did_response(c.resp.data(), c.resp.size(), c.req.data(), c.req.size(), out, &len), 0);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(Bytes(out, out + len), c.data);
        if (c.log) {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
    }
    dbg_level = 0;
}

TEST(DidAnswer, LengthBounds) {
    const Bytes req{0x22, 0xF1, 0x89};
    Bytes resp{0x62, 0xF1, 0x89};
    resp.resize(255, 'v');  // the longest answer: 252 data bytes, 127 of them kept
    uint8_t out[128];
    size_t len = 0;
    ASSERT_EQ(parse_did_response(resp.data(), resp.size(), req.data(), req.size(), out, &len), 0);
    EXPECT_EQ(len, 127u);
    resp.push_back('v');  // 256 bytes: an 8-bit length would wrap
    // With one byte more, the parser refuses with -1 instead of working from a wrapped length.
    EXPECT_EQ(parse_did_response(resp.data(), resp.size(), req.data(), req.size(), out, &len), -1);
}

TEST(VersionText, TextOrHex) {
    const struct {
        Bytes data;
        uint8_t version_length;
        const char *text;
    } cases[] = {
        {{'1', '.', '0', '5'}, 4, "1.05"},
        {{'1', '.', '0', '5'}, 2, "1."},
        {{'1', '.'}, 10, "1."},
        {{0x01, 0x02}, 4, "0102"},
        {{0x01, 0x02, 0xAB}, 2, "0102"},
        {{0xC3, 0xA9}, 2, "\xC3\xA9"},  // UTF-8 stays text
        {{0xFF, 0x10}, 0, ""},
    };
    for (const auto &c : cases) {
        char version[128];
        // The buffer is filled with 'x' first, so EXPECT_STREQ would show it if render_version did
        // not write its own terminator.
        memset(version, 'x', sizeof version);
        render_version(version, c.data.data(), c.data.size(), c.version_length);
        // The cases show how the output is chosen. Printable and UTF-8 bytes come out as text.
        // Otherwise, each byte becomes two hex digits, for example {0x01, 0x02} as "0102".
        // version_length caps how many bytes are used, and 0 gives an empty string.
        EXPECT_STREQ(version, c.text);
    }
    Bytes binary(127, 0xFE);
    char version[128];
    render_version(version, binary.data(), binary.size(), 255);
    // The input is 127 bytes, which would need 254 hex characters. The output is cut at whole
    // bytes instead of overrunning the buffer.
    EXPECT_EQ(strlen(version), 126u);  // 63 bytes in hex fit the 127 characters
}

// Builds one link message with an optional name attribute.
Bytes link_message(uint16_t type, const char *name, unsigned flags, size_t name_room = 0) {
    // NLMSG_LENGTH covers the netlink header plus the ifinfomsg. The name attribute, when present,
    // is appended after it, padded to RTA_ALIGN.
    Bytes m(NLMSG_LENGTH(sizeof(ifinfomsg)));
    if (name) {
        // When name_room is set, it replaces strlen + 1 as the payload size. A 40-character name
        // in 40 bytes of room is therefore stored without its terminator.
        size_t n = name_room ? name_room : strlen(name) + 1;
        Bytes attr(RTA_ALIGN(RTA_LENGTH(n)));
        rtattr rta{static_cast<uint16_t>(RTA_LENGTH(n)), IFLA_IFNAME};
        memcpy(attr.data(), &rta, sizeof rta);
        // At most n bytes are copied, so the terminator is dropped whenever name_room is not
        // larger than the name's length.
        memcpy(attr.data() + RTA_LENGTH(0), name, std::min(n, strlen(name) + 1));
        m.insert(m.end(), attr.begin(), attr.end());
    }
    nlmsghdr nh{};
    // The header is written last, once m.size() includes the attribute. nlmsg_len then covers the
    // whole message.
    nh.nlmsg_len = static_cast<uint32_t>(m.size());
    nh.nlmsg_type = type;
    memcpy(m.data(), &nh, sizeof nh);
    ifinfomsg ifi{};
    ifi.ifi_flags = flags;
    memcpy(m.data() + NLMSG_HDRLEN, &ifi, sizeof ifi);
    return m;
}

struct Seen {
    std::vector<std::string> events;
};

// Each event is recorded as the name, then " new" or " del", then " up" when IFF_UP is set, so one
// string comparison checks all three.
void record(void *arg, const char *name, int type, unsigned flags) {
    static_cast<Seen *>(arg)->events.push_back(std::string(name) + (type == RTM_NEWLINK ? " new" : " del") +
                                                ((flags & IFF_UP) ? " up" : ""));
}

TEST(LinkMessages, WalkAndBounds) {
    Bytes two = link_message(RTM_NEWLINK, "can0", IFF_UP);
    Bytes del = link_message(RTM_DELLINK, "can1", 0);
    Bytes other = link_message(RTM_NEWADDR, "can9", 0);
    Bytes unnamed = link_message(RTM_NEWLINK, nullptr, 0);
    two.insert(two.end(), other.begin(), other.end());
    two.insert(two.end(), unnamed.begin(), unnamed.end());
    two.insert(two.end(), del.begin(), del.end());
    Seen seen;
    // Four messages are walked and the walk returns 3. Only two events are recorded: the
    // RTM_NEWADDR message and the link without a name attribute produce none.
    EXPECT_EQ(walk_link_messages(two.data(), two.size(), record, &seen), 3);
    EXPECT_EQ(seen.events, (std::vector<std::string>{"can0 new up", "can1 del"}));

    // A name attribute without its terminator is cut to the name field.
    std::string longname(40, 'x');
    Bytes unterminated = link_message(RTM_NEWLINK, longname.c_str(), 0, 40);
    seen.events.clear();
    EXPECT_EQ(walk_link_messages(unterminated.data(), unterminated.size(), record, &seen), 1);
    ASSERT_EQ(seen.events.size(), 1u);
    // The name is cut to IFNAMSIZ - 1 characters, which is 15 on Linux, leaving room for the
    // terminator.
    EXPECT_EQ(seen.events[0], std::string(IFNAMSIZ - 1, 'x') + " new");

    // Oversized and undersized lengths: the rest is dropped; a truncated tail is not read.
    for (uint32_t bad : {uint32_t{8}, uint32_t(two.size() + 1), uint32_t{0xFFFFFFFF}}) {
        Bytes m = link_message(RTM_NEWLINK, "can0", IFF_UP);
        memcpy(m.data(), &bad, 4);
        seen.events.clear();
        testing::internal::CaptureStdout();
        EXPECT_EQ(walk_link_messages(m.data(), m.size(), record, &seen), -1);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Invalid message length: " + std::to_string(static_cast<int>(bad))), std::string::npos) << out;
        EXPECT_TRUE(seen.events.empty());
    }
    Bytes truncated = link_message(RTM_NEWLINK, "can0", IFF_UP);
    seen.events.clear();
    testing::internal::CaptureStdout();
    // Dropping the last 4 bytes leaves nlmsg_len larger than the data given, so the walk fails
    // with -1 and reports nothing.
    EXPECT_EQ(walk_link_messages(truncated.data(), truncated.size() - 4, record, &seen), -1);
    testing::internal::GetCapturedStdout();
    // 10 bytes are fewer than one header, so the walk stops at once and returns 0 without an error
    // or an event.
    EXPECT_EQ(walk_link_messages(truncated.data(), 10, record, &seen), 0);  // shorter than a header
    EXPECT_TRUE(seen.events.empty());
}

}  // namespace
