// Whole OMA-DM sessions against the management server stand-in's OMA-DM endpoint: the messages on the
// wire, the sota-reports on the bus, what the server's commands leave in the tree, and how sessions end.
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlsave.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../runtime/runtime_fixture.hpp"
#include "core/alloc.h"
#include "core/options.h"
#include "core/xml_util.h"
#include "crypto/crypto_fixture.hpp"
#include "support/fake_engine.h"
#include "http_fixture.h"
#include "oma_context.h"
#include "runtime/message_tasks.h"
#include "runtime/task.h"
#include "session/message_text.h"
#include "session/oma_session.h"
#include "session/report_queue.h"
#include "session/server_account.h"

namespace {

using mgmtserver::OmaScript;
using mgmtserver::OmaTurn;

const char kDevId[] = "urn:vantrelli:device:unit-1";

std::string get_cmd(int id, const std::string &uri) {
    return "<Get><CmdID>" + std::to_string(id) + "</CmdID><Item><Target><LocURI>" + uri +
           "</LocURI></Target></Item></Get>";
}
std::string replace_cmd(int id, const std::string &uri, const std::string &data, const std::string &meta) {
    return "<Replace><CmdID>" + std::to_string(id) + "</CmdID><Item><Target><LocURI>" + uri +
           "</LocURI></Target><Meta>" + meta + "</Meta><Data>" + data + "</Data></Item></Replace>";
}

// A client message as the server received it, parsed.
struct message {
    xmlDocPtr doc;
    explicit message(const std::string &body)
        : doc(xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, "UTF-8", 0)) {}
    ~message() { xmlFreeDoc(doc); }
    xmlNodePtr header() const { return xml_find_child(xmlDocGetRootElement(doc), "SyncHdr"); }
    xmlNodePtr body() const { return xml_find_child(xmlDocGetRootElement(doc), "SyncBody"); }
    static std::string text(xmlNodePtr e) {
        char *t = xml_get_text(e);
        std::string s = t ? t : "<none>";
        free(t);
        return s;
    }
    std::string hdr(const char *name) const { return text(xml_find_child(header(), name)); }
};

struct OmaSessionTest : httptest::HttpTest {
    omatest::tree_context context;

    void SetUp() override {
        HttpTest::SetUp();
        fake_engine_reset();
        save_chr("./DMAcc/Vantrelli/AppAddr/srv/AddrType", "URI", 0);
        save_chr("./DMAcc/Vantrelli/AppAddr/srv/Addr", server->url("/dm"));
        free(tree->device_id);
        tree->device_id = f_strdup(kDevId);
        rt::attach_messaging(tree);
        rt::recording_transport::clear();
    }
    void TearDown() override {
        drop_waiting_tasks(tree);
        free(tree->wsi);
        tree->wsi = nullptr;
        fake_engine_reset();
        debug = 0;
        HttpTest::TearDown();
    }
    void script(std::vector<OmaTurn> turns, bool endless = false) {
        OmaScript s;
        s.path = "/dm/";
        s.turns = std::move(turns);
        s.repeat_last = endless;
        server->set_oma(std::move(s));
    }
    // The packages of ./FUMO as the update context the engine would build.
    void with_context() {
        context.build(tree);
        update_context *c = context.get();
        fake_engine::answer().get_context = [c](nodeagent_tree_t *) { return c; };
    }
    // Starts a session and runs its "server-talk" turns as the task runtime would, one after another.
    void run_session() {
        start_session(tree);
        for (int turns = 0; turns < 20; ++turns) {
            server_talk_payload p{};
            pthread_mutex_lock(&task_lock);
            task *found = nullptr;
            if (tree->queued_task && strcmp(tree->queued_task->name, "server-talk") == 0)
                found = tree->queued_task;
            for (task *t = tree->task_queue; t && !found; t = t->next)
                if (strcmp(t->name, "server-talk") == 0)
                    found = t;
            if (found) {
                p = *TASK_PAYLOAD(found, server_talk_payload);
                remove_pending_task(found);
            }
            pthread_mutex_unlock(&task_lock);
            if (!found)
                return;
            oma_respond(tree, p.session, p.answer);
        }
        FAIL() << "the session did not end";
    }
    // The stage or error of every sota-report sent so far, in order.
    std::vector<std::string> reports() {
        std::vector<std::string> out;
        for (auto &m : rt::recording_transport::take())
            if (rt::json_at(m.json, "/type") == "\"orvix.sota-report\"") {
                std::string stage = rt::json_at(m.json, "/body/stage"), error = rt::json_at(m.json, "/body/error");
                out.push_back(!error.empty() && error != "null" ? error : stage);
            }
        return out;
    }
    bool logged(const std::string &line) { return log.text().find(line) != std::string::npos; }
    std::string value_of(const std::string &path) {
        char *v = nodeagent_node_find_chr(tree, path.c_str(), 0);
        std::string s = v ? v : "<missing>";
        free(v);
        return s;
    }
    // The process's peak resident size in bytes; peak_rss_reset starts a new peak at the current size.
    static size_t peak_rss() {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0)
                return std::stoull(line.substr(6)) * 1024;
        return 0;
    }
    static size_t peak_rss_reset() {
        std::ofstream("/proc/self/clear_refs") << "5";
        return peak_rss();
    }
};

std::string item_of(const std::string &uri) {
    return "<Item><Target><LocURI>" + uri + "</LocURI></Target><Meta><Format>chr</Format></Meta><Data>x</Data></Item>";
}

