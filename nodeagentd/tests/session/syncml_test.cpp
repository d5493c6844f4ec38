// The server's SyncML commands executed against a scratch tree: the Status and Results they answer
// and what they leave in the tree.
#include <libxml/parser.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/options.h"
#include "core/xml_util.h"
#include "runtime/task.h"
#include "session/syncml.h"
#include "tree/tree_fixture.h"

namespace {

std::string text_of(xmlNodePtr e) {
    char *t = xml_get_text(e);
    std::string s = t ? t : "";
    free(t);
    return s;
}

struct SyncmlTest : treetest::TreeTest {
    oma_package session{};
    xmlDocPtr doc = nullptr;
    xmlNodePtr body = nullptr;

    void SetUp() override {
        TreeTest::SetUp();
        session.cmd_id = 1;
        session.msg_ref = 4;
        doc = xmlNewDoc(BAD_CAST "1.0");
        body = xmlNewNode(nullptr, BAD_CAST "SyncBody");
        xmlDocSetRootElement(doc, body);
    }
    void TearDown() override {
        xmlFreeDoc(doc);
        do_force_error = 0;
        TreeTest::TearDown();
    }
    // Empties the body of answers, for the next commands.
    void clear_answers() {
        xmlNodePtr c;
        while ((c = body->children)) {
            xmlUnlinkNode(c);
            xmlFreeNode(c);
        }
    }
    // Executes the commands (the inside of a server's SyncBody) in order, answering into body.
    void run(const std::string &commands, bool answered = true) {
        std::string text = "<SyncBody>" + commands + "</SyncBody>";
        xmlDocPtr server = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", 0);
        ASSERT_NE(server, nullptr) << text;
        for (xmlNodePtr c = xmlDocGetRootElement(server)->children; c; c = c->next)
            process_body_item_r(tree, c, answered ? body : nullptr, answered ? &session : nullptr, nullptr);
        xmlFreeDoc(server);
    }
    // "Cmd CmdRef Data" of every Status, in body order.
    std::vector<std::string> statuses() const {
        std::vector<std::string> out;
        for (xmlNodePtr c = body->children; c; c = c->next)
            if (xmlStrEqual(c->name, BAD_CAST "Status"))
                out.push_back(text_of(xml_find_child(c, "Cmd")) + " " + text_of(xml_find_child(c, "CmdRef")) + " " +
                              text_of(xml_find_child(c, "Data")));
        return out;
    }
    std::vector<std::string> order() const {
        std::vector<std::string> out;
        for (xmlNodePtr c = body->children; c; c = c->next)
            out.push_back(reinterpret_cast<const char *>(c->name));
        return out;
    }
    std::string value(const std::string &path) {
        nodeagent_node_t *n = nodeagent_node_find(tree, path.c_str(), 0);
        if (!n)
            return "<missing>";
        char *v = nodeagent_node_get_value_as_chr(n);
        std::string s = v ? v : "<none>";
        free(v);
        nodeagent_node_free(n);
        return s;
    }
    void save(const std::string &path, const std::string &v, int flags = 0) {
        ASSERT_EQ(nodeagent_node_save_chr_ck(tree, flags, path.c_str(), 0, v.c_str(), nullptr), 0) << path;
    }
};

const char kChr[] = "<Format>chr</Format>";

std::string item(const std::string &uri, const std::string &data = "", const std::string &meta = "") {
    return "<Item><Target><LocURI>" + uri + "</LocURI></Target>" + (meta.empty() ? "" : "<Meta>" + meta + "</Meta>") +
           (data.empty() ? "" : "<Data>" + data + "</Data>") + "</Item>";
}
std::string cmd(const std::string &name, int id, const std::string &inside) {
    return "<" + name + "><CmdID>" + std::to_string(id) + "</CmdID>" + inside + "</" + name + ">";
}

TEST_F(SyncmlTest, TheCommandTable) {
    save("./Ex/there", "x");
    struct row {
        const char *what;
        std::string commands;
        std::vector<std::string> statuses;
    } rows[] = {
        {"Atomic is refused and nothing inside runs",
         cmd("Atomic", 2, cmd("Add", 3, item("./A/x", "1", kChr))), {"Atomic 2 500"}},
        {"a Sequence answers after its children", cmd("Sequence", 3, cmd("Add", 4, item("./A/y", "2", kChr))),
         {"Add 4 200", "Sequence 3 200"}},
        {"Exec answers by its last Item: missing", cmd("Exec", 5, item("./Ex/there") + item("./Ex/missing")),
         {"Exec 5 404"}},
        {"Exec answers by its last Item: existing", cmd("Exec", 6, item("./Ex/missing") + item("./Ex/there")),
         {"Exec 6 405"}},
        {"no Item", cmd("Get", 7, ""), {"Get 7 1402"}},
        {"no CmdID, no Status", "<Replace>" + item("./A/z", "3", kChr) + "</Replace>", {}},
        {"an empty CmdID is none", "<Replace><CmdID/>" + item("./A/z", "3", kChr) + "</Replace>", {}},
        {"a blank before the CmdID", "<Replace><CmdID> 3</CmdID>" + item("./A/z", "3", kChr) + "</Replace>", {}},
        {"a signed CmdID", "<Replace><CmdID>+3</CmdID>" + item("./A/z", "3", kChr) + "</Replace>", {}},
        {"a CmdID beyond an int", "<Get><CmdID>2147483648</CmdID>" + item("./Ex/there") + "</Get>", {}},
        {"an escaping path writes nothing", cmd("Add", 8, item("./A/../../etc", "4", kChr)), {"Add 8 404"}},
        {"unknown commands are skipped", "<Alert><CmdID>9</CmdID><Data>1201</Data></Alert><Status/><Final/>", {}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        clear_answers();
        run(r.commands);
        EXPECT_EQ(statuses(), r.statuses);
    }
    EXPECT_EQ(value("./A/x"), "<missing>");
    EXPECT_EQ(value("./A/y"), "2");
    EXPECT_EQ(value("./A/z"), "<missing>");
    EXPECT_FALSE(treetest::exists(dir.file("etc")));
    EXPECT_FALSE(treetest::exists(root + "/etc"));
    EXPECT_EQ(value("./Ex/there"), "x");
}

// A target that can be no node of this tree is answered 404 and leaves nothing: an absolute URI, a
// name the store keeps for itself, a name longer than a directory entry may be (no parent is made
// for it), a path the store refuses by its form. Other Items of the command are executed as ever.
TEST_F(SyncmlTest, TargetsThatCanBeNoNodeAreAnswered404) {
    const std::string long_name(256, 'n');
    struct row {
        std::string command;
        std::string status;
        const char *left_nothing;  // what must not be on disk
    } rows[] = {
        {cmd("Add", 2, item("http://elsewhere.example/x", "1", kChr)), "Add 2 404", "http:"},
        {cmd("Replace", 3, item("https:x", "1", kChr)), "Replace 3 404", "https:x"},
        {cmd("Add", 4, item("./_tmp", "1", kChr)), "Add 4 404", "_tmp"},
        {cmd("Add", 5, item("./_report_queue/x", "1", kChr)), "Add 5 404", "_report_queue"},
        {cmd("Add", 6, item("./NewA/desc.xml", "1", kChr)), "Add 6 404", "NewA"},
        {cmd("Replace", 7, item("./NewB/value", "1", kChr)), "Replace 7 404", "NewB"},
        {cmd("Add", 8, item("./NewC/" + long_name, "1", kChr)), "Add 8 404", "NewC"},
        {cmd("Add", 9, item("./NewD/" + long_name, "1", kChr) + item("./NewD/fine", "2", kChr)), "Add 9 404",
         nullptr},
        {cmd("Add", 11, item("./a/../_tmp", "1", kChr)), "Add 11 404", "a"},
        {cmd("Add", 12, item("./n6/a/../b", "1", kChr)), "Add 12 404", "n6"},
        {cmd("Add", 13, item("./n6/trailing/", "1", kChr)), "Add 13 404", "n6"},
        {cmd("Add", 14, item("/abs", "1", kChr)), "Add 14 404", "abs"},
        {cmd("Replace", 15, item("./n6/r/../b", "1", kChr)), "Replace 15 404", "n6"},
        // The tree's root is the tree, no node in it.
        {cmd("Add", 17, item(".", "1", kChr)), "Add 17 404", "value"},
        {cmd("Replace", 18, item("./.", "1", kChr)), "Replace 18 404", "value"},
        // A relative name with a colon past its first name is a node's name as ever.
        {cmd("Add", 10, item("./Srv/a:b", "3", kChr)), "Add 10 200", nullptr},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.command);
        clear_answers();
        run(r.command);
        EXPECT_EQ(statuses(), std::vector<std::string>{r.status});
        if (r.left_nothing) {
            EXPECT_FALSE(treetest::exists(file(r.left_nothing)));
        }
    }
    EXPECT_EQ(value("./NewD/fine"), "2");
    EXPECT_FALSE(treetest::exists(file("NewD/" + long_name)));
    EXPECT_EQ(value("./Srv/a:b"), "3");
    EXPECT_NE(log.text().find("Target http://elsewhere.example/x is an absolute URI, not a node of this tree"),
              std::string::npos);
    // A Get of such a target finds nothing.
    run(cmd("Get", 16, item("http://elsewhere.example/x") + item("./_tmp") + item("./n6/a/../b")));
    EXPECT_EQ(statuses().back(), "Get 16 200");
    int found = 0;
    xmlNodePtr *answered = xml_find_children(xml_find_last_child(body, "Results"), "Item", &found);
    ASSERT_EQ(found, 3);
    for (int i = 0; i < found; ++i)
        EXPECT_NE(xml_find_child(answered[i], "NotFound"), nullptr) << i;
    free(answered);
}

TEST_F(SyncmlTest, ReplaceAddAndDeleteWriteWhatTheyShould) {
    save("./N/old", "before");
    save("./N/kept", "kept");
    save("./N/gone", "x");
    ASSERT_EQ(nodeagent_node_save_int_ck(tree, NODEAGENT_NODE_SENSITIVE | NODEAGENT_NODE_SIGNED, "./N/flags", 0, 7,
                                         nullptr), 0);
    run(cmd("Replace", 2, item("./N/new", "made", kChr) + item("./N/old", "after")) +
        cmd("Replace", 3, item("./N/kept?prop=ACL", "ignored")) + cmd("Add", 4, item("./N/kept", "changed")) +
        cmd("Replace", 5, item("./N/flags", "9", "<Format>int</Format>")) + cmd("Delete", 6, item("./N/gone")) +
        cmd("Delete", 7, item("./N/never")) + cmd("Replace", 8, item("./N/typed", "true", "<Format>bool</Format><Sensitive/>")));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Replace 2 200", "Replace 3 200", "Add 4 200", "Replace 5 200",
                                                    "Delete 6 200", "Delete 7 200", "Replace 8 200"}));
    EXPECT_EQ(value("./N/new"), "made");
    EXPECT_EQ(value("./N/old"), "after");
    EXPECT_EQ(value("./N/kept"), "kept");
    EXPECT_EQ(value("./N/flags"), "9");
    EXPECT_EQ(value("./N/gone"), "<missing>");
    reopen();
    nodeagent_node_t *n = nodeagent_node_find(tree, "./N/flags", 0);
    ASSERT_NE(n, nullptr);
    EXPECT_FALSE(nodeagent_node_is_sensitive(n)) << "Meta Format alone clears the flags";
    EXPECT_FALSE(nodeagent_node_is_signed(n));
    EXPECT_EQ(nodeagent_node_get_format(n), static_cast<nodeagent_node_format_t>(NODE_FORMAT_INT));
    nodeagent_node_free(n);
    n = nodeagent_node_find(tree, "./N/typed", 0);
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(nodeagent_node_is_sensitive(n));
    EXPECT_EQ(nodeagent_node_get_format(n), static_cast<nodeagent_node_format_t>(NODE_FORMAT_BOOL));
    nodeagent_node_free(n);
}

