// The on-disk form of nodes: descriptors, value files, modes, temporary files, and the reading rules.
#include <json-c/json.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include <string>
#include <vector>

#include "tree_fixture.h"

using namespace treetest;

namespace {

// Every descriptor the store writes starts with this declaration; desc() prepends it.
const std::string xml_head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

std::string desc(const std::string &format, const std::string &name, const std::string &extra = "") {
    return xml_head + "<node><acl><none/></acl><format>" + format + "</format><name>" + name + "</name><type/>" +
           extra + "</node>\n";
}

struct StorageTest : TreeTest {};

// Saving ./a/b also creates the missing parent a as an interior node of format "node" with no
// value file.
TEST_F(StorageTest, NewIntNodeWritesParentAndNodeByteForByte) {
    int changed = 0;
    ASSERT_EQ(nodeagent_node_save_int(tree, "./a/b", 0, -5, &changed), 0);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(read(file("a/desc.xml")), desc("node", "a"));
    EXPECT_FALSE(exists(file("a/value")));
    EXPECT_EQ(read(file("a/b/desc.xml")), desc("int", "b"));
    EXPECT_EQ(read(file("a/b/value")), "-5");
    // A temporary is the target's name with a trailing "-"; none may remain once the save returns.
    for (const char *tmp : {"a/b/value-", "a/b/desc.xml-", "a/desc.xml-"})
        EXPECT_FALSE(exists(file(tmp))) << tmp;
    EXPECT_EQ(mode_of(file("a")), 0700u);
    EXPECT_EQ(mode_of(file("a/b")), 0700u);
    EXPECT_EQ(mode_of(file("a/b/desc.xml")), 0600u);
    EXPECT_EQ(mode_of(file("a/b/value")), 0600u);

    // The same value again writes nothing and leaves changed alone.
    struct stat before {}, after {};
    // Equal inode and mtime show the value file was not rewritten at all; writing a temporary and
    // renaming it over the file would change the inode.
    stat(file("a/b/value").c_str(), &before);
    // Turns on logging of tree calls so the SAVE line below appears; TearDown resets it.
    log_tree_calls = 1;
    // Reset so that a 0 afterwards shows the second save did not report a change.
    changed = 0;
    ASSERT_EQ(nodeagent_node_save_int(tree, "./a/b", 0, -5, &changed), 0);
    stat(file("a/b/value").c_str(), &after);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    EXPECT_NE(log.text().find("LTC SAVE a/b (vd) : OK"), std::string::npos) << log.text();
}

// A row with has_value false must leave no value file; bool is stored as "1" even when set from 7,
// bin as the raw bytes including NUL, b64 as text, and a json node given no value as "{}".
TEST_F(StorageTest, ValueFileOfEverySaveableFormat) {
    struct row {
        const char *path;
        nodeagent_node_format_t format;
        std::string value_file;  // "" : no value file
        bool has_value;
    };
    const std::vector<row> rows = {
        {"./f/bool1", NODE_FORMAT_BOOL, "1", true},  {"./f/bool0", NODE_FORMAT_BOOL, "0", true},
        {"./f/bin", NODE_FORMAT_BIN, std::string("\x00\xff\x01", 3), true},
        {"./f/b64", NODE_FORMAT_B64, "AP8B", true},    {"./f/chr", NODE_FORMAT_CHR, "tab\tcr\rlf\n\x7f", true},
        {"./f/json", NODE_FORMAT_JSON, "\"text\"", true}, {"./f/jsonnone", NODE_FORMAT_JSON, "{}", true},
        {"./f/int", NODE_FORMAT_INT, "9223372036854775807", true}, {"./f/null", NODE_FORMAT_NULL, "", false},
        {"./f/node", NODE_FORMAT_NODE, "", false},    {"./f/raw", NODE_FORMAT_RAW, "", false},
    };
    for (const auto &r : rows) {
        nodeagent_node_t *n = nodeagent_node_make(tree, r.path, r.format);
        ASSERT_NE(n, nullptr) << r.path;
        // Drops "./f/", so "./f/bool1" gives the name "bool1".
        std::string name = std::string(r.path).substr(4);
        // Rows not matched here keep the value nodeagent_node_make gave them: bool0 saves "0",
        // jsonnone "{}", null, node and raw save no value file.
        if (name == "bool1")
            nodeagent_node_set_value_bool(n, 7, nullptr);
        else if (name == "bin" || name == "b64")
            nodeagent_node_set_value_bin(n, "\x00\xff\x01", 3, nullptr);
        else if (name == "chr")
            nodeagent_node_set_value_chr(n, "tab\tcr\rlf\n\x7f", 0, nullptr);
        else if (name == "json")
            nodeagent_node_set_value_json(n, "\"text\"", nullptr);
        else if (name == "int")
            nodeagent_node_set_value_int64(n, INT64_MAX, nullptr);
        ASSERT_EQ(nodeagent_node_save(n), 0) << r.path;
        nodeagent_node_free(n);
        // Drops "./", so the directory is root + "/f/bool1".
        std::string dir = file(std::string(r.path).substr(2));
        EXPECT_EQ(read(dir + "/desc.xml"), desc(node_format_to_str(r.format), name)) << r.path;
        if (r.has_value)
            EXPECT_EQ(read(dir + "/value"), r.value_file) << r.path;
        else
            EXPECT_FALSE(exists(dir + "/value")) << r.path;
        EXPECT_FALSE(exists(dir + "/value-")) << r.path;
    }
    // Read back through a fresh tree.
    reopen();
    // After reopen the cache is empty, so each find parses the files written above, showing every
    // value round-trips, including the control characters of the chr value.
    nodeagent_node_t *j = nodeagent_node_find(tree, "./f/json", 0);
    ASSERT_NE(j, nullptr);
    EXPECT_STREQ(json_object_get_string(j->value.json), "text");
    nodeagent_node_free(j);
    nodeagent_buf_t *b = nodeagent_node_find_bin(tree, "./f/b64", 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::string(b->data, b->len), std::string("\x00\xff\x01", 3));
    nodeagent_free_buf(b);
    EXPECT_EQ(nodeagent_node_find_int64_wd(tree, "./f/int", 0, 0), INT64_MAX);
    char *c = nodeagent_node_find_chr(tree, "./f/chr", 0);
    EXPECT_STREQ(c, "tab\tcr\rlf\n\x7f");
    free(c);
}

// Values are written straight into the files: a bool is true only with a leading "1" ("true" reads
// false), and an int takes its leading number and ignores the rest ("42abc" gives 42).
TEST_F(StorageTest, ReadingRulesOfBoolAndIntFiles) {
    ASSERT_EQ(nodeagent_node_save_bool(tree, "./b", 0, 1, nullptr), 0);
    ASSERT_EQ(nodeagent_node_save_int(tree, "./i", 0, 1, nullptr), 0);
    const std::vector<std::pair<std::string, int>> bools = {{"1yes", 1}, {"0", 0}, {"", 0}, {"true", 0}};
    for (const auto &[text, want] : bools) {
        write(file("b/value"), text);
        // Flushing before each find makes it see the file just written.
        nodeagent_tree_flush(tree);
        // nodeagent_node_find_n_bool answers 1 for true and 2 for false.
        EXPECT_EQ(nodeagent_node_find_n_bool(tree, "./b", 0), want ? 1 : 2) << text;
    }
    const std::vector<std::pair<std::string, int>> ints = {{"42abc", 42}, {"", 0}, {"-7\n", -7}};
    for (const auto &[text, want] : ints) {
        write(file("i/value"), text);
        nodeagent_tree_flush(tree);
        // 99 is the default for a missing node; an empty file gives 0, so it still counts as a
        // value.
        EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./i", 0, 99), want) << text;
    }
}

TEST_F(StorageTest, NullOrInteriorSaveRemovesStaleValueButRawKeepsItsFile) {
    ASSERT_EQ(nodeagent_node_save_chr(tree, "./s", 0, "secret", nullptr), 0);
    ASSERT_TRUE(exists(file("s/value")));
    // Saving the node as null removes the old value file, so "secret" does not stay on disk.
    ASSERT_EQ(nodeagent_node_save_null(tree, "./s", 0, nullptr, nullptr), 0);
    EXPECT_FALSE(exists(file("s/value")));
    EXPECT_EQ(read(file("s/desc.xml")), desc("null", "s"));

    // A raw node's value file is written by its user, and saving the node never touches it.
    nodeagent_node_t *raw = nodeagent_node_make(tree, "./r", NODE_FORMAT_RAW);
    ASSERT_EQ(nodeagent_node_save(raw), 0);
    nodeagent_node_free(raw);
    write(file("r/value"), "owned by its user");
    raw = nodeagent_node_find(tree, "./r", 0);
    // Forces the next save to write the descriptor even though nothing changed, showing a real
    // write still leaves the raw value alone.
    nodeagent_node_force_update(raw);
    ASSERT_EQ(nodeagent_node_save(raw), 0);
    // A raw node may be neither encrypted nor signed: the save returns 1 and logs why.
    nodeagent_node_raise_flags(raw, NODEAGENT_NODE_ENCRYPTED, nullptr);
    EXPECT_EQ(nodeagent_node_save(raw), 1);
    nodeagent_node_free(raw);
    EXPECT_EQ(read(file("r/value")), "owned by its user");
    EXPECT_NE(log.text().find("Node ./r is raw, but is either encrypted or signed"), std::string::npos);
}

TEST_F(StorageTest, EscapedNamesAndNameCorrection) {
    // The directory keeps the escaped component as given, while the descriptor name is decoded:
    // both "%20" and "+" become a space.
    ASSERT_EQ(nodeagent_node_save_chr(tree, "./FUMO/pkg%20one", 0, "x", nullptr), 0);
    ASSERT_EQ(nodeagent_node_save_chr(tree, "./x/a+b", 0, "y", nullptr), 0);
    EXPECT_EQ(read(file("FUMO/pkg%20one/desc.xml")), desc("chr", "pkg one"));
    EXPECT_EQ(read(file("x/a+b/desc.xml")), desc("chr", "a b"));

    // When the descriptor's name disagrees with the decoded directory name, the load keeps the
    // directory's, marks the descriptor dirty and logs it; the next save writes it back.
    write(file("x/a+b/desc.xml"), desc("chr", "wrong"));
    nodeagent_tree_flush(tree);
    nodeagent_node_t *n = nodeagent_node_find(tree, "./x/a+b", 0);
    ASSERT_NE(n, nullptr);
    EXPECT_STREQ(n->name, "a b");
    EXPECT_TRUE(n->flags & NODE_DESC_DIRTY);
    EXPECT_NE(log.text().find("Correcting name for node ./x/a+b wrong->a b"), std::string::npos) << log.text();
    ASSERT_EQ(nodeagent_node_save(n), 0);
    nodeagent_node_free(n);
    EXPECT_EQ(read(file("x/a+b/desc.xml")), desc("chr", "a b"));
}

TEST_F(StorageTest, DescriptorsThatCannotBeLoaded) {
    ASSERT_EQ(nodeagent_node_save_chr(tree, "./d", 0, "v", nullptr), 0);
    // Each case names the load stage that rejects the descriptor: an unknown value format, a
    // format that fails the check, a missing name or type, truncated XML and an empty file.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {desc("float", "d"), "Can't load node ./d due to Reading node value"},
        {desc("text", "d"), "Can't load node ./d due to Format check"},
        {xml_head + "<node><format>chr</format><type/></node>", "due to Node name presence"},
        {xml_head + "<node><format>chr</format><name>d</name></node>", "due to Node type presence"},
        {"<node", "Failed to read/parse desc.xml for node d"},
        {"", "Failed to read/parse desc.xml for node d"},
    };
    for (const auto &[bytes, line] : cases) {
        write(file("d/desc.xml"), bytes);
        nodeagent_tree_flush(tree);
        // In every case the node is not loaded, so the find returns nullptr.
        EXPECT_EQ(nodeagent_node_find(tree, "./d", 0), nullptr) << bytes;
        EXPECT_NE(log.text().find(line), std::string::npos) << line;
    }
    EXPECT_NE(log.text().find("Node format 11 is not yet supported"), std::string::npos);
    // A node that fails to load counts as missing: a save replaces it.
    ASSERT_EQ(nodeagent_node_save_chr(tree, "./d", 0, "new", nullptr), 0);
    // The save writes a fresh descriptor over the one that could not be loaded.
    EXPECT_EQ(read(file("d/desc.xml")), desc("chr", "d"));
}