TEST_F(OmaSessionTest, FirstMessageAnsweringTurnAndEnd) {
    save_chr("./FUMO/pkg1/PkgVersion", "1.0", 0);
    save_chr("./FUMO/pkg1/Ext/Correlator", "corr-1", 0);
    save_chr("./FUMO/pkg%202/Ext/Other", "x", 0);
    save_chr("./DevInfo/DevId", kDevId, 0);
    ASSERT_EQ(nodeagent_node_save_int(tree, "./DADiz/SessionID", 0, 41, nullptr), 0);
    with_context();
    script({{.session_id = "srv-77",
             .commands = get_cmd(2, "./DevInfo/DevId") + get_cmd(3, "./FUMO/pkg1/PkgVersion") +
                         replace_cmd(4, "./X/written", "hi", "<Format>chr</Format>")}});
    run_session();

    auto msgs = server->oma_messages();
    ASSERT_EQ(msgs.size(), 2u);
    message first(msgs[0].body);
    ASSERT_NE(first.doc, nullptr) << msgs[0].body;
    EXPECT_EQ(first.hdr("VerDTD"), "1.2");
    EXPECT_EQ(first.hdr("VerProto"), "DM/1.2");
    EXPECT_EQ(first.hdr("SessionID"), "2a");
    EXPECT_EQ(first.hdr("MsgID"), "0");
    EXPECT_EQ(message::text(xml_find_child(xml_find_child(first.header(), "Target"), "LocURI")), server->url("/dm/"));
    EXPECT_EQ(msgs[0].source, kDevId);
    EXPECT_EQ(msgs[0].commands, (std::vector<std::string>{"Exec", "Replace", "Alert", "Final"}));
    xmlNodePtr exec = xml_find_child(first.body(), "Exec");
    EXPECT_EQ(exec->children->next ? std::string(reinterpret_cast<const char *>(exec->children->next->name)) : "",
              "CmdID") << "the CmdID follows the first Item";
    EXPECT_EQ(message::text(xml_find_child(exec, "CmdID")), "1");
    EXPECT_EQ(msgs[0].replaced, (std::vector<std::pair<std::string, std::string>>{
                                    {"./FUMO/pkg1/PkgVersion", "1.0"}, {"./FUMO/pkg1/Ext/Correlator", "corr-1"}}));
    EXPECT_EQ(message::text(xml_find_child(xml_find_child(first.body(), "Replace"), "CmdID")), "2");
    xmlNodePtr alert = xml_find_child(first.body(), "Alert");
    EXPECT_EQ(message::text(xml_find_child(alert, "CmdID")), "3");
    EXPECT_EQ(message::text(xml_find_child(alert, "Data")), "1201");

    message second(msgs[1].body);
    EXPECT_EQ(second.hdr("MsgID"), "1");
    EXPECT_EQ(second.hdr("SessionID"), "srv-77");
    EXPECT_EQ(msgs[1].commands,
              (std::vector<std::string>{"Status", "Results", "Results", "Status", "Status", "Final"}));
    EXPECT_EQ(message::text(xml_find_child(xml_find_child(second.body(), "Status"), "MsgRef")), "1");
    EXPECT_EQ(msgs[1].results, (std::vector<std::pair<std::string, std::string>>{
                                   {"./DevInfo/DevId", kDevId}, {"./FUMO/pkg1/PkgVersion", "1.0"}}));

    EXPECT_EQ(reports(), (std::vector<std::string>{"\"DCS_SOTA_TALK\"", "\"DCS_SOTA_REPLY\"", "\"DCS_SOTA_REPLY\""}));
    EXPECT_EQ(nodeagent_node_find_int_wd(tree, "./DADiz/SessionID", 0, 0), 42);
    char *written = nodeagent_node_find_chr(tree, "./X/written", 0);
    EXPECT_STREQ(written, "hi");
    free(written);
    EXPECT_TRUE(logged("[P] OMA-SESSION: success: TRUE"));
    EXPECT_TRUE(logged(", 2 requests)"));
    EXPECT_TRUE(logged("(OMA exchange completed)"));
    EXPECT_EQ(rt::waiting_task_names(tree), std::vector<std::string>{"update"});
    EXPECT_EQ(nodeagent_node_find_bool_wd(tree, "./DMAcc/Vantrelli/AppAddr/srv/UseReportQueue", 0, -1), 0);
    EXPECT_FALSE(fake_engine::calls("free_context").empty());
}

TEST_F(OmaSessionTest, HowSessionsEnd) {
    std::string deep;
    for (int i = 0; i < 300; ++i)
        deep += "<a>";
    for (int i = 0; i < 300; ++i)
        deep += "</a>";
    struct row {
        const char *what;
        std::vector<OmaTurn> turns;
        bool endless;
        std::vector<std::string> reports;
        const char *line;
        size_t messages;
    } rows[] = {
        {"endless answers", {{.commands = get_cmd(2, "./DevInfo/DevId")}}, true,
         {}, "Too many OMA replies (11)", 11},
        {"no escaped-node-path", {{.features = "latest-inst"}}, false, {"\"DCE_SERVER\""},
         "Server does not support escaped node paths, please upgrade server, refusing to do OMA", 1},
        {"401", {{.status = 401}}, false, {"\"DCE_AUTH\""}, "Server response is 401", 1},
        {"403", {{.status = 403}}, false, {"\"DCE_AUTH\""}, "Server response is 403", 1},
        {"500", {{.status = 500}}, false, {"\"DCE_SERVER\""}, "Server response is 500", 1},
        {"a 200 that is not XML", {{.raw_body = "this is <not xml"}}, false, {"\"DCE_SERVER\""},
         "[P] OMA-SESSION: success: FALSE", 1},
        {"nesting beyond libxml2's default depth", {{.raw_body = "<SyncML>" + deep + "</SyncML>"}}, false,
         {"\"DCE_SERVER\""}, "[P] OMA-SESSION: success: FALSE", 1},
        // Reading stops at the HTTP layer's bound on a body held in memory.
        {"a 200 whose body never ends", {{.endless = true}}, false, {"\"DCE_HTTP\""}, "Response body too large", 1},
        // A server message is bounded below that: its copy in the parser and its text in the document
        // count too.
        {"a message larger than a server message may be",
         {{.raw_body = "<SyncML><SyncHdr/><SyncBody>" + std::string(OMA_MAX_ANSWER_BYTES, ' ') + "</SyncBody></SyncML>"}},
         false, {"\"DCE_HTTP\""}, "Response body too large", 1},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        log.text();
        script(r.turns, r.endless);
        rt::recording_transport::clear();
        run_session();
        auto got = reports();
        std::vector<std::string> errors;
        for (auto &g : got)
            if (g.find("DCS_") == std::string::npos)
                errors.push_back(g);
        EXPECT_EQ(errors, r.reports);
        EXPECT_TRUE(logged(r.line));
        EXPECT_TRUE(logged("[P] OMA-SESSION: success: FALSE"));
        EXPECT_EQ(server->oma_messages().size(), r.messages);
        drop_waiting_tasks(tree);
    }
}