// A node the store will not save (here a raw node marked signed) is answered 500, not 200, and its
// old value, if any, stays.
TEST_F(SyncmlTest, ASaveThatFailsIsAnswered500) {
    save("./F/old", "before");
    const std::string raw_signed = "<Format>raw</Format><Signed/>";
    struct row {
        std::string commands;
        const char *status, *node, *value;
    } rows[] = {
        {cmd("Add", 2, item("./F/new", "x", raw_signed)), "Add 2 500", "./F/new", "<missing>"},
        {cmd("Replace", 3, item("./F/old", "x", raw_signed)), "Replace 3 500", "./F/old", "before"},
        {cmd("Replace", 4, item("./F/made", "x", raw_signed)), "Replace 4 500", "./F/made", "<missing>"},
        {cmd("Replace", 5, item("./F/bad", "x", raw_signed) + item("./F/good", "y", kChr)), "Replace 5 500", "./F/good", "y"},
        // A file where the counter's directory would go.
        {cmd("Results", 6, "<Item><Source><LocURI>./F/file/CountSent</LocURI></Source><Data>3</Data></Item>"),
         "Results 6 500", "./F/file/CountSent", "<missing>"},
    };
    std::ofstream(file("F/file")) << "not a node";
    for (auto &r : rows) {
        SCOPED_TRACE(r.commands);
        run(r.commands);
        EXPECT_EQ(statuses().back(), r.status);
        reopen();
        EXPECT_EQ(value(r.node), r.value);
    }
}