TEST_F(StorageTest, InvalidTextRefusedAtSave) {
    int changed = 0;
    // The literal is split so that b is not read as part of the hex escape, which would give one
    // byte 0x1b; the 0x01 byte makes the save return 1 and leaves changed untouched.
    EXPECT_EQ(nodeagent_node_save_chr(tree, "./t", 0, "a\x01" "b", &changed), 1);
    EXPECT_EQ(changed, 0);
    EXPECT_NE(log.text().find("Failing attempt to save invalid string value (Invalid C0 char 1 at 1 in YQFi) to node ./t"),
              std::string::npos)
        << log.text();
    // A lead byte followed by a non-continuation byte is invalid UTF-8: refused before anything is
    // written, not even the descriptor.
    EXPECT_EQ(nodeagent_node_save_chr(tree, "./t", 0, "\xc3\x28", nullptr), 1);
    EXPECT_FALSE(exists(file("t/desc.xml")));
}

// Node files that are not regular files, or larger than the store's limit, fail that node's read
// with an error line, without stalling or growing the reader.
TEST_F(StorageTest, NodeFilesThatAreNotRegularOrTooLarge) {
    // One byte past the limit; truncate gives the sparse file that size without writing any data.
    const off_t over = off_t(NODE_FILE_LIMIT) + 1;
    // An ASSERT inside the lambda returns only from the lambda; the test then goes on to the next
    // steps.
    auto replace = [](const std::string &path, const std::function<int(const char *)> &make) {
        unlink(path.c_str());
        ASSERT_EQ(make(path.c_str()), 0) << path << ": " << strerror(errno);
    };
    auto dev_zero = [](const char *p) { return symlink("/dev/zero", p); };
    auto fifo = [](const char *p) { return mkfifo(p, 0600); };
    auto sparse = [over](const char *p) {
        // Creates an empty file first, since truncate does not create one.
        write(p, "");
        return truncate(p, over);
    };
    auto directory = [](const char *p) { return mkdir(p, 0700); };
    const std::string not_regular = "not a regular file", too_large = "larger than the limit of 16777216 bytes";
    struct row {
        const char *what;
        const char *file;  // of node ./n<row>
        std::function<int(const char *)> make;
        // Refers to one of the two strings above, which outlive rows.
        const std::string &line;
    };
    const std::vector<row> rows = {
        {"value linked to /dev/zero", "value", dev_zero, not_regular},
        {"value a FIFO", "value", fifo, not_regular},
        {"value a directory", "value", directory, not_regular},
        {"value a sparse file over the limit", "value", sparse, too_large},
        {"descriptor linked to /dev/zero", "desc.xml", dev_zero, not_regular},
        {"descriptor a FIFO", "desc.xml", fifo, not_regular},
        {"descriptor a sparse file over the limit", "desc.xml", sparse, too_large},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const row &r = rows[i];
        SCOPED_TRACE(r.what);
        // Each row uses its own node n0, n1 and so on, so a file broken by one row cannot affect
        // the next.
        const std::string name = "n" + std::to_string(i), path = "./" + name;
        testsupport::log_capture captured;
        ASSERT_EQ(nodeagent_node_save_chr(tree, path.c_str(), 0, "v", nullptr), 0);
        replace(file(name + "/" + r.file), r.make);
        nodeagent_tree_flush(tree);
        EXPECT_EQ(nodeagent_node_find(tree, path.c_str(), 0), nullptr);
        // Value lines name the file's full path; descriptor lines name only the node.
        const std::string line = std::string(r.file) == "value"
                                     ? "Value file " + root + "/" + name + "/value is " + r.line
                                     : "desc.xml of node " + name + " is " + r.line;
        EXPECT_NE(captured.text().find(line), std::string::npos) << line << "\n" << captured.text();
    }

    // A value of exactly the limit is read, and a link to a regular file is still followed.
    nodeagent_buf_t small = {};
    ASSERT_EQ(nodeagent_node_save_bin(tree, "./big", 0, &small, nullptr), 0);
    // Exactly the limit must still load, and its length must equal NODE_FILE_LIMIT.
    ASSERT_EQ(truncate(file("big/value").c_str(), off_t(NODE_FILE_LIMIT)), 0);
    // The target lies outside the tree root; a link to a regular file is still followed.
    write(dir.file("elsewhere"), "linked");
    ASSERT_EQ(nodeagent_node_save_chr(tree, "./linked", 0, "v", nullptr), 0);
    replace(file("linked/value"), [&](const char *p) { return symlink(dir.file("elsewhere").c_str(), p); });
    nodeagent_tree_flush(tree);
    nodeagent_node_t *n = nodeagent_node_find(tree, "./big", 0);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->value.bin.len, NODE_FILE_LIMIT);
    nodeagent_node_free(n);
    char *text = nodeagent_node_find_chr(tree, "./linked", 0);
    EXPECT_STREQ(text, "linked");
    free(text);

    // Nothing is saved that could not be read back.
    testsupport::log_capture captured;
    // Limit plus one 'a' bytes: the save returns 1 and the log gives the size, 16777217.
    EXPECT_EQ(nodeagent_node_save_chr(tree, "./huge", 0, std::string(NODE_FILE_LIMIT + 1, 'a').c_str(), nullptr), 1);
    // Only the first 2000 characters are printed, so a failure does not dump the huge log.
    EXPECT_NE(captured.text().find("Value of node ./huge is 16777217 bytes, larger than the limit of 16777216 bytes"),
              std::string::npos)
        << captured.text().substr(0, 2000);
}