// The MsgID of a server message: a valid one becomes MsgRef and the next MsgID counts on; without a
// valid one MsgRef stays and the next MsgID is MsgRef + 1.
TEST_F(OmaSessionTest, TheServerMsgIdRule) {
    struct row {
        const char *what, *header;
        const char *msg_id, *msg_ref;
    } rows[] = {
        {"valid", "<MsgID>7</MsgID>", "2", "7"},
        {"missing", "", "6", "5"},
        {"empty", "<MsgID/>", "6", "5"},
        {"a leading blank", "<MsgID> 7</MsgID>", "6", "5"},
        {"signed", "<MsgID>+7</MsgID>", "6", "5"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::string second = std::string("<SyncML><SyncHdr><VerDTD>1.2</VerDTD><VerProto>DM/1.2</VerProto>") + r.header +
                             "</SyncHdr><SyncBody>" + get_cmd(2, "./DevInfo/DevId") + "<Final/></SyncBody></SyncML>";
        script({{.msg_id = 5, .commands = get_cmd(2, "./DevInfo/DevId")}, {.raw_body = second}});
        run_session();
        auto msgs = server->oma_messages();
        ASSERT_EQ(msgs.size(), 3u);
        message third(msgs[2].body);
        EXPECT_EQ(third.hdr("MsgID"), r.msg_id);
        EXPECT_EQ(message::text(xml_find_child(xml_find_child(third.body(), "Status"), "MsgRef")), r.msg_ref);
        drop_waiting_tasks(tree);
    }
}

// A server message beyond what one message may ask (commands, or the size of their answer) is not
// answered: nothing past the bound runs and the session ends as failed. A message whose work passes
// its bound only through the parent nodes its Adds make runs up to the command that would pass it,
// and every command is answered: those that ran with their status, the rest with 417.
TEST_F(OmaSessionTest, TheBoundsOfOneMessage) {
    for (int i = 0; i < 40; ++i)
        save_chr("./Many/n" + std::to_string(i), std::string(100, 'v'), 0);
    std::string gets;
    for (int i = 0; i < 40; ++i)
        gets += get_cmd(2 + i, "./Many/n" + std::to_string(i));
    auto replaces = [](const std::string &under) {
        std::string out;
        for (int i = 0; i < 5; ++i)
            out += replace_cmd(50 + i, under + "/r" + std::to_string(i), "x", "<Format>chr</Format>");
        return out;
    };
    // Two Adds of 60 levels: four commands, but 118 parent nodes to make.
    std::string deep_adds;
    for (const char *top : {"./D1", "./D2"}) {
        std::string path = top;
        for (int i = 0; i < 59; ++i)
            path += "/l" + std::to_string(i);
        deep_adds += replace_cmd(deep_adds.empty() ? 95 : 96, path, "x", "<Format>chr</Format>");
    }
    // 40 Gets and 5 Replaces of one Item each: 90 commands, and the Replaces' parent node.
    struct row {
        const char *what;
        int max_commands, max_reply;
        std::string under, commands;
        const char *line;
        int made;       // nodes written under `under`
        size_t statuses;  // in the answer; 0: no answer is sent
        size_t refused;   // of them answered 417
    } rows[] = {
        {"within both bounds (./M1 made as a parent counts one)", 91, 0, "./M1", gets + replaces("./M1"),
         "[P] OMA-SESSION: success: TRUE", 5, 45, 0},
        {"one command too many", 89, 0, "./M2", gets + replaces("./M2"),
         "Server message carries more than 89 commands, not processed", 0, 0, 0},
        {"an Item counts as a command", 3, 0, "./M3",
         "<Replace><CmdID>2</CmdID>" + item_of("./M3/r0") + item_of("./M3/r1") + item_of("./M3/r2") + "</Replace>",
         "Server message carries more than 3 commands, not processed", 0, 0, 0},
        {"inside a Sequence", 4, 0, "./M4", "<Sequence><CmdID>1</CmdID>" + replaces("./M4") + "</Sequence>",
         "Server message carries more than 4 commands, not processed", 0, 0, 0},
        {"an answer beyond the reply bound", 0, 2000, "./M5", gets + replaces("./M5"),
         "Answer to the server's message exceeds 2000 bytes, not sent", 0, 0, 0},
        {"the parent nodes Adds make are work too", 100, 0, "./M6", deep_adds + replaces("./M6"),
         "Server message needs more than 100 commands and new parent nodes, the rest is not run and answered 417", 0,
         7, 6},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        log.text();
        ASSERT_EQ(nodeagent_node_save_int(tree, "./DADiz/Config/OMAMaxCommands", 0, r.max_commands, nullptr), 0);
        ASSERT_EQ(nodeagent_node_save_int(tree, "./DADiz/Config/OMAMaxReplySize", 0, r.max_reply, nullptr), 0);
        script({{.commands = r.commands}});
        rt::recording_transport::clear();
        run_session();
        EXPECT_TRUE(logged(r.line));
        auto msgs = server->oma_messages();
        EXPECT_EQ(msgs.size(), r.statuses ? 2u : 1u) << "a message over a bound is not answered";
        if (!r.statuses) {
            EXPECT_EQ(reports().back(), "\"DCE_SERVER\"");
        } else if (msgs.size() == 2) {
            message answer(msgs[1].body);
            size_t statuses = 0, refused = 0;
            for (xmlNodePtr c = answer.body()->children; c; c = c->next)
                if (xmlStrEqual(c->name, BAD_CAST "Status")) {
                    ++statuses;
                    refused += message::text(xml_find_child(c, "Data")) == "417";
                }
            EXPECT_EQ(statuses, r.statuses) << "every command is answered";
            EXPECT_EQ(refused, r.refused);
            EXPECT_TRUE(logged("[P] OMA-SESSION: success: TRUE"));
        }
        int made = 0;
        for (int i = 0; i < 5; ++i)
            made += value_of(r.under + "/r" + std::to_string(i)) == "x";
        EXPECT_EQ(made, r.made);
        drop_waiting_tasks(tree);
    }
}

// The work bound is one message's: a message that passed it has its rest answered 417, and the next
// message of the session starts with nothing spent and nothing refused.
TEST_F(OmaSessionTest, TheWorkBoundIsOneMessagesNotTheSessions) {
    save_chr("./Kept/v", "kept");
    ASSERT_EQ(nodeagent_node_save_int(tree, "./DADiz/Config/OMAMaxCommands", 0, 50, nullptr), 0);
    // Two commands, but 59 parent nodes to make.
    std::string deep = "./Deep";
    for (int i = 0; i < 59; ++i)
        deep += "/l" + std::to_string(i);
    script({{.commands = replace_cmd(2, deep, "x", "<Format>chr</Format>") + get_cmd(3, "./Kept/v")},
            {.commands = get_cmd(4, "./Kept/v") + replace_cmd(5, "./Later/made", "y", "<Format>chr</Format>")}});
    run_session();
    auto msgs = server->oma_messages();
    ASSERT_EQ(msgs.size(), 3u);
    auto codes = [](const std::string &body) {
        message m(body);
        std::vector<std::string> out;
        for (xmlNodePtr c = m.body()->children; c; c = c->next)
            if (xmlStrEqual(c->name, BAD_CAST "Status"))
                out.push_back(message::text(xml_find_child(c, "Cmd")) + " " +
                              message::text(xml_find_child(c, "Data")));
        return out;
    };
    EXPECT_EQ(codes(msgs[1].body), (std::vector<std::string>{"Replace 417", "Get 417"}));
    EXPECT_EQ(codes(msgs[2].body), (std::vector<std::string>{"Get 200", "Replace 200"}));
    EXPECT_EQ(msgs[2].results, (std::vector<std::pair<std::string, std::string>>{{"./Kept/v", "kept"}}));
    EXPECT_EQ(value_of("./Later/made"), "y");
    EXPECT_EQ(value_of(deep), "<missing>");
    EXPECT_TRUE(logged("[P] OMA-SESSION: success: TRUE"));
}

// What a client message answers, in its order: "Cmd CmdRef Data" of each Status (the header's left
// out), and of each Results Item its LocURI with "NotFound" or with its Format and Data.
std::vector<std::string> answers_of(const std::string &body) {
    message m(body);
    std::vector<std::string> out;
    for (xmlNodePtr c = m.body() ? m.body()->children : nullptr; c; c = c->next) {
        if (xmlStrEqual(c->name, BAD_CAST "Status") && message::text(xml_find_child(c, "Cmd")) != "SyncHdr")
            out.push_back(message::text(xml_find_child(c, "Cmd")) + " " + message::text(xml_find_child(c, "CmdRef")) +
                          " " + message::text(xml_find_child(c, "Data")));
        if (!xmlStrEqual(c->name, BAD_CAST "Results"))
            continue;
        for (xmlNodePtr i = c->children; i; i = i->next) {
            if (!xmlStrEqual(i->name, BAD_CAST "Item"))
                continue;
            std::string uri = message::text(xml_find_child(xml_find_child(i, "Source"), "LocURI"));
            if (xml_find_child(i, "NotFound"))
                out.push_back(uri + " NotFound");
            else
                out.push_back(uri + " " + message::text(xml_find_child(xml_find_child(i, "Meta"), "Format")) + " '" +
                              message::text(xml_find_child(i, "Data")) + "'");
        }
    }
    return out;
}

// A server's Delete of an interior node takes the node and everything below it, children before their
// parent: nothing of it is found afterwards, in the same message or a later one, and a node made again
// under its name is empty. A subtree larger than what the message's bound leaves is removed as far as
// the bound allows and answered 417; the server's next Delete finishes it. After every message each node
// folder of the tree is a whole node under a whole parent.
TEST_F(OmaSessionTest, ADeleteTakesTheWholeSubtree) {
    // ./Big: 40 leaves and 20 interior nodes of one leaf each, 81 nodes.
    for (int i = 0; i < 40; ++i)
        save_chr("./Big/l" + std::to_string(i), "v", 0);
    for (int i = 0; i < 20; ++i)
        save_chr("./Big/i" + std::to_string(i) + "/leaf", "v", 0);
    ASSERT_EQ(nodeagent_node_save_int(tree, "./DADiz/Config/OMAMaxCommands", 0, 50, nullptr), 0);
    const char chr[] = "<Format>chr</Format>";
    auto add = [](int id, const std::string &uri, const std::string &meta, const std::string &data) {
        return "<Add><CmdID>" + std::to_string(id) + "</CmdID><Item><Target><LocURI>" + uri +
               "</LocURI></Target><Meta>" + meta + "</Meta>" + (data.empty() ? "" : "<Data>" + data + "</Data>") +
               "</Item></Add>";
    };
    auto del = [](int id, const std::string &uri) {
        return "<Delete><CmdID>" + std::to_string(id) + "</CmdID><Item><Target><LocURI>" + uri +
               "</LocURI></Target></Item></Delete>";
    };
    const std::vector<std::string> old_paths = {"./Old", "./Old/Name", "./Old/AppAuth", "./Old/AppAuth/S",
                                                "./Old/AppAuth/S/Secret"};
    auto gets = [](int id, const std::vector<std::string> &paths) {
        std::string out;
        for (const auto &p : paths)
            out += get_cmd(id++, p);
        return out;
    };
    auto not_found = [](int id, const std::vector<std::string> &paths) {
        std::vector<std::string> out;
        for (const auto &p : paths) {
            out.push_back(p + " NotFound");
            out.push_back("Get " + std::to_string(id++) + " 200");
        }
        return out;
    };
    auto then = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct row {
        const char *what;
        std::string commands;
        std::vector<std::string> answers;
        std::string top;  // the folder whose node folders are counted afterwards
        size_t nodes;
    } rows[] = {
        {"a server makes an account with a secret", add(2, "./Old/Name", chr, "old") +
         add(3, "./Old/AppAuth/S/Secret", std::string(chr) + "<Sensitive/>", "s3cret"), {"Add 2 200", "Add 3 200"},
         "Old", 5},
        {"its Delete, then Gets of every removed node in the same message", del(2, "./Old") + gets(3, old_paths),
         then({"Delete 2 200"}, not_found(3, old_paths)), "Old", 0},
        {"Gets in the next message; an Add of the name makes an empty node",
         gets(2, old_paths) + add(7, "./Old", "<Format>node</Format>", "") + get_cmd(8, "./Old") +
             get_cmd(9, "./Old/Name"),
         // (The first Status of a message comes first, before its Get's Results.)
         then(then({"Get 2 200", "./Old NotFound"}, not_found(3, {old_paths.begin() + 1, old_paths.end()})),
              {"Add 7 200", "./Old node ''", "Get 8 200", "./Old/Name NotFound", "Get 9 200"}),
         "Old", 1},
        // The command and its Item are 2 of the 50: 48 nodes below ./Big go, 33 nodes stay.
        {"a subtree larger than the bound", del(2, "./Big") + get_cmd(3, "./Big/l0"), {"Delete 2 417", "Get 3 417"},
         "Big", 33},
        {"the Delete again", del(2, "./Big") + gets(3, {"./Big", "./Big/l0", "./Big/i0", "./Big/i0/leaf"}),
         then({"Delete 2 200"}, not_found(3, {"./Big", "./Big/l0", "./Big/i0", "./Big/i0/leaf"})), "Big", 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        script({{.commands = r.commands}});
        run_session();
        auto msgs = server->oma_messages();
        ASSERT_EQ(msgs.size(), 2u);
        EXPECT_EQ(answers_of(msgs[1].body), r.answers);
        EXPECT_EQ(treetest::folders_below(root, r.top).nodes, r.nodes);
        EXPECT_EQ(treetest::folders_below(root, "").broken, std::vector<std::string>{});
        drop_waiting_tasks(tree);
    }
    EXPECT_TRUE(logged("Delete of ./Big removed 48 nodes below it within the message's bound, the rest is left whole"));
    // Nothing of the secret is left on disk.
    std::error_code ec;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root, ec)) {
        if (e.is_regular_file()) {
            EXPECT_EQ(treetest::read(e.path().string()).find("s3cret"), std::string::npos) << e.path();
        }
    }
}