// An Add or Replace Item whose value the node cannot take (a format set from no text, a text for a
// node that holds none) is a failed command: answered 500, and nothing changes. Every format name the
// store knows, on a new and on an existing node; an Add of an existing node leaves it as ever.
TEST_F(SyncmlTest, AValueTheNodeCannotTakeChangesNothing) {
    struct row {
        const char *format, *data;
        const char *stored;  // the node's value as text once taken; nullptr: not taken
    } rows[] = {
        {"bin", "aGk=", "aGk="}, {"bool", "TRUE", "true"}, {"b64", "aGk=", "aGk="}, {"chr", "hi", "hi"},
        {"int", "42", "42"},      {"node", "x", nullptr},   {"null", "x", nullptr}, {"xml", "<a/>", nullptr},
        {"date", "20261216", nullptr}, {"time", "120000", nullptr}, {"float", "1.5", nullptr},
        {"json", "{\"a\":1}", nullptr}, {"raw", "x", nullptr},
        // An empty Data gives a node without value nothing to set.
        {"node", "", ""}, {"null", "", "<none>"}, {"raw", "", "<none>"},
    };
    int id = 2, n = 0;
    for (const auto &r : rows)
        for (const char *command : {"Add", "Replace"})
            for (const bool existing : {false, true}) {
                const std::string path = "./T/n" + std::to_string(++n);
                SCOPED_TRACE(std::string(command) + (existing ? " of an existing node as " : " of a new node as ") +
                             r.format + " with '" + r.data + "' (" + path + ")");
                if (existing)
                    save(path, "hello", NODEAGENT_NODE_SENSITIVE);
                const std::string meta = std::string("<Format>") + r.format + "</Format>";
                clear_answers();
                run(cmd(command, id, "<Item><Target><LocURI>" + path + "</LocURI></Target><Meta>" + meta +
                                         "</Meta><Data>" + r.data + "</Data></Item>"));
                const bool replaced = r.stored && (existing ? std::string(command) == "Replace" : true);
                const bool failed = !r.stored && !(existing && std::string(command) == "Add");
                EXPECT_EQ(statuses(), std::vector<std::string>{std::string(command) + " " + std::to_string(id++) +
                                                               (failed ? " 500" : " 200")});
                reopen();
                nodeagent_node_t *node = nodeagent_node_find(tree, path.c_str(), 0);
                if (!existing && !replaced) {
                    EXPECT_EQ(node, nullptr) << "no node is made";
                    EXPECT_FALSE(treetest::exists(file(path.substr(2))));
                    nodeagent_node_free(node);
                    continue;
                }
                ASSERT_NE(node, nullptr);
                const auto format = nodeagent_node_get_format(node);
                EXPECT_STREQ(node_format_to_str(format), replaced ? r.format : "chr");
                EXPECT_EQ(nodeagent_node_is_sensitive(node) != 0, !replaced) << "the Meta's flags come with the value";
                nodeagent_node_free(node);
                EXPECT_EQ(value(path), replaced ? r.stored : "hello");
            }
    EXPECT_NE(log.text().find("cannot take the Item's value as json, it is left as it was"), std::string::npos);
}

