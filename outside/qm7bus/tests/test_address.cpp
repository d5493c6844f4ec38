// Address chains, their JSON form, the address check and sender data.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "qm7bus.h"

namespace {

// Owns one chain for a test's scope and frees it on exit, also when p is still null, as after the
// refused inputs below.
struct ChainPtr {
    bus_address *p = nullptr;
    ~ChainPtr() { qm7bus_free_address(p, 1); }
};

// EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions returning void;
// a null text becomes an empty string so a failed conversion shows up as a mismatch.
std::string to_json(const bus_address *c) {
    char *text = nullptr;
    EXPECT_EQ(qm7bus_address_to_json(c, &text), 0);
    std::string s = text ? text : "";
    std::free(text);
    return s;
}

TEST(Address, ChainAddressCopiesNamesAndReadsSpecials) {
    ChainPtr c;
    char name[] = "/ECU/A";
    // A special element with no name reads as special 0 in the JSON below.
    ASSERT_EQ(qm7bus_chain_address(&c.p, QM7BUS_ADDR_SPECIAL, nullptr, 0), 0);
    ASSERT_EQ(qm7bus_chain_address(&c.p, QM7BUS_ADDR_UA, name, 0), 0); // copy flag 0: copied all the same
    ASSERT_EQ(qm7bus_chain_address(&c.p, QM7BUS_ADDR_GROUP, "x", 1), 0);
    // The macro form and the plain text "1" both give special 1, as the last two JSON elements
    // show.
    ASSERT_EQ(qm7bus_chain_address(&c.p, QM7BUS_ADDR_SPECIAL, QM7BUS_SPECIAL_NAME(1), 1), 0);
    ASSERT_EQ(qm7bus_chain_address(&c.p, QM7BUS_ADDR_SPECIAL, "1", 1), 0);
    // Overwrites all six characters of "/ECU/A"; the JSON still shows the old name, so the chain
    // holds its own copy even with copy flag 0.
    std::memset(name, 'Z', 6);
    EXPECT_EQ(to_json(c.p), R"([{"special":0},{"ua":"/ECU/A"},{"group":"x"},{"special":1},{"special":1}])");
}

TEST(Address, ChainAddressRefusesBadInput) {
    ChainPtr c;
    struct Case {
        int kind;
        const char *name;
    } cases[] = {{0, "x"}, {4, "x"}, {2, nullptr}, {3, ""}, {1, "one"}, {1, "-1"}, {1, "256"}};
    for (const auto &k : cases)
        EXPECT_NE(qm7bus_chain_address(&c.p, k.kind, k.name, 1), 0) << k.kind << " " << (k.name ? k.name : "NULL");
    // Each refused call must leave the chain as it was, so it is still empty here.
    EXPECT_EQ(c.p, nullptr); // nothing was appended
    EXPECT_NE(qm7bus_chain_address(nullptr, 3, "x", 1), 0);
}

TEST(Address, JsonRoundTrips) {
    const char *texts[] = {
        "[]",
        R"([{"special":0}])",
        R"([{"special":0},{"ua":"/ECU/A"},{"group":"x"}])",
        R"([{"ua":"/QNODE/UDS"},{"group":"a \"quoted\" ü name"},{"special":1}])",
    };
    for (const char *t : texts) {
        ChainPtr c;
        // "[]" may parse to a null chain, which is why the node checks below are guarded.
        ASSERT_EQ(qm7bus_json_to_address(t, &c.p), 0) << t;
        EXPECT_EQ(to_json(c.p), t);
        ChainPtr copy;
        ASSERT_EQ(qm7bus_copy_address(c.p, 1, &copy.p), 0);
        EXPECT_EQ(to_json(copy.p), t);
        if (c.p) {
            // A deep copy: both the node and its name string must be fresh allocations.
            EXPECT_NE(copy.p, c.p);
            if (c.p->name) {
                EXPECT_NE(copy.p->name, c.p->name);
            }
        }
    }
}