// A hostile server's message of many thousands of commands: the session ends without running them, and
// the memory it takes stays far below what executing and answering them would.
TEST_F(OmaSessionTest, AMessageOfManyCommandsEndsTheSessionInBoundedMemory) {
    struct row {
        const char *what;
        int count;
        bool get;
    } rows[] = {{"10,000 Replaces making nodes", 10000, false}, {"100,000 Gets", 100000, true}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::string commands;
        commands.reserve(static_cast<size_t>(r.count) * 100);
        for (int i = 0; i < r.count; ++i)
            commands += r.get ? get_cmd(2 + i, "./DevInfo/DevId")
                              : replace_cmd(2 + i, "./Flood/n" + std::to_string(i), "x", "<Format>chr</Format>");
        script({{.commands = std::move(commands)}});
        log.text();
        size_t before = peak_rss_reset();
        run_session();
        size_t grown = peak_rss() - before;
        EXPECT_TRUE(logged("Server message carries more than 2000 commands, not processed"));
        EXPECT_TRUE(logged("[P] OMA-SESSION: success: FALSE"));
        EXPECT_EQ(value_of("./Flood/n0"), "<missing>");
        // The server's copies of the message and the received body are in it (about ten bytes a byte of
        // the message in this build); executing and answering the commands took 256 and 321 MiB.
        EXPECT_LT(grown, size_t{160} << 20) << "peak grew by " << (grown >> 20) << " MiB";
        drop_waiting_tasks(tree);
    }
}