// Other results of a write that the Status shows: a removal that did not happen whole, a raw record
// counter that cannot take the count, a window activation whose node was not saved. A folder that is
// no node (here one without a descriptor) keeps the node above it from being removed: the nodes
// around it go, the node stays whole.
TEST_F(SyncmlTest, AWriteThatDidNotHappenIsNotAnswered200) {
    auto results = [](const std::string &uri, const std::string &data) {
        return cmd("Results", 2, "<Item><Source><LocURI>" + uri + "</LocURI></Source><Data>" + data + "</Data></Item>");
    };
    save("./D/parent/child", "c");
    std::filesystem::create_directory(file("D/parent/no-node"));
    save("./C/CountSent", "2");  // a counter that is no int
    save("./C/Raw/1", "r");
    ASSERT_EQ(nodeagent_node_save_int64(tree, "./E/CountSent", 0, 0, nullptr), 0);
    save("./E/Raw/1", "r");  // a record that cannot be removed: it holds a folder that is no node
    std::filesystem::create_directory(file("E/Raw/1/no-node"));
    save("./E/Raw/2/below", "r");  // a record with a child: it goes whole
    save("./DADiz/UpdateWindow/Other", "x");
    std::ofstream(file("DADiz/UpdateWindow/Active")) << "a file where the node's folder would go";
    struct row {
        std::string commands, status;
    } rows[] = {
        {cmd("Delete", 3, item("./D/parent")), "Delete 3 500"},
        {results("./C/CountSent", "1"), "Results 2 500"},
        {results("./E/CountSent", "2"), "Results 2 500"},
        {cmd("Replace", 4, item("./DADiz/UpdateWindow/Active/Start", "1700000000", "<Format>int</Format>")),
         "Replace 4 500"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.commands);
        clear_answers();
        run(r.commands);
        EXPECT_EQ(statuses(), std::vector<std::string>{r.status});
    }
    reopen();
    EXPECT_EQ(value("./D/parent"), "") << "found, and no child listed";
    EXPECT_EQ(value("./D/parent/child"), "<missing>");
    EXPECT_EQ(value("./C/CountSent"), "2");
    EXPECT_EQ(value("./C/Raw/1"), "r") << "the counter did not move: its records stay";
    EXPECT_EQ(value("./E/Raw/1"), "r");
    EXPECT_EQ(value("./E/Raw/2/below"), "<missing>") << "the records that could go are gone";
    EXPECT_EQ(value("./E/Raw/2"), "<missing>");
    EXPECT_EQ(value("./DADiz/UpdateWindow/Sequence"), "<missing>") << "no activation was stored, none is counted";
}

