// How deep and how long a node path may be: a path within the bounds is saved with every missing
// parent made, one beyond them is refused before anything reaches the disk, and a server's Replace or
// Add of such a target is answered 404.
#include <libxml/parser.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/xml_util.h"
#include "session/syncml.h"
#include "tree_fixture.h"

namespace {

// "./<top>" and then "/d" until the path has the given number of components.
std::string deep_path(unsigned components, const std::string &top = "Deep") {
    std::string p = "./" + top;
    p.reserve(p.size() + 2 * components);
    for (unsigned i = 1; i < components; ++i)
        p += "/d";
    return p;
}

// "./<top>" and then components of up to 200 bytes until the path text has the given length.
std::string long_path(size_t bytes, const std::string &top) {
    std::string p = "./" + top;
    while (p.size() < bytes) {
        size_t left = bytes - p.size() - 1;
        p += "/" + std::string(left < 200 ? left : 200, 'x');
    }
    return p;
}

struct PathBoundTest : treetest::TreeTest {};

TEST_F(PathBoundTest, PathsWithinTheBoundsAreSavedThoseBeyondLeaveNothing) {
    const struct {
        const char *label;
        std::string top, path;
        bool taken;
    } cases[] = {
        {"64 components", "D64", deep_path(NODE_PATH_MAX_COMPONENTS, "D64"), true},
        {"65 components", "D65", deep_path(NODE_PATH_MAX_COMPONENTS + 1, "D65"), false},
        {"2000 components (a 4.5 KB message)", "D2000", deep_path(2000, "D2000"), false},
        {"10000 components", "D10000", deep_path(10000, "D10000"), false},
        {"2048 bytes", "L2048", long_path(NODE_PATH_MAX_BYTES, "L2048"), true},
        {"2049 bytes", "L2049", long_path(NODE_PATH_MAX_BYTES + 1, "L2049"), false},
        // Empty and "." components name nothing and count for nothing but their bytes.
        {"dots and slashes", "Dots", std::string("./") + std::string(300, '/') + "./././Dots/a", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(check_node_path(tree, c.path.c_str()), c.taken ? 0 : NODE_PATH_TOO_DEEP);
        EXPECT_EQ(nodeagent_node_save_int(tree, c.path.c_str(), 0, 7, nullptr), c.taken ? 0 : 1);
        nodeagent_node_t *made = nodeagent_node_make(tree, c.path.c_str(), NODE_FORMAT_INT);
        EXPECT_EQ(made != nullptr, c.taken);
        nodeagent_node_free(made);  // unsaved: the stored node stays
        int v = 0;
        EXPECT_EQ(nodeagent_node_find_int(tree, c.path.c_str(), 0, &v), c.taken ? 0 : 1);
        EXPECT_EQ(v, c.taken ? 7 : 0);
        // Beyond the bounds nothing was made, not even the first parent.
        EXPECT_EQ(treetest::exists(file(c.top)), c.taken);
        if (!c.taken) {
            EXPECT_NE(log.text().find("has more than 64 components or 2048 bytes"), std::string::npos);
        }
    }
}

// A name longer than a directory entry may be, or one the store keeps for its own files, can be no
// node: refused before anything reaches the disk, so no parent is made for it either.
TEST_F(PathBoundTest, NamesNoNodeMayHaveLeaveNothing) {
    const std::string name255(255, 'n'), name256(256, 'n');
    const struct {
        std::string path, top;  // top: the first directory a save would make
        bool taken;
    } cases[] = {
        {"./NewA/" + name256, "NewA", false},
        {"./NewB/" + name256 + "/leaf", "NewB", false},
        {"./NewC/" + name255, "NewC", true},
        {"./_tmp", "_tmp", false},
        {".//./_tmp/x", "_tmp", false},
        {"_report_queue/x", "_report_queue", false},
        {"./_lock/x", "_lock/x", false},
        {"./NewD/desc.xml", "NewD", false},
        {"./NewE/value", "NewE", false},
        {"./NewF/value-/x", "NewF", false},
        {"./NewG/value~", "NewG", false},
        {"./NewH/desc.xml-", "NewH", false},
        {"./NewI/.orvix4055.done", "NewI", false},
        {"./NewJ/.orvix4055.old.pre", "NewJ", false},
        // The root's names are the store's at the root only; other spellings are other names.
        {"./NewK/_tmp", "NewK", true},
        {"./NewL/Value", "NewL", true},
        {"./NewM/values", "NewM", true},
        {"./NewN/desc.xml.bak", "NewN", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(check_node_path(tree, c.path.c_str()), c.taken ? 0 : NODE_PATH_BAD_NAME);
        EXPECT_EQ(nodeagent_node_save_chr(tree, c.path.c_str(), 0, "v", nullptr), c.taken ? 0 : 1);
        EXPECT_EQ(treetest::exists(file(c.top)), c.taken);
        char *v = nodeagent_node_find_chr(tree, c.path.c_str(), 0);
        EXPECT_STREQ(v, c.taken ? "v" : nullptr);
        free(v);
    }
    EXPECT_NE(log.text().find("can not be a node: a name is longer than 255 bytes"), std::string::npos);
    EXPECT_NE(log.text().find("node path ./_tmp can not be a node: a name is one the store keeps for its own files"),
              std::string::npos);
}

// Every missing parent of a deep node is an interior node of its own, made from the top down, and a
// parent of another format becomes one, as the first save of a node always did.
TEST_F(PathBoundTest, EveryMissingParentIsMadeOnce) {
    ASSERT_EQ(nodeagent_node_save_chr(tree, "./Deep/d/d", 0, "leaf", nullptr), 0);
    const std::string path = deep_path(NODE_PATH_MAX_COMPONENTS);
    ASSERT_EQ(nodeagent_node_save_int(tree, path.c_str(), 0, 64, nullptr), 0);
    reopen();
    std::string up = path;
    for (unsigned depth = NODE_PATH_MAX_COMPONENTS - 1; depth >= 1; --depth) {
        up.resize(up.rfind('/'));
        nodeagent_node_t *n = nodeagent_node_find(tree, up.c_str(), 0);
        ASSERT_NE(n, nullptr) << depth;
        EXPECT_EQ(nodeagent_node_get_format(n), NODE_FORMAT_NODE) << depth;
        nodeagent_node_free(n);
    }
    int v = 0;
    EXPECT_EQ(nodeagent_node_find_int(tree, path.c_str(), 0, &v), 0);
    EXPECT_EQ(v, 64);
}

// A server's Replace (of a missing node, so an Add) or Add whose target is beyond the bounds gets 404;
// the other Items of the command and the other commands are executed as ever.
TEST_F(PathBoundTest, AServersTargetBeyondTheBoundsIsAnswered404) {
    oma_package session{};
    session.cmd_id = 1;
    xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr body = xmlNewNode(nullptr, BAD_CAST "SyncBody");
    xmlDocSetRootElement(doc, body);
    auto item = [](const std::string &path) {
        return "<Item><Target><LocURI>" + path + "</LocURI></Target><Meta><Format>chr</Format></Meta><Data>x</Data></Item>";
    };
    const std::string commands =
        "<SyncBody><Replace><CmdID>2</CmdID>" + item(deep_path(2000, "Evil")) + "</Replace>" +
        "<Add><CmdID>3</CmdID>" + item(deep_path(10000, "Evil")) + item("./Fine/one") + "</Add>" +
        "<Replace><CmdID>4</CmdID>" + item(deep_path(NODE_PATH_MAX_COMPONENTS, "Fine")) +
        "</Replace></SyncBody>";
    xmlDocPtr server = xmlReadMemory(commands.data(), static_cast<int>(commands.size()), nullptr, "UTF-8", 0);
    ASSERT_NE(server, nullptr);
    for (xmlNodePtr c = xmlDocGetRootElement(server)->children; c; c = c->next)
        process_body_item_r(tree, c, body, &session, nullptr);
    std::vector<std::string> statuses;
    for (xmlNodePtr c = body->children; c; c = c->next) {
        char *cmd = xml_get_text(xml_find_child(c, "Cmd")), *code = xml_get_text(xml_find_child(c, "Data"));
        statuses.push_back(std::string(cmd ? cmd : "") + " " + (code ? code : ""));
        free(cmd);
        free(code);
    }
    xmlFreeDoc(server);
    xmlFreeDoc(doc);
    EXPECT_EQ(statuses, (std::vector<std::string>{"Replace 404", "Add 404", "Replace 200"}));
    EXPECT_FALSE(treetest::exists(file("Evil"))) << "nothing of the deep targets on disk";
    char *one = nodeagent_node_find_chr(tree, "./Fine/one", 0);
    EXPECT_STREQ(one, "x");
    free(one);
}

}  // namespace