// The bounds are the server's to lower but not to lift: a value past a ceiling counts as the ceiling,
// whoever wrote it. A server that raised both bounds in one message still cannot have an answer past
// the reply ceiling built and sent in the next.
TEST_F(OmaSessionTest, NoNodeValueLiftsTheBoundsPastTheirCeilings) {
    struct row {
        int64_t commands, reply;
        int want_commands;
        size_t want_reply;
    } rows[] = {
        {0, 0, OMA_MAX_COMMANDS_DEFAULT, OMA_MAX_REPLY_SIZE_DEFAULT},
        {-5, -1, OMA_MAX_COMMANDS_DEFAULT, OMA_MAX_REPLY_SIZE_DEFAULT},
        {300, 5000, 300, 5000},
        {OMA_MAX_COMMANDS_CEILING, OMA_MAX_REPLY_SIZE_CEILING, OMA_MAX_COMMANDS_CEILING, OMA_MAX_REPLY_SIZE_CEILING},
        {1000000, 2000000000, OMA_MAX_COMMANDS_CEILING, OMA_MAX_REPLY_SIZE_CEILING},
        {INT64_MAX, INT64_MAX, OMA_MAX_COMMANDS_CEILING, OMA_MAX_REPLY_SIZE_CEILING},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.commands);
        ASSERT_EQ(nodeagent_node_save_int64(tree, "./DADiz/Config/OMAMaxCommands", 0, r.commands, nullptr), 0);
        ASSERT_EQ(nodeagent_node_save_int64(tree, "./DADiz/Config/OMAMaxReplySize", 0, r.reply, nullptr), 0);
        int commands = 0;
        size_t reply = 0;
        oma_message_bounds(tree, &commands, &reply, 0);
        EXPECT_EQ(commands, r.want_commands);
        EXPECT_EQ(reply, r.want_reply);
    }
    nodeagent_node_remove_by_path(tree, "./DADiz/Config/OMAMaxCommands", 0, nullptr);
    nodeagent_node_remove_by_path(tree, "./DADiz/Config/OMAMaxReplySize", 0, nullptr);

    // The session: the server raises both, then asks three times for a node of 4 MiB.
    save_chr("./Big/node", std::string(4 << 20, 'v'), 0);
    std::string gets;
    for (int i = 0; i < 3; ++i)
        gets += get_cmd(2 + i, "./Big/node");
    script({{.commands = replace_cmd(2, "./DADiz/Config/OMAMaxCommands", "1000000", "<Format>int</Format>") +
                         replace_cmd(3, "./DADiz/Config/OMAMaxReplySize", "2000000000", "<Format>int</Format>")},
            {.commands = gets}});
    run_session();
    EXPECT_TRUE(logged("./DADiz/Config/OMAMaxReplySize of 2000000000 is above its ceiling of 8388608, the ceiling holds")) << log.text();
    EXPECT_TRUE(logged("Answer to the server's message exceeds 8388608 bytes, not sent"));
    EXPECT_EQ(server->oma_messages().size(), 2u) << "the third message is never sent";
}