TEST_F(SyncmlTest, GetAnswersResultsBeforeItsStatus) {
    save("./G/chr", "hello");
    ASSERT_EQ(nodeagent_node_save_json(tree, "./G/json", 0, "{\"a\":1}", nullptr), 0);
    save("./G/secret", "pin", NODEAGENT_NODE_SENSITIVE);
    save("./FUMO/p/PkgVersion", "1.0");
    xmlNewChild(body, nullptr, BAD_CAST "Exec", nullptr);  // a versions report built before
    run(cmd("Get", 2, item("./G/chr") + item("./G/missing")) + cmd("Get", 3, item("./G/json") + item("./G/secret")));
    EXPECT_EQ(order(), (std::vector<std::string>{"Status", "Exec", "Results", "Results", "Status"}));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Get 2 200", "Get 3 200"}));
    xmlNodePtr results = xml_find_child(body, "Results");
    EXPECT_EQ(text_of(xml_find_child(results, "CmdRef")), "2");
    int n = 0;
    xmlNodePtr *items = xml_find_children(results, "Item", &n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(text_of(xml_find_child(xml_find_child(items[0], "Source"), "LocURI")), "./G/chr");
    EXPECT_EQ(text_of(xml_find_child(xml_find_child(items[0], "Meta"), "Format")), "chr");
    EXPECT_EQ(text_of(xml_find_child(items[0], "Data")), "hello");
    EXPECT_NE(xml_find_child(items[1], "NotFound"), nullptr);
    EXPECT_EQ(xml_find_child(items[1], "Meta"), nullptr);
    EXPECT_EQ(text_of(xml_find_child(items[1], "Data")), "");
    free(items);
    items = xml_find_children(xml_next_same_sibling(results), "Item", &n);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(text_of(xml_find_child(xml_find_child(items[0], "Meta"), "Format")), "chr") << "json is answered as chr";
    EXPECT_NE(xml_find_child(xml_find_child(items[1], "Meta"), "Sensitive"), nullptr);
    free(items);
    // Status CmdIDs follow the session's counter, MsgRef the server's message.
    xmlNodePtr first = xml_find_child(body, "Status");
    EXPECT_EQ(text_of(xml_find_child(first, "MsgRef")), "4");
    EXPECT_TRUE(session.flags & OMA_REPLY_PENDING);

    // -e forces NotFound for PkgVersion only.
    do_force_error = 1;
    run(cmd("Get", 4, item("./FUMO/p/PkgVersion") + item("./G/chr")));
    xmlNodePtr last = xml_find_last_child(body, "Results");
    items = xml_find_children(last, "Item", &n);
    ASSERT_EQ(n, 2);
    EXPECT_NE(xml_find_child(items[0], "NotFound"), nullptr);
    EXPECT_EQ(xml_find_child(items[1], "NotFound"), nullptr);
    free(items);
}

TEST_F(SyncmlTest, WithoutASessionNothingIsAnsweredButWritesHappen) {
    run(cmd("Add", 2, item("./R/a", "1", kChr)) + cmd("Get", 3, item("./R/a")) + cmd("Atomic", 4, ""), false);
    EXPECT_EQ(body->children, nullptr);
    EXPECT_EQ(value("./R/a"), "1");
}

TEST_F(SyncmlTest, UpdateWindowActiveCountsEachActivationOnce) {
    auto sequence = [&] { return nodeagent_node_find_int_wd(tree, "./DADiz/UpdateWindow/Sequence", 0, -1); };
    const std::string fmt = "<Format>int</Format>";
    run(cmd("Replace", 2, item("./DADiz/UpdateWindow/Active", "1700000000", fmt)));
    EXPECT_EQ(sequence(), 1);
    run(cmd("Replace", 3, item("./DADiz/UpdateWindow/Active", "1700000500", fmt)));
    EXPECT_EQ(sequence(), 1) << "already active";
    run(cmd("Sequence", 4, cmd("Replace", 5, item("./DADiz/UpdateWindow/Active", "0", fmt)) +
                               cmd("Replace", 6, item("./DADiz/UpdateWindow/Active", "1700000900", fmt))));
    EXPECT_EQ(sequence(), 2) << "a new activation counts again";
}

TEST_F(SyncmlTest, CountSentRemovesTheRawRecordsTheServerHas) {
    auto results = [](const std::string &uri, const std::string &data) {
        return cmd("Results", 2, "<Item><Source><LocURI>" + uri + "</LocURI></Source><Data>" + data + "</Data></Item>");
    };
    ASSERT_EQ(nodeagent_node_save_int64(tree, "./A/CountSent", 0, 2, nullptr), 0);
    for (int i = 1; i <= 7; ++i)
        save("./A/Raw/" + std::to_string(i), "r");
    save("./A/Raw/x4", "r");
    struct {
        const char *data;
        const char *count;
    } nothing[] = {{"0", "2"}, {"abc", "2"}, {"2", "2"}, {"1", "2"}, {"99999999999999999999999", "2"}};
    for (auto &c : nothing) {
        SCOPED_TRACE(c.data);
        run(results("./A/CountSent", c.data));
        EXPECT_EQ(value("./A/CountSent"), c.count);
        EXPECT_EQ(value("./A/Raw/3"), "r");
    }
    run(results("./A/CountSent", "5"));
    EXPECT_EQ(value("./A/CountSent"), "5");
    for (int i = 1; i <= 7; ++i)
        EXPECT_EQ(value("./A/Raw/" + std::to_string(i)), i >= 3 && i <= 5 ? "<missing>" : "r") << i;
    EXPECT_EQ(value("./A/Raw/x4"), "r");
    // A count near 2^64 costs no more than the records there are.
    run(results("./A/CountSent", "18446744073709551615"));
    EXPECT_EQ(value("./A/Raw/7"), "<missing>");
    // A counter that does not exist yet is made; another last segment does nothing.
    run(results("./B/CountSent", "3") + results("./B/Other", "3"));
    EXPECT_EQ(value("./B/CountSent"), "3");
    EXPECT_EQ(value("./B/Other"), "<missing>");
    EXPECT_EQ(statuses().back(), "Results 2 200");
}

// Where downloads are written is the unit's own setting: no spelling of the node, no node below it
// and no kind of write lets a server change it; the server may still read it.
TEST_F(SyncmlTest, TheServerCannotMoveTheDownloadDirectory) {
    save("./DADiz/TmpDir", "/data/tmp");
    struct row {
        const char *what;
        std::string commands;
        const char *status;
    } rows[] = {
        {"Replace", cmd("Replace", 2, item("./DADiz/TmpDir", "/etc", kChr)), "Replace 2 425"},
        {"another spelling", cmd("Replace", 3, item("DADiz//./TmpDir", "/etc", kChr)), "Replace 3 425"},
        {"a node below it", cmd("Add", 4, item("./DADiz/TmpDir/x", "1", kChr)), "Add 4 425"},
        {"Delete", cmd("Delete", 5, item("./DADiz/TmpDir")), "Delete 5 425"},
        {"a counter below it",
         cmd("Results", 6, "<Item><Source><LocURI>./DADiz/TmpDir/CountSent</LocURI></Source><Data>3</Data></Item>"),
         "Results 6 425"},
        {"one Item of several", cmd("Replace", 7, item("./DADiz/TmpDir", "/etc", kChr) + item("./DADiz/Other", "o", kChr)),
         "Replace 7 425"},
        {"a Get", cmd("Get", 8, item("./DADiz/TmpDir")), "Get 8 200"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        run(r.commands);
        EXPECT_EQ(statuses().back(), r.status);
        EXPECT_EQ(value("./DADiz/TmpDir"), "/data/tmp");
    }
    EXPECT_EQ(value("./DADiz/Other"), "o") << "the other Items of the command are written";
    EXPECT_NE(log.text().find("Node ./DADiz/TmpDir is set by the unit only, not by the server"), std::string::npos);
    xmlNodePtr results = xml_find_last_child(body, "Results");
    EXPECT_EQ(text_of(xml_find_child(xml_find_child(results, "Item"), "Data")), "/data/tmp");
}

// The reply bound counts what goes on the wire: each "&" is sent as "&amp;", a carriage return as
// "&#13;", "<" as "&lt;", in the value and in the path alike.
TEST_F(SyncmlTest, TheReplyBoundCountsTheTextAsSent) {
    struct row {
        const char *what;
        std::string path, value;
        bool full;
    } rows[] = {
        {"plain text", "./W/plain", std::string(1000, 'a'), false},
        {"ampersands", "./W/amp", std::string(1000, '&'), true},
        {"carriage returns", "./W/cr", std::string(1000, '\r'), true},
        {"less-than signs", "./W/lt", std::string(1000, '<'), true},
        {"a path of ampersands", "./W/" + std::string(200, '&') + "/" + std::string(200, '&') + "/" + std::string(200, '&'),
         "v", true},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        save(r.path, r.value);
        session.flags = 0;
        session.reply_size = 0;
        session.reply_limit = 2500;
        std::string uri;
        for (char c : r.path)
            uri += c == '&' ? std::string("&amp;") : std::string(1, c);
        run(cmd("Get", 2, item(uri)));
        EXPECT_EQ((session.flags & OMA_REPLY_FULL) != 0, r.full) << session.reply_size;
    }
}

// Every parent node an Add makes is work of the message: two deep Adds pass a bound of 100 that their
// commands alone (four) would not. The command that would pass it is weighed before it runs: nothing
// of the second Add or of what follows is made, and each of them is answered 417.
TEST_F(SyncmlTest, ParentsAnAddMakesCountAgainstTheMessagesWork) {
    std::string deep_a = ".", deep_b = ".";
    for (int i = 0; i < 60; ++i) {
        deep_a += "/a" + std::to_string(i);
        deep_b += "/b" + std::to_string(i);
    }
    session.work_limit = 100;
    run(cmd("Add", 2, item(deep_a, "1", kChr)) + cmd("Add", 3, item(deep_b, "2", kChr)) +
        cmd("Replace", 4, item("./W/after", "3", kChr)));
    EXPECT_EQ(value(deep_a), "1");
    EXPECT_EQ(value("./b0"), "<missing>") << "the second Add makes no parent";
    EXPECT_EQ(value("./W/after"), "<missing>") << "nothing runs after the bound";
    EXPECT_TRUE(session.flags & OMA_OVER_WORK);
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Add 2 200", "Add 3 417", "Replace 4 417"}));
    EXPECT_LE(session.work, session.work_limit);
    EXPECT_EQ(syncml_message_stops(&session), 0) << "the message is answered";

    // A counter made by a Results pays for its parents too.
    session = oma_package{};
    session.cmd_id = 1;
    session.work_limit = 20;
    clear_answers();
    run(cmd("Results", 5, "<Item><Source><LocURI>" + deep_b + "/CountSent</LocURI></Source><Data>3</Data></Item>"));
    EXPECT_EQ(value("./b0"), "<missing>");
    EXPECT_TRUE(session.flags & OMA_OVER_WORK);
    EXPECT_EQ(statuses(), std::vector<std::string>{"Results 5 417"});

    // Items of one command that share new parents pay for them once; a Sequence past the bound is
    // answered with each of its children.
    session = oma_package{};
    session.cmd_id = 1;
    session.work_limit = 7;
    clear_answers();
    run(cmd("Add", 6, item("./S1/p/q/a", "1", kChr) + item("./S1/p/q/b", "2", kChr) + item("./S1/p/q/c", "3", kChr)) +
        cmd("Sequence", 7, cmd("Add", 8, item("./S2/x", "4", kChr)) + cmd("Get", 9, item("./S1/p/q/a"))));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"Add 6 200", "Add 8 417", "Get 9 417", "Sequence 7 417"}));
    EXPECT_EQ(value("./S1/p/q/c"), "3");
    EXPECT_EQ(value("./S2/x"), "<missing>");
    EXPECT_EQ(session.work, 7u) << "one command, three Items, three new parents";

    // A node that an earlier Item of the command makes and a later one puts a child under is
    // converted by that save, and costs one more: the weight before the run is the work it takes.
    struct row {
        size_t limit;
        const char *status, *value;
    } rows[] = {{4, "Add 10 417", "<missing>"}, {5, "Add 10 200", "7"}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.limit);
        session = oma_package{};
        session.cmd_id = 1;
        session.work_limit = r.limit;
        clear_answers();
        const std::string top = "./L" + std::to_string(r.limit);
        run(cmd("Add", 10, item(top + "/x", "6", kChr) + item(top + "/x/y", "7", kChr)));
        EXPECT_EQ(statuses(), std::vector<std::string>{r.status});
        EXPECT_EQ(value(top + "/x/y"), r.value);
        EXPECT_EQ(value(top + "/x") == "<missing>", r.limit == 4) << "nothing of a refused command is made";
        EXPECT_LE(session.work, r.limit);
    }
}

