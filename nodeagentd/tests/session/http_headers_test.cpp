/*
 * Tests the HTTP header table: case-folded names, per-name value lists, insertion order, the
 * return code of each misuse, and the handles it hands out. walk drives the iteration API the way
 * a caller would, stepping headers with next and values with next_value. Table frees its table at
 * the end of the scope. The last case shows that handles still read their header after it is
 * removed or after the table is freed.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "session/http_headers.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every (name, value) of the table in iteration order.
Pairs walk(http_headers *t) {
    Pairs out;
    nodeagent_http_header *h = nullptr;
    // iter makes a handle that sits before the first header. Only the first next positions it, so
    // names are read inside the loop.
    EXPECT_EQ(nodeagent_http_header_iter(t, &h), 0);
    // The argument 1 lets next release the handle when the walk ends (the bad-arguments test shows
    // -7 then), so no release call follows the loop.
    while (nodeagent_http_header_next(h, 1) == 0) {
        const char *name = nullptr, *value = nullptr;
        EXPECT_EQ(nodeagent_http_header_name(h, &name), 0);
        // The positioned header's first value is read before next_value is asked for another,
        // hence the do-while.
        do {
            EXPECT_EQ(nodeagent_http_header_value(h, &value), 0);
            out.emplace_back(name, value);
        } while (nodeagent_http_header_next_value(h) == 0);
    }
    return out;
}

struct Table {
    // The table is allocated in the member initializer, so each test starts empty and the
    // destructor always frees it.
    http_headers *t = alloc_http_headers();
    ~Table() { free_http_headers(t); }
};

} // namespace

TEST(HttpHeaders, NamesAreCaseInsensitiveAndValuesKeepTheirOrder) {
    Table tb;
    ASSERT_EQ(nodeagent_http_header_add(tb.t, "Content-Type", "a/b"), 0);
    ASSERT_EQ(nodeagent_http_header_add(tb.t, "X-Multi", "1"), 0);
    ASSERT_EQ(nodeagent_http_header_add(tb.t, "x-multi", "2"), 0);
    ASSERT_EQ(nodeagent_http_header_add(tb.t, "date", "today"), 0);
    // The count is three, not four: the two X-Multi adds differ only in case and count as one
    // header with two values.
    EXPECT_EQ(nodeagent_http_header_count(tb.t), 3);
    EXPECT_EQ(walk(tb.t), (Pairs{{"content-type", "a/b"}, {"x-multi", "1"}, {"x-multi", "2"}, {"date", "today"}}));
    EXPECT_EQ(walk(tb.t), walk(tb.t)) << "iterating leaves the table unchanged";
    for (const char *name : {"content-type", "CONTENT-TYPE", "Content-Type"}) {
        nodeagent_http_header *h = nullptr;
        ASSERT_EQ(nodeagent_http_header_get(tb.t, name, &h), 0) << name;
        const char *n = nullptr, *v = nullptr;
        EXPECT_EQ(nodeagent_http_header_name(h, &n), 0);
        EXPECT_STREQ(n, "content-type");
        EXPECT_EQ(nodeagent_http_header_value(h, &v), 0);
        EXPECT_STREQ(v, "a/b");
        // A handle from get holds one header. next gives -4 on it, next_value gives -7 after its
        // only value, and value then gives -1.
        EXPECT_EQ(nodeagent_http_header_next(h, 0), -4) << "a single header's handle does not step";
        EXPECT_EQ(nodeagent_http_header_next_value(h), -7);
        EXPECT_EQ(nodeagent_http_header_value(h, &v), -1);
        nodeagent_http_header_release(h);
    }
    // Set replaces every value and moves the name to the end.
    ASSERT_EQ(nodeagent_http_header_set(tb.t, "X-MULTI", "3"), 0);
    EXPECT_EQ(walk(tb.t), (Pairs{{"content-type", "a/b"}, {"date", "today"}, {"x-multi", "3"}}));
    // remove of an absent name gives -1, while set of an absent name adds it at the end, taking
    // the count from 3 to 4.
    EXPECT_EQ(nodeagent_http_header_remove(tb.t, "missing"), -1);
    ASSERT_EQ(nodeagent_http_header_set(tb.t, "missing", "now"), 0);
    EXPECT_EQ(nodeagent_http_header_count(tb.t), 4);
    EXPECT_EQ(nodeagent_http_header_remove(tb.t, "DATE"), 0);
    EXPECT_EQ(walk(tb.t), (Pairs{{"content-type", "a/b"}, {"x-multi", "3"}, {"missing", "now"}}));
}

TEST(HttpHeaders, BadArgumentsAndEmptyTables) {
    Table tb;
    nodeagent_http_header *h = nullptr;
    const char *text = nullptr;
    // A null name gives -4 and a null value -2. The later count of 0 shows neither leaves a
    // partial entry.
    EXPECT_EQ(nodeagent_http_header_add(tb.t, nullptr, "v"), -4);
    EXPECT_EQ(nodeagent_http_header_add(tb.t, "n", nullptr), -2);
    EXPECT_EQ(nodeagent_http_header_remove(tb.t, nullptr), -4);
    EXPECT_EQ(nodeagent_http_header_get(tb.t, nullptr, &h), -4);
    EXPECT_EQ(nodeagent_http_header_get(tb.t, "n", &h), -1);
    EXPECT_EQ(nodeagent_http_header_remove(tb.t, "n"), -1);
    EXPECT_EQ(nodeagent_http_header_count(tb.t), 0) << "a failed add leaves nothing behind";
    ASSERT_EQ(nodeagent_http_header_iter(tb.t, &h), 0);
    // Before the first next the handle points at no header, so name, value and next_value all give
    // -4. next on an empty table gives -7 at once and keeps giving it.
    EXPECT_EQ(nodeagent_http_header_name(h, &text), -4) << "not positioned yet";
    EXPECT_EQ(nodeagent_http_header_value(h, &text), -4);
    EXPECT_EQ(nodeagent_http_header_next_value(h), -4);
    EXPECT_EQ(nodeagent_http_header_next(h, 0), -7);
    EXPECT_EQ(nodeagent_http_header_next(h, 0), -7) << "done stays done";
    EXPECT_EQ(nodeagent_http_header_next(h, 1), -7) << "and is released";
    // Both release functions accept null.
    nodeagent_http_header_release(nullptr);
    free_http_headers(nullptr);
}

TEST(HttpHeaders, HandlesOutliveTableChanges) {
    http_headers *t = alloc_http_headers();
    ASSERT_EQ(nodeagent_http_header_add(t, "etag", "\"a\""), 0);
    ASSERT_EQ(nodeagent_http_header_add(t, "etag", "\"b\""), 0);
    ASSERT_EQ(nodeagent_http_header_add(t, "next", "x"), 0);
    nodeagent_http_header *single = nullptr, *it = nullptr;
    ASSERT_EQ(nodeagent_http_header_get(t, "etag", &single), 0);
    ASSERT_EQ(nodeagent_http_header_iter(t, &it), 0);
    // The iterator now sits on etag, the first header added, with its first value.
    ASSERT_EQ(nodeagent_http_header_next(it, 0), 0);
    // The iterated header leaves the table: the handle keeps reading it, then the walk ends.
    ASSERT_EQ(nodeagent_http_header_remove(t, "etag"), 0);
    const char *v = nullptr;
    EXPECT_EQ(nodeagent_http_header_value(it, &v), 0);
    EXPECT_STREQ(v, "\"a\"");
    EXPECT_EQ(nodeagent_http_header_next(it, 1), -7);
    free_http_headers(t);
    // The single handle still reads both values after the table is gone.
    EXPECT_EQ(nodeagent_http_header_value(single, &v), 0);
    EXPECT_STREQ(v, "\"a\"");
    // The handle keeps the header's value list, so next_value still reaches the second etag after
    // the table is freed.
    EXPECT_EQ(nodeagent_http_header_next_value(single), 0);
    EXPECT_EQ(nodeagent_http_header_value(single, &v), 0);
    EXPECT_STREQ(v, "\"b\"");
    nodeagent_http_header_release(single); // frees the detached header (ASan checks the rest)
}