// A message whose elements are not commands (here millions of them inside one Item) is not built
// beyond the nodes its command bound allows.
TEST_F(OmaSessionTest, AMessageOfManyElementsIsNotParsedWhole) {
    std::string junk = "<Get><CmdID>2</CmdID><Item><Target><LocURI>./DevInfo/DevId</LocURI></Target>";
    junk.reserve(junk.size() + 8u * 1000000 + 64);
    for (int i = 0; i < 1000000; ++i)
        junk += "<x/><y/>";
    junk += "</Item></Get>";
    script({{.commands = std::move(junk)}});
    size_t before = peak_rss_reset();
    run_session();
    size_t grown = peak_rss() - before;
    EXPECT_TRUE(logged("Server message holds more than 64256 XML nodes, not processed"));
    EXPECT_EQ(reports().back(), "\"DCE_SERVER\"");
    EXPECT_EQ(server->oma_messages().size(), 1u);
    // The received body and the server's copies of it are in it; the document of two million
    // elements took about 500 MiB in this build.
    EXPECT_LT(grown, size_t{160} << 20) << "peak grew by " << (grown >> 20) << " MiB";
}

// A server message up to its stated bounds is parsed and run: just under 28 MiB in a few large Data
// texts, each just under libxml2's bound on one text (XML_MAX_TEXT_LENGTH, counted as parsed: a
// carriage return before a line feed is dropped); one text past that bound does not parse.
TEST_F(OmaSessionTest, AMessageJustUnderItsBoundsIsParsedAndRun) {
    // Base64 as a server sends it: lines of 76 characters, each ending with CR LF.
    const std::string line = std::string(76, 'Q') + "\r\n";
    const size_t parsed_line = line.size() - 1;
    auto data = [&](size_t parsed) {
        std::string text;
        text.reserve(parsed / parsed_line * line.size());
        for (size_t n = 0; n + parsed_line <= parsed; n += parsed_line)
            text += line;
        return text;
    };
    auto replace = [](int id, const std::string &path, const std::string &text) {
        return "<Replace><CmdID>" + std::to_string(id) + "</CmdID><Item><Target><LocURI>" + path +
               "</LocURI></Target><Meta><Format>chr</Format></Meta><Data>" + text + "</Data></Item></Replace>";
    };
    // Each message is built only when it is sent, and handed on without a copy: the test's own peak
    // stays near the session's.
    auto full = [&] {
        std::string commands;
        {
            const std::string under_text_bound = data(XML_MAX_TEXT_LENGTH);
            commands = replace(2, "./Big/a", under_text_bound) + replace(3, "./Big/b", under_text_bound);
        }
        // The third text fills the message up to a few KiB under its bound (the header takes less).
        const size_t room = OMA_MAX_ANSWER_BYTES - 4096 - commands.size() - replace(4, "./Big/c", "").size();
        commands += replace(4, "./Big/c", data(room / line.size() * parsed_line));
        return commands;
    };
    auto past = [&] { return replace(5, "./Big/d", data(XML_MAX_TEXT_LENGTH + parsed_line)); };
    struct row {
        const char *what;
        std::function<std::string()> commands;
        bool parses;
    } rows[] = {
        {"just under 28 MiB, texts just under the text bound", full, true},
        {"one text just past the text bound", past, false},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        log.text();
        std::vector<OmaTurn> turns(1);
        turns[0].commands = r.commands();
        script(std::move(turns));
        rt::recording_transport::clear();
        run_session();
        auto msgs = server->oma_messages();
        ASSERT_EQ(msgs.size(), r.parses ? 2u : 1u);
        EXPECT_TRUE(logged(r.parses ? "[P] OMA-SESSION: success: TRUE" : "[P] OMA-SESSION: success: FALSE"));
        if (r.parses) {
            message answer(msgs[1].body);
            std::vector<std::string> codes;
            for (xmlNodePtr c = answer.body()->children; c; c = c->next)
                if (xmlStrEqual(c->name, BAD_CAST "Status"))
                    codes.push_back(message::text(xml_find_child(c, "Data")));
            EXPECT_EQ(codes, (std::vector<std::string>{"200", "200", "200"}));
        } else {
            EXPECT_EQ(reports().back(), "\"DCE_SERVER\"");
        }
        drop_waiting_tasks(tree);
    }
    const size_t a = value_of("./Big/a").size(), c = value_of("./Big/c").size();
    EXPECT_GT(a, size_t{XML_MAX_TEXT_LENGTH} - parsed_line);
    EXPECT_LE(a, size_t{XML_MAX_TEXT_LENGTH});
    EXPECT_GT(c, size_t{8} << 20);
    EXPECT_EQ(value_of("./Big/d"), "<missing>");
}

// The XML node bound holds to the node: a message of exactly as many nodes as its command bound
// allows parses, one more does not.
TEST(OmaParse, AMessageOfExactlyItsNodeBoundParses) {
    const size_t bound = OMA_NODES_HEADER + OMA_NODES_PER_COMMAND * size_t{OMA_MAX_COMMANDS_DEFAULT};
    for (size_t nodes : {bound, bound + 1}) {
        SCOPED_TRACE(nodes);
        // SyncML, SyncHdr and SyncBody, then empty elements that are no commands.
        std::string text = "<SyncML><SyncHdr/><SyncBody>";
        for (size_t i = 3; i < nodes; ++i)
            text += "<x/>";
        text += "</SyncBody></SyncML>";
        int too_many = -1;
        xmlDocPtr doc = parse_oma_answer_bounded(text.data(), text.size(), nullptr, OMA_MAX_COMMANDS_DEFAULT, &too_many);
        EXPECT_EQ(doc != nullptr, nodes == bound);
        EXPECT_EQ(too_many, nodes == bound ? 0 : OMA_TOO_MANY_NODES);
        xmlFreeDoc(doc);
    }
}

