/*
 * Exercises the shared utility helpers, one area per test: base64 round trips, random text,
 * positioned writes and non-blocking descriptors, exit on descriptor exhaustion, timespec text,
 * the json-c array helpers, logging of the OpenSSL error queue, and xml2json. Failures of
 * write_full_at and set_non_block are seen through their return of 1 and the captured log.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "core/buf.h"
#include "core/util.h"
#include "core/xml2json.h"
#include "support.h"

namespace {

TEST(Base64, EncodeVectors) {
    struct {
        std::string in, out;
    } cases[] = {{"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {"\xff\xef", "/+8="},
                 {"Hello, world!", "SGVsbG8sIHdvcmxkIQ=="}};
    // Each case is checked in both encoded forms: the buffer, whose byte just past len must be
    // NUL, and the plain string, which is then decoded back to the input.
    for (auto &c : cases) {
        nodeagent_buf_t *b = base64_encode(c.in.data(), static_cast<int32_t>(c.in.size()));
        EXPECT_EQ(std::string(b->data, b->len), c.out);
        EXPECT_EQ(b->data[b->len], '\0');
        nodeagent_free_buf(b);
        char *s = base64_encode_s(c.in.data(), static_cast<int32_t>(c.in.size()));
        EXPECT_EQ(s, c.out);
        nodeagent_buf_t *back = base64_decode(s);
        // The guard lets a decode of the empty string with null data compare as empty.
        EXPECT_EQ(std::string(back->data ? back->data : "", back->len), c.in);
        nodeagent_free_buf(back);
        free(s);
    }
}

TEST(RandomText, LengthAndAlphabet) {
    std::set<std::string> seen;
    // Twenty 24-character strings must all differ, and the path-safe form must hold none of '/',
    // '+' or '='.
    for (int i = 0; i < 20; ++i) {
        char *s = random_string(24);
        EXPECT_EQ(strlen(s), 24u);
        seen.insert(s);
        free(s);
        char *p = random_string_path_safe(41);
        EXPECT_EQ(strlen(p), 41u);
        EXPECT_EQ(strpbrk(p, "/+="), nullptr);
        free(p);
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST(WriteFullAt, AdvancesOffset) {
    testsupport::temp_dir dir;
    int fd = open(dir.file("w").c_str(), O_CREAT | O_RDWR, 0600);
    // Writing "abc" at offset 3 of an empty file leaves bytes 0 to 2 as zeros and moves off to 6;
    // a zero-length write leaves off at 6.
    off_t off = 3;
    EXPECT_EQ(write_full_at(fd, "abc", 3, &off), 0);
    EXPECT_EQ(off, 6);
    EXPECT_EQ(write_full_at(fd, "", 0, &off), 0);
    EXPECT_EQ(testsupport::read_file(dir.file("w")), std::string("\0\0\0abc", 6));
    close(fd);
    testsupport::log_capture cap;
    // 4000 is taken to be a closed descriptor: write_full_at returns 1 with errno EBADF and logs a
    // "Writing to" line, and set_non_block also returns 1.
    const int bad_fd = 4000;
    errno = 0;
    EXPECT_EQ(write_full_at(bad_fd, "x", 1, nullptr), 1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(set_non_block(bad_fd), 1);
    EXPECT_NE(cap.text().find("Writing to"), std::string::npos);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // On a good descriptor set_non_block returns 0, and O_NONBLOCK is then set in its flags.
    EXPECT_EQ(set_non_block(p[0]), 0);
    EXPECT_TRUE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
    close(p[0]);
    close(p[1]);
}

TEST(UtilDeathTest, DescriptorExhaustionInOpenat) {
    // Runs in the death test's child. With the soft limit lowered to 12, opening /dev/null in a
    // loop runs out of descriptors, and f_openat must end the process with status 12 and a message
    // naming the 12/20 limits. The atexit hook puts the limit back.
    auto exhaust = [] {
        struct rlimit lim = {12, 20};
        setrlimit(RLIMIT_NOFILE, &lim);
        atexit(testsupport::restore_descriptor_limit);
        for (;;)
            f_openat(AT_FDCWD, "/dev/null", O_RDONLY);
    };
    EXPECT_EXIT(exhaust(), testing::ExitedWithCode(12), "current soft/hard limits are 12/20\n$");
}

TEST(Misc, TimespecTextAndJsonArrays) {
    // 5 nanoseconds print as "12.5", not padded to nine digits.
    struct timespec ts = {12, 5};
    char *s = timespec_str(&ts);
    EXPECT_STREQ(s, "12.5");
    free(s);

    json_object *arr = json_tokener_parse(R"(["a",1,"b","a"])");
    EXPECT_EQ(json_array_has_str(arr, "b"), 1);
    EXPECT_EQ(json_array_has_str(arr, nullptr), 0);
    // Both "a" elements go, leaving [1,"b"]. Inserting at 1, then at 3 (the length at that point),
    // gives [1,"mid","b","end"].
    EXPECT_EQ(json_array_remove_str(arr, "a"), 2);
    EXPECT_EQ(json_array_remove_str(arr, "zz"), 0);
    EXPECT_EQ(json_array_insert(arr, 1, json_object_new_string("mid")), 0);
    EXPECT_EQ(json_array_insert(arr, 3, json_object_new_string("end")), 0);
    json_object *extra = json_object_new_int(9);
    // Index 9 is past the end: -1 is returned and extra stays the caller's to release.
    EXPECT_EQ(json_array_insert(arr, 9, extra), -1);
    json_object_put(extra);
    EXPECT_STREQ(json_object_to_json_string_ext(arr, JSON_C_TO_STRING_PLAIN), R"([1,"mid","b","end"])");
    json_object *obj = json_object_new_object();
    // A non-array gives -1.
    EXPECT_EQ(json_array_remove_str(obj, "a"), -1);
    json_object_put(obj);
    json_object_put(arr);
    // An element holding a NUL equals no text, not even the one it would be read as, cut short.
    json_object *cut = json_tokener_parse(R"(["c\u0000x"])");
    EXPECT_EQ(json_array_has_str(cut, "c"), 0);
    EXPECT_EQ(json_array_remove_str(cut, "c"), 0);
    json_object_put(cut);
    EXPECT_EQ(get_back_trace(), nullptr);
}

TEST(Misc, OpensslErrorsGoToTheLog) {
    testsupport::log_capture cap;
    // Two errors are queued; dump_openssl_errors logs each behind "ERR! " and leaves the queue
    // empty.
    ERR_raise_data(ERR_LIB_SYS, 2, "first");
    ERR_raise_data(ERR_LIB_SYS, 13, "second");
    dump_openssl_errors(nullptr);
    std::string text = cap.text();
    EXPECT_NE(text.find("ERR! "), std::string::npos);
    EXPECT_NE(text.find("first"), std::string::npos);
    EXPECT_NE(text.find("second"), std::string::npos);
    EXPECT_EQ(ERR_peek_error(), 0u);  // the queue is empty afterwards
}

// Judged by the cases, an element becomes [name, attributes object if any, children...], and
// comments and processing instructions are dropped. The root gives [] with no children, its single
// child's value alone, or an array of several.
TEST(Xml2Json, ConvertsChildrenInOrder) {
    struct {
        const char *xml, *json;
    } cases[] = {
        {"<r><a x='1'>t</a></r>", R"(["a",{"x":"1"},"t"])"},
        {"<r><a/><!-- c --><b>x<c/>y</b></r>", R"([["a"],["b","x",["c"],"y"]])"},
        {"<r/>", "[]"},
        {"<r>only</r>", R"("only")"},
        {"<r><a p='1' q='2'><?pi x?></a></r>", R"(["a",{"p":"1","q":"2"}])"},
    };
    for (auto &c : cases) {
        xmlDocPtr doc = xmlReadMemory(c.xml, static_cast<int>(strlen(c.xml)), nullptr, nullptr, XML_PARSE_NONET);
        ASSERT_NE(doc, nullptr);
        json_object *j = xml2json(xmlDocGetRootElement(doc));
        EXPECT_STREQ(json_object_to_json_string_ext(j, JSON_C_TO_STRING_PLAIN), c.json) << c.xml;
        json_object_put(j);
        xmlFreeDoc(doc);
    }
}

}  // namespace