// Only a descriptor that is not there (ENOENT) leaves a value without a node, which the read removes.
// One that is there but cannot be opened is a read error: the node is not loaded and nothing of it
// is removed, so that it is whole again once its descriptor can be read. The ways used fail for root
// too: a link to itself (ELOOP) and a socket (ENXIO).
TEST_F(StorageTest, ADescriptorThatCannotBeOpenedCostsNoValue) {
    auto self_link = [](const std::string &p) { return symlink("desc.xml", p.c_str()); };
    auto socket_file = [](const std::string &p) {
        // Binding a Unix socket leaves a socket file at the path after the descriptor is closed; a
        // path too long for sun_path returns -1.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (fd < 0 || p.size() >= sizeof addr.sun_path)
            return -1;
        memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        int rc = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        close(fd);
        return rc;
    };
    const struct {
        const char *what;
        std::function<int(const std::string &)> make;
        const char *line;
    } rows[] = {
        {"a link to itself", self_link, "Failed to open desc.xml for s - Too many levels of symbolic links (40)"},
        {"a socket", socket_file, "Failed to open desc.xml for s - No such device or address (6)"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts from a whole node with value "kept", and its descriptor bytes are kept
        // for the restore.
        ASSERT_EQ(nodeagent_node_save_chr(tree, "./s", 0, "kept", nullptr), 0);
        const std::string saved = read(file("s/desc.xml"));
        ASSERT_EQ(unlink(file("s/desc.xml").c_str()), 0);
        ASSERT_EQ(r.make(file("s/desc.xml")), 0) << strerror(errno);
        nodeagent_tree_flush(tree);
        EXPECT_EQ(nodeagent_node_find(tree, "./s", 0), nullptr);
        EXPECT_NE(log.text().find(r.line), std::string::npos) << log.text();
        // The failed load removed nothing, so the value is still there.
        EXPECT_EQ(read(file("s/value")), "kept");

        // Unlinked first because write opens with O_CREAT, which would follow the self-link or
        // fail on the socket.
        ASSERT_EQ(unlink(file("s/desc.xml").c_str()), 0);
        write(file("s/desc.xml"), saved);
        nodeagent_tree_flush(tree);
        // With its descriptor back, the node loads whole with its old value.
        char *v = nodeagent_node_find_chr(tree, "./s", 0);
        EXPECT_STREQ(v, "kept");
        free(v);
    }
    // Without a descriptor the value belongs to no node.
    ASSERT_EQ(unlink(file("s/desc.xml").c_str()), 0);
    // With no descriptor at all, the read removes the orphaned value file.
    nodeagent_tree_flush(tree);
    EXPECT_EQ(nodeagent_node_find(tree, "./s", 0), nullptr);
    EXPECT_FALSE(exists(file("s/value")));
}

// A long invalid text is shown by an excerpt around its bad byte, never whole.
TEST_F(StorageTest, LogLinesCarryOnlyAnExcerptOfAValue) {
    // One MiB of 'a' with a single 0x01 at offset 700000.
    std::string value(1 << 20, 'a');
    value[700000] = '\x01';
    // The node is written by hand, bypassing the save's checks, so the find has to reject it on
    // read.
    mkdir(file("x").c_str(), 0700);
    write(file("x/desc.xml"), desc("chr", "x"));
    write(file("x/value"), value);
    EXPECT_EQ(nodeagent_node_find(tree, "./x", 0), nullptr);
    EXPECT_EQ(nodeagent_node_save_chr(tree, "./y", 0, value.c_str(), nullptr), 1);
    std::string text = log.text();
    EXPECT_NE(text.find("Incorrect UTF-8 value (Invalid C0 char 1 at 700000 in YWFh"), std::string::npos);
    EXPECT_NE(text.find("Failing attempt to save invalid string value (Invalid C0 char 1 at 700000 in "), std::string::npos);
    // The excerpt spans 96 bytes on each side of the bad byte: 700000 - 96 = 699904 and 700000 +
    // 96 = 700096, out of 1048576.
    EXPECT_NE(text.find(" (bytes 699904-700096 of 1048576)"), std::string::npos);
    std::istringstream lines(text);
    // No log line may carry the whole value; each must stay under 1024 characters.
    for (std::string line; std::getline(lines, line);)
        EXPECT_LT(line.size(), 1024u) << line.substr(0, 200);
}

}  // namespace