// A server id that is no plain name ("a:b", "a b", ".", "..") names one account: its nodes are below
// the id escaped as one path component, where the server (with escaped node paths) writes them, and
// every reader finds them there: the TLS layer, the addresses, the trust answer, the report-queue flag.
// "." and ".." never stand as a step to the account root or above it; an empty id names no account.
TEST_F(OmaSessionTest, AServerIdThatIsNoPlainNameNamesOneAccount) {
    const std::string ca = crypto_test::read_file(crypto_test::pki_file("ca.pem"));
    EXPECT_EQ(server_account_path("", "AppAuth", "CABundle"), nullptr);
    EXPECT_EQ(server_account_string("", "AppAddr", nullptr), "");
    struct row {
        const char *id, *escaped;
    } rows[] = {{"a:b", "a%3Ab"}, {"a b", "a+b"}, {".", "%2E"}, {"..", "%2E%2E"}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.id);
        const std::string addr = std::string("./DMAcc/Vantrelli/AppAddr/") + r.escaped;
        const std::string auth = std::string("./DMAcc/Vantrelli/AppAuth/") + r.escaped;
        save_chr("./DMAcc/Vantrelli/ServerID", r.id);
        save_chr(addr + "/AddrType", "URI", 0);
        save_chr(addr + "/Addr", server->url("/dm"));
        save_chr(auth + "/AAuthLevel", "NETWORK", 0);
        save_chr(auth + "/AAuthType", "TRANSPORT", 0);
        save_chr(auth + "/CABundle", ca);
        char *path = server_account_path(r.id, "AppAuth", "CABundle");
        EXPECT_STREQ(path, (auth + "/CABundle").c_str());
        free(path);

        script({{.features = "escaped-node-path,latest-inst,timed-reports", .commands = get_cmd(2, "./DevInfo/DevId")}});
        log.text();
        run_session();
        EXPECT_TRUE(logged("[P] OMA-SESSION: success: TRUE")) << log.text();
        EXPECT_EQ(server->oma_messages().size(), 2u);
        EXPECT_EQ(nodeagent_node_find_bool_wd(tree, (addr + "/UseReportQueue").c_str(), 0, 0), 1);

        json_object *trust = make_trust_json(tree, r.id, "CABundle");
        ASSERT_NE(trust, nullptr);
        EXPECT_NE(std::string(json_object_to_json_string(trust)).find("BEGIN CERTIFICATE"), std::string::npos);
        json_object_put(trust);
        drop_waiting_tasks(tree);
    }
}

TEST_F(OmaSessionTest, NothingListeningIsAConnectFailure) {
    save_chr("./DMAcc/Vantrelli/AppAddr/srv/Addr", "https://127.0.0.1:1/dm");
    run_session();
    EXPECT_EQ(reports(), (std::vector<std::string>{"\"DCS_SOTA_TALK\"", "\"DCE_CONNECT\""}));
    EXPECT_TRUE(logged("[P] OMA-SESSION: success: FALSE"));
    EXPECT_TRUE(logged("(OMA exchange completed)"));
}

TEST_F(OmaSessionTest, ServerFeaturesSteerTheNextSessions) {
    save_chr("./FUMO/pkg1/PkgVersion", "1.0", 0);
    with_context();
    script({{.features = "escaped-node-path"}});
    run_session();
    EXPECT_EQ(nodeagent_node_find_bool_wd(tree, "./FUMO/pkg1/Ext/LatestInstructions", 0, 0), 1);
    EXPECT_FALSE(tree_flag_test(tree, TREE_USE_REPORT_QUEUE));

    script({{.features = "escaped-node-path,latest-inst,timed-reports"}});
    run_session();
    EXPECT_TRUE(tree_flag_test(tree, TREE_USE_REPORT_QUEUE));
    EXPECT_EQ(nodeagent_node_find_bool_wd(tree, "./DMAcc/Vantrelli/AppAddr/srv/UseReportQueue", 0, 0), 1);
    script({});
    run_session();
    auto msgs = server->oma_messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].commands, (std::vector<std::string>{"Alert", "Final"})) << "no versions report";
}

TEST_F(OmaSessionTest, SessionsThatSendNothing) {
    script({});
    // The idle query suppressed: the session ends at once.
    ASSERT_EQ(nodeagent_node_save_bool(tree, "./DADiz/Config/SuppressIdleQuery", 0, 1, nullptr), 0);
    run_session();
    EXPECT_TRUE(logged("[P] OMA-SESSION: success: TRUE, spent"));
    EXPECT_TRUE(logged(", 0 requests)"));
    EXPECT_TRUE(server->oma_messages().empty());
    drop_waiting_tasks(tree);

    // A campaign lock-out: no Alert, nothing sent.
    ASSERT_EQ(nodeagent_node_save_bool(tree, "./DADiz/Config/SuppressIdleQuery", 0, 0, nullptr), 0);
    fake_engine::answer().skip_oma_exchange = [](nodeagent_tree_t *, int at_start) { return at_start ? 0 : 1; };
    run_session();
    EXPECT_TRUE(logged("No OMA update alert, OMA lock out in effect executing campaign <null>"));
    EXPECT_TRUE(server->oma_messages().empty());

    // An exchange prohibited at the start: the update task instead.
    fake_engine::answer().skip_oma_exchange = fake_engine::returns(2);
    drop_waiting_tasks(tree);
    run_session();
    EXPECT_TRUE(logged("(replacing OMA session with update process)"));
    EXPECT_TRUE(server->oma_messages().empty());
}

TEST_F(OmaSessionTest, WithDebugNoSecretReachesTheLog) {
    debug = 1;
    save_chr("./Sec/pin", "secret-pin-1", NODEAGENT_NODE_SENSITIVE);
    save_chr(account("AAuthData/Password"), "secret-pass-2", 0);
    ASSERT_EQ(nodeagent_node_save_chr_ck(tree, NODEAGENT_NODE_ENCRYPTED, "./Sec/enc", 0, "secret-enc-3", nullptr), 0);
    save_chr("./DADiz/Broker/PrivateKey", "secret-key-6", 0);
    script({{.commands = get_cmd(2, "./Sec/pin") + get_cmd(3, account("AAuthData/Password")) + get_cmd(4, "./Sec/enc") +
                         replace_cmd(5, "./Sec/pin?prop=x", "secret-prop-4", "") +
                         replace_cmd(6, "./Sec/new", "secret-new-5", "<Format>chr</Format><Sensitive/>") +
                         // The same credential nodes under other spellings: in the received message,
                         // in the Results sent, and in the "Returning" lines.
                         get_cmd(7, "./DMAcc/Vantrelli/./AppAuth/srv/AAuthData/Password") +
                         get_cmd(8, "./DMAcc//Vantrelli/AppAuth/srv/AAuthData/Password") +
                         get_cmd(9, "./DADiz/Broker/./PrivateKey") +
                         replace_cmd(10, "./DMAcc//Vantrelli/AppAuth/srv/AAuthSecret", "secret-sent-7",
                                     "<Format>chr</Format>")}});
    run_session();
    std::string text = log.text();
    EXPECT_EQ(text.find("secret-"), std::string::npos) << text;
    EXPECT_NE(text.find("-redacted-"), std::string::npos);
    EXPECT_NE(text.find("Response is 200, received"), std::string::npos);
    EXPECT_NE(text.find("Returning -redacted- value for node ./DADiz/Broker/./PrivateKey"), std::string::npos);
    // The server got the values it asked for.
    auto msgs = server->oma_messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_NE(msgs[1].body.find("secret-key-6"), std::string::npos);
}