TEST(Address, JsonRefusesWhatIsNotAChain) {
    // Not an array, wrong value types, specials outside 0..255, an empty ua, unknown or doubled
    // keys, an embedded NUL, truncated text and null.
    const char *texts[] = {
        "", "{}", "[1]", R"([{"special":"0"}])", R"([{"special":256}])", R"([{"special":-1}])",
        R"([{"ua":""}])", R"([{"group":1}])", R"([{"other":"x"}])", R"([{"ua":"a","group":"b"}])",
        R"([{"ua":"a\u0000b"}])", "[", "null",
    };
    for (const char *t : texts) {
        bus_address *c = reinterpret_cast<bus_address *>(0x1);
        EXPECT_NE(qm7bus_json_to_address(t, &c), 0) << t;
    }
}

TEST(Address, RequireAddress) {
    struct Case {
        const char *required, *sender;
        bool admitted;
    } cases[] = {
        {R"([{"group":"auth-permission"}])", R"([{"ua":"/A"},{"group":"auth-permission"}])", true},
        {R"([{"group":"auth-permission"}])", R"([{"group":"nodeagent-ui"}])", false},
        {R"([{"group":"auth-permission"}])", "[]", false},
        {R"([{"special":0}])", R"([{"special":0}])", true},
        {R"([{"special":0}])", R"([{"special":1}])", false},
        {R"([{"special":0}])", R"([{"ua":"0"}])", false},
        {R"([{"ua":"/A"},{"group":"g"}])", R"([{"ua":"/A"},{"group":"g"}])", true},
        {R"([{"ua":"/A"},{"group":"g"}])", R"([{"ua":"/A"}])", false}, // every element must match
        {R"([{"group":"g"}])", R"([{"ua":"g"}])", false},              // kinds differ
        {"[]", R"([{"group":"g"}])", false},                           // an empty requirement admits nobody
    };
    for (const auto &k : cases) {
        ChainPtr r, s;
        ASSERT_EQ(qm7bus_json_to_address(k.required, &r.p), 0);
        ASSERT_EQ(qm7bus_json_to_address(k.sender, &s.p), 0);
        // 0 means admitted; in the first case the sender's extra ua element does not matter, since
        // only each required element must be present with the same kind and name.
        EXPECT_EQ(qm7bus_require_address(r.p, s.p) == 0, k.admitted) << k.required << " / " << k.sender;
    }
}

TEST(Address, SenderDataCopies) {
    unsigned char der[] = {0x0c, 0x02, 'a', 0x00};
    char oid[] = "1.3.6.1.4.1.61827.5.1";
    // The second item has no value and length 0, which the copy must keep as length 0.
    bus_sender_data items[] = {{oid, der, sizeof der}, {oid, nullptr, 0}};
    bus_sender_data *copy = nullptr;
    ASSERT_EQ(qm7bus_copy_sender_data(items, 2, &copy), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy[0].oid, oid);
    // The OID is duplicated, not shared with the caller's buffer.
    EXPECT_NE(copy[0].oid, oid);
    ASSERT_EQ(copy[0].length, sizeof der);
    EXPECT_EQ(std::memcmp(copy[0].value, der, sizeof der), 0);
    EXPECT_EQ(copy[1].length, 0u);
    qm7bus_free_sender_data(copy, 2);
    // Freeing a null array with a nonzero count is allowed.
    qm7bus_free_sender_data(nullptr, 3);
    // Copying zero items succeeds and yields a null array.
    EXPECT_EQ(qm7bus_copy_sender_data(nullptr, 0, &copy), 0);
    EXPECT_EQ(copy, nullptr);
}

TEST(Address, ErrorTextsAndVersion) {
    // Codes 0 down to -12 each have their own text; anything else, such as -99, falls back to
    // "unknown error".
    for (int code = 0; code >= -12; --code)
        EXPECT_STRNE(qm7bus_strerr(code), "unknown error") << code;
    EXPECT_STREQ(qm7bus_strerr(-99), "unknown error");
    EXPECT_NE(std::strstr(qm7bus_version(), "qm7bus"), nullptr);
}

} // namespace
