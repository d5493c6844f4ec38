// Info files, file helpers, random numbers and the redaction of debug prints.
#include <sys/stat.h>

#include <fstream>

#include "support.h"

namespace {

using namespace pbtest;

// Reads the whole file back as one string, so the test can compare the stored bytes exactly,
// newlines included.
std::string slurp(const fs::path &p) { return qm7test::read_file(p); }

// Stores an info file, checks its exact text, permission bits and that no temporary file is left
// behind, then reads it back. A second store replaces the first, and a blocked temporary path
// shows that a failed store keeps the old contents.
TEST(InfoFiles, StoreAndReadBack) {
    TempDir dir;
    std::string path = (dir.path() / "hmi_info").string();
    ASSERT_EQ(store_info(path.c_str(), 42, 0, ""), 0);
    // store_info writes the two numbers and the word one per line, so an empty word still ends the
    // file with a blank third line.
    EXPECT_EQ(slurp(path), "42\n0\n\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Only the permission bits are compared: the file must be readable and writable by its owner
    // alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A successful store leaves no "<path>.tmp" behind; the last step of this test relies on
    // store_info writing through that name.
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    // -5 and "untouched" are sentinels, so each expectation shows whether read_info wrote that
    // output at all.
    int first = -5, second = -5;
    char word[HMI_INFO_PATH_SIZE] = "untouched";
    ASSERT_EQ(read_info(path.c_str(), &first, &second, word), 0);
    EXPECT_EQ(first, 42);
    EXPECT_EQ(second, 0);
    EXPECT_STREQ(word, "untouched"); // the empty third line matches nothing

    ASSERT_EQ(store_info(path.c_str(), 7, 3, "window"), 0);
    ASSERT_EQ(read_info(path.c_str(), &first, &second, word), 0);
    EXPECT_EQ(first, 7);
    EXPECT_EQ(second, 3);
    EXPECT_STREQ(word, "window");

    // A new file that cannot be written leaves the old one whole.
    fs::create_directory(path + ".tmp");
    // A directory already sits at the ".tmp" name, so the temporary write fails: store_info
    // returns -1 and the file still holds 7, 3 and "window".
    EXPECT_EQ(store_info(path.c_str(), 9, 9, "other"), -1);
    EXPECT_EQ(slurp(path), "7\n3\nwindow\n");
}

TEST(InfoFiles, ReadEdgeCases) {
    TempDir dir;
    std::string path = (dir.path() / "f").string();
    int a = 1, b = 2;
    char word[HMI_INFO_PATH_SIZE] = "w";
    {
        LogCapture log;
        // A file that does not exist returns -1 and logs an error line naming read_info.
        EXPECT_EQ(read_info(path.c_str(), &a, &b, word), -1);
        EXPECT_TRUE(log.has("read_info : ERROR"));
    }
    std::ofstream(path) << "junk";
    // Text that does not start with two numbers still returns 0 and leaves both numbers as they
    // were.
    EXPECT_EQ(read_info(path.c_str(), &a, &b, word), 0);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    std::ofstream(path) << "5 6 " << std::string(5000, 'x');
    EXPECT_EQ(read_info(path.c_str(), &a, &b, word), 0);
    // The 5000-character word is cut to 4095 characters, which leaves room for the terminator in
    // the word buffer.
    EXPECT_EQ(strlen(word), 4095u);
    // A directory that does not exist: nothing is written, -1.
    EXPECT_EQ(store_info((dir.path() / "no" / "f").c_str(), 1, 0, ""), -1);
}

TEST(InfoFiles, ExistAndDelete) {
    TempDir dir;
    std::string path = (dir.path() / "f").string();
    LogCapture log;
    // A missing file returns -1 and logs the path with "file not present."; an existing one
    // returns 0.
    EXPECT_EQ(persistent_file_exist(path.c_str()), -1);
    EXPECT_TRUE(log.has(path + " : file not present."));
    std::ofstream(path) << "1";
    EXPECT_EQ(persistent_file_exist(path.c_str()), 0);
    EXPECT_EQ(persistent_file_delete(path.c_str()), 0);
    // A second delete of the same path returns -1 and logs that the file could not be removed.
    EXPECT_EQ(persistent_file_delete(path.c_str()), -1);
    EXPECT_TRUE(log.has("Unable to remove file : " + path));
}

TEST(Helpers, Allocation) {
    // f_strdup passes NULL through, and the f_asprintf result is heap memory that the caller
    // frees.
    EXPECT_EQ(f_strdup(nullptr), nullptr);
    char *s = f_asprintf("%s-%d", "a", 7);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "a-7");
    free(s);
    // f_malloc memory is expected to be zero-filled; the loop checks all 64 bytes.
    auto *z = static_cast<unsigned char *>(f_malloc(64));
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(z[i], 0);
    free(z);
    int64_t t0 = currentms();
    // currentms must not go backwards between two calls.
    EXPECT_GE(currentms(), t0);
}

TEST(Helpers, RandomFromSourceAndFallBack) {
    TempDir dir;
    std::string source = (dir.path() / "random").string();
    const unsigned char bytes[4] = {0x78, 0x56, 0x34, 0x12};
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char *>(bytes), 4);
    panelbridge::set_random_source(source.c_str());
    // The four bytes from the source file make up the value low byte first, which gives
    // 0x12345678.
    EXPECT_EQ(get_random_num(), 0x12345678u);

    LogCapture log;
    std::ofstream(source, std::ios::binary).write("ab", 2); // too short: the fall-back without the open line
    uint32_t a = get_random_num();
    EXPECT_TRUE(log.has("So use time based randomizer seed"));
    EXPECT_FALSE(log.has("Open /dev/urandom fail"));
    std::string missing = (dir.path() / "none").string();
    // A path that does not exist makes the open fail; the log carries the errno, 2.
    panelbridge::set_random_source(missing.c_str());
    uint32_t b = get_random_num();
    EXPECT_TRUE(log.has("Create random string fail, Open /dev/urandom fail, error: 2"));
    // Seeded once: a second seeding within the same second would repeat the first value.
    EXPECT_NE(a, b);
    // nullptr restores the default source. Three draws OR-ed together must not all be zero.
    panelbridge::set_random_source(nullptr);
    EXPECT_NE(get_random_num() | get_random_num() | get_random_num(), 0u);
}

// Each case shows the message as it should be printed once redacted. A string, a number, a string
// with an escaped quote, every repeated "pin" key and a value cut off at the end all become
// "<redacted>". A key that only begins with "pin", or "pin" used as a value, stays as it is.
TEST(Helpers, PinIsRedactedInPrints) {
    const struct {
        const char *in, *out;
    } cases[] = {
        {R"({"type":"orvix.pin-auth-request","body":{"pin":"1234"}})",
         R"({"type":"orvix.pin-auth-request","body":{"pin":"<redacted>"}})"},
        {R"({"body":{ "pin" : 98765 , "x":1}})", R"({"body":{ "pin" : "<redacted>" , "x":1}})"},
        {R"({"pin":"a\"b","pin":"c"})", R"({"pin":"<redacted>","pin":"<redacted>"})"},
        {R"({"body":{"pin":"12)", R"({"body":{"pin":"<redacted>")"},
        {R"({"pinned":"1","x":"pin"})", R"({"pinned":"1","x":"pin"})"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(redact_message(c.in), c.out) << c.in;
}

} // namespace