// An encrypted node without a value (the exact command of a server that crashed the daemon, without
// secret operations): the command is answered, the node keeps its mark, and the next session runs.
TEST_F(OmaSessionTest, AnEncryptedNodeWithoutValueIsAnsweredAndTheNextSessionRuns) {
    script({{.commands = "<Add><CmdID>2</CmdID><Item><Target><LocURI>./E/x</LocURI></Target><Meta>"
                         "<Format xmlns='syncml:metinf'>null</Format><Encrypted/></Meta></Item></Add>"
                         "<Add><CmdID>3</CmdID><Item><Target><LocURI>./E/y</LocURI></Target><Meta>"
                         "<Format xmlns='syncml:metinf'>node</Format><Encrypted/></Meta></Item></Add>"}});
    run_session();
    auto msgs = server->oma_messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].commands, (std::vector<std::string>{"Status", "Status", "Final"}));
    EXPECT_NE(msgs[1].body.find("<CmdRef>2</CmdRef><Cmd>Add</Cmd><Data>200</Data>"), std::string::npos)
        << msgs[1].body;
    for (const char *path : {"./E/x", "./E/y"}) {
        nodeagent_node_t *n = nodeagent_node_find(tree, path, 0);
        ASSERT_NE(n, nullptr) << path;
        EXPECT_TRUE(nodeagent_node_is_encrypted(n)) << path;
        nodeagent_node_free(n);
    }
    drop_waiting_tasks(tree);
    script({{.commands = get_cmd(2, "./E/x")}});
    run_session();
    msgs = server->oma_messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[1].results, (std::vector<std::pair<std::string, std::string>>{{"./E/x", ""}}));
    EXPECT_EQ(testsupport::occurrences(log.text(), "[P] OMA-SESSION: success: TRUE"), 2u);
}

// The plain writer of client messages gives libxml2's bytes for what messages hold, and gives up on
// anything else instead of writing it differently.
std::string libxml_text(xmlDocPtr doc) {
    std::string text;
    xmlOutputBufferPtr out = xmlOutputBufferCreateIO(
        [](void *context, const char *bytes, int n) {
            static_cast<std::string *>(context)->append(bytes, static_cast<size_t>(n));
            return n;
        },
        nullptr, &text, nullptr);
    xmlSaveFormatFileTo(out, doc, "UTF-8", 0);
    return text;
}

TEST(MessageText, PlainWriterMatchesLibxml2OrGivesUp) {
    struct row {
        const char *what;
        void (*build)(xmlNodePtr root);
        bool plain;
    };
    const row rows[] = {
        {"empty root", [](xmlNodePtr) {}, true},
        {"markup, carriage return, quotes and UTF-8 in text",
         [](xmlNodePtr r) {
             xmlNewTextChild(r, nullptr, BAD_CAST "Data", BAD_CAST "a<b>&c\r\nd\"e'f \xc3\xa4\xf0\x9f\x9a\x97 ]]> &amp;");
         },
         true},
        {"a byte that is not UTF-8", [](xmlNodePtr r) { xmlNewTextChild(r, nullptr, BAD_CAST "Data", BAD_CAST "x\xff\xfey"); }, true},
        {"empty element, empty text, nesting, siblings",
         [](xmlNodePtr r) {
             xmlNodePtr hdr = xmlNewChild(r, nullptr, BAD_CAST "SyncHdr", nullptr);
             xmlNewTextChild(hdr, nullptr, BAD_CAST "SessionID", BAD_CAST "");
             xmlNodePtr item = xmlNewChild(xmlNewChild(r, nullptr, BAD_CAST "SyncBody", nullptr), nullptr, BAD_CAST "Item", nullptr);
             xmlNewChild(xmlNewChild(item, nullptr, BAD_CAST "Target", nullptr), nullptr, BAD_CAST "LocURI", nullptr);
             xmlNewTextChild(item, nullptr, BAD_CAST "Data", BAD_CAST "1");
             xmlNewChild(xmlNewChild(r, nullptr, BAD_CAST "SyncBody", nullptr), nullptr, BAD_CAST "Final", nullptr);
         },
         true},
        {"an attribute", [](xmlNodePtr r) { xmlNewProp(xmlNewChild(r, nullptr, BAD_CAST "A", nullptr), BAD_CAST "k", BAD_CAST "v"); }, false},
        {"a namespace", [](xmlNodePtr r) { xmlNewNs(r, BAD_CAST "urn:x", BAD_CAST "p"); }, false},
        {"a comment", [](xmlNodePtr r) { xmlAddChild(r, xmlNewComment(BAD_CAST "c")); }, false},
        {"a CDATA section", [](xmlNodePtr r) { xmlAddChild(r, xmlNewCDataBlock(r->doc, BAD_CAST "<x>", 3)); }, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
        xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST "SyncML");
        xmlDocSetRootElement(doc, root);
        r.build(root);
        nodeagent_buf_t buf{};
        const int rc = plain_message_text(doc, &buf);
        if (r.plain) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(std::string(buf.data, buf.len), libxml_text(doc));
        } else {
            EXPECT_EQ(rc, -1);
        }
        nodeagent_free_buf(&buf);
        xmlFreeDoc(doc);
    }
}

}  // namespace