// A stop (the run flag cleared) ends the message between commands: what ran before it stays done,
// nothing after it runs, and the session record says why.
TEST_F(SyncmlTest, AStopEndsTheMessageBetweenCommands) {
    save("./S/held", "before");
    // The second command waits for this node until the test has cleared the run flag.
    nodeagent_node_t *held = nodeagent_node_find(tree, "./S/held", 0);
    ASSERT_NE(held, nullptr);
    std::thread worker([&] {
        run(cmd("Replace", 2, item("./S/a", "1", kChr)) + cmd("Replace", 3, item("./S/held", "after", kChr)) +
            cmd("Replace", 4, item("./S/b", "2", kChr)) + cmd("Sequence", 5, cmd("Replace", 6, item("./S/c", "3", kChr))));
    });
    for (int i = 0; i < 60000 && !treetest::exists(file("S/a/value")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    keep_running.store(0);
    nodeagent_node_free(held);
    worker.join();
    keep_running.store(1);
    // The Replace of the held node finishes or never starts, as the stop met it; none after it runs.
    EXPECT_EQ(value("./S/a"), "1");
    EXPECT_EQ(value("./S/b"), "<missing>");
    EXPECT_EQ(value("./S/c"), "<missing>");
    EXPECT_TRUE(session.flags & OMA_STOPPING);
}

TEST(UriQuery, SplitsTheQueryIntoItems) {
    struct {
        const char *text;
        std::vector<std::pair<std::string, std::string>> items;  // "<none>" for an item without value
        size_t count;
    } rows[] = {
        {"./a/b", {}, 0},
        {"./a/b?", {}, 0},
        {"./a/b?prop=ACL", {{"prop", "ACL"}}, 1},
        {"./a?prop&list=Struct", {{"prop", "<none>"}, {"list", "Struct"}}, 2},
        {"./a?x=1&&x=2&=v", {{"x", "2"}, {"", "v"}}, 2},
        {"./a?q=a=b?c", {{"q", "a=b?c"}}, 1},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.text);
        uri_query_item *t = parse_uri_query(r.text);
        EXPECT_EQ(t ? HASH_COUNT(t) : 0u, r.count);
        for (auto &[name, v] : r.items) {
            int found = 0;
            const char *value = uri_query_value(t, name.c_str(), &found);
            EXPECT_TRUE(found) << name;
            EXPECT_EQ(value ? value : "<none>", v);
        }
        free_uri_query(t);
    }
}

TEST_F(SyncmlTest, TheLoggedFormRedactsSecretsByMetaAndByNode) {
    save("./S/pin", "1234", NODEAGENT_NODE_SENSITIVE);
    save("./S/plain", "visible");
    const std::string message =
        "<SyncML xmlns='SYNCML:SYNCML1.2'><SyncBody>" + cmd("Replace", 2, item("./S/pin", "secret-a") + item("./S/plain", "visible-b") +
        item("./S/new", "secret-c", "<Format>chr</Format><Sensitive/>") +
        item("./DMAcc/Vantrelli/AppAuth/srv/AAuthData/PrivateKey", "secret-d") +
        item("./DADiz/Broker/PrivateKeyPass?x=1", "secret-e") + item("./DMAcc/Other/AppAddr/x", "visible-f") +
        // Other spellings of the same credential nodes.
        item("./DMAcc/Vantrelli/./AppAuth/srv/AAuthSecret", "secret-h") +
        item("./DMAcc//Vantrelli/AppAuth/srv/AAuthSecret", "secret-i") +
        item("./DADiz/Broker/./PrivateKey", "secret-j") + item(".//DADiz///Broker/PrivateKeyPassword", "secret-k") +
        item("DMAcc/Vantrelli/AppAuth", "secret-l") + item("./DMAcc/x/../Vantrelli/AppAuth/srv/y", "secret-m") +
        item("./DMAcc/Vantrelli/AppAuthor/x", "visible-n") + item("./DADiz/Brokers/PrivateKey", "visible-o")) +
        "<Results><CmdID>3</CmdID><Item><Source><LocURI>./S/pin</LocURI></Source><Data>secret-g</Data></Item></Results>"
        "</SyncBody></SyncML>";
    xmlDocPtr d = xmlReadMemory(message.data(), static_cast<int>(message.size()), nullptr, "UTF-8", 0);
    ASSERT_NE(d, nullptr);
    char *safe = safe_syncml_tree(tree, d);
    std::string s = safe;
    free(safe);
    xmlFreeDoc(d);
    EXPECT_EQ(s.find("secret-"), std::string::npos) << s;
    EXPECT_NE(s.find("visible-b"), std::string::npos);
    EXPECT_NE(s.find("visible-f"), std::string::npos);
    EXPECT_NE(s.find("visible-n"), std::string::npos);
    EXPECT_NE(s.find("visible-o"), std::string::npos);
    EXPECT_NE(s.find("-redacted-"), std::string::npos);
}

}  // namespace
