/*
 * Tests the libxml2 helpers: finding children by name, reading integers loosely and decimals
 * strictly, gathering text, redacting SyncML Data, and building an element from a list of control
 * letters. It also covers the one-time start-up and the exit on an unknown control. Documents are
 * parsed from literal strings through doc_holder and freed when it leaves scope.
 */
#include <stdlib.h>
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "core/alloc.h"
#include "core/startup.h"
#include "core/thread_data.h"
#include "core/xml_util.h"
#include "support.h"

namespace {

// Owns a document parsed without network access and frees it on destruction.
struct doc_holder {
    xmlDocPtr doc;
    explicit doc_holder(const char *xml)
        : doc(xmlReadMemory(xml, static_cast<int>(strlen(xml)), nullptr, nullptr, XML_PARSE_NONET)) {}
    ~doc_holder() { xmlFreeDoc(doc); }
    xmlNodePtr root() const { return xmlDocGetRootElement(doc); }
};

TEST(XmlHelpers, FindersAndContent) {
    doc_holder d("<R><Item>1</Item><Meta/><Item>2</Item><N> -7</N><E/><X>4x</X><T>a<b/>c</T></R>");
    xmlNodePtr r = d.root();
    int count = -1;
    // The result is a malloc'd array ended by a null entry, freed by the caller. count gets the
    // number of matches, and with none the array holds only the terminator.
    xmlNodePtr *items = xml_find_children(r, "Item", &count);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(items[2], nullptr);
    EXPECT_EQ(xml_next_same_sibling(items[0]), items[1]);
    EXPECT_EQ(xml_find_child(r, "Item"), items[0]);
    EXPECT_EQ(xml_find_last_child(r, "Item"), items[1]);
    free(items);
    items = xml_find_children(r, "None", &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(items[0], nullptr);
    free(items);
    EXPECT_EQ(xml_find_child(nullptr, "Item"), nullptr);

    struct {
        const char *name;
        int rc, value;
    } ints[] = {{"Item", 0, 1}, {"N", 0, -7}, {"E", 0, 0}, {"X", 1, 0}};
    for (auto &c : ints) {
        int v = 99;
        EXPECT_EQ(xml_get_int(xml_find_child(r, c.name), &v), c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_EQ(v, c.value);
        }
    }
    // A null node returns 1, even with a null output pointer.
    EXPECT_EQ(xml_get_int(nullptr, nullptr), 1);
    // SyncML's CmdID and MsgID: digits only, something there.
    doc_holder n("<R><D>42</D><Z>0</Z><E/><B> 7</B><S>+7</S><M>-7</M><T>7 </T><O>2147483648</O><L>2147483647</L></R>");
    struct {
        const char *name;
        int rc, value;
    } decimals[] = {{"D", 0, 42}, {"Z", 0, 0},  {"E", 1, 0}, {"B", 1, 0}, {"S", 1, 0},
                    {"M", 1, 0},  {"T", 1, 0},  {"O", 1, 0}, {"L", 0, 2147483647}};
    for (auto &c : decimals) {
        int v = 99;
        EXPECT_EQ(xml_get_decimal(xml_find_child(n.root(), c.name), &v), c.rc) << c.name;
        EXPECT_EQ(v, c.rc == 0 ? c.value : 99) << c.name;
    }
    EXPECT_EQ(xml_get_decimal(nullptr, nullptr), 1);
    // Only text children are joined: "a<b/>c" gives "ac".
    char *t = xml_get_text(xml_find_child(r, "T"));
    EXPECT_STREQ(t, "ac");
    free(t);
    EXPECT_EQ(xml_get_text(nullptr), nullptr);
}

TEST(XmlHelpers, RedactsSensitiveData) {
    // Items whose Meta holds Sensitive or Encrypted must have their Data shown as "-redacted-"; a
    // Meta with only Format leaves Data as is.
    doc_holder d("<SyncML><Item><Meta><Sensitive/></Meta><Data>secret</Data></Item>"
                 "<Item><Meta><Format>chr</Format></Meta><Data>plain</Data></Item>"
                 "<Item><Meta><Encrypted/></Meta><Data>key</Data></Item></SyncML>");
    char *safe = safe_syncml(d.doc);
    std::string s = safe;
    free(safe);
    EXPECT_EQ(s.find("secret"), std::string::npos);
    EXPECT_EQ(s.find("key"), std::string::npos);
    EXPECT_NE(s.find("<Data>plain</Data>"), std::string::npos);
    EXPECT_NE(s.find("<Data>-redacted-</Data>"), std::string::npos);
    // The document given is unchanged.
    char *orig = xml_get_text(xml_find_child(xml_find_child(d.root(), "Item"), "Data"));
    EXPECT_STREQ(orig, "secret");
    free(orig);

    // A server's message in the SyncML namespaces (its elements are read by name all the same).
    doc_holder ns("<SyncML xmlns='SYNCML:SYNCML1.2'><SyncBody><Replace><Item>"
                  "<Meta><Sensitive xmlns='syncml:metinf'/></Meta><Data>secret</Data></Item>"
                  "<Item><Meta><m:Encrypted xmlns:m='syncml:metinf'/></Meta><Data>key</Data></Item>"
                  "<Item><Data>plain</Data></Item></Replace></SyncBody></SyncML>");
    // Here Sensitive sits in the metinf default namespace and Encrypted under a prefix, and both
    // still mark their Items.
    safe = safe_syncml(ns.doc);
    s = safe;
    free(safe);
    EXPECT_EQ(s.find("secret"), std::string::npos) << s;
    EXPECT_EQ(s.find("key"), std::string::npos) << s;
    EXPECT_NE(s.find("<Data>plain</Data>"), std::string::npos) << s;
}

TEST(XmlHelpers, BuildsElementsFromControls) {
    // Each letter is followed by its arguments, and a null ends the list. "C" and "c" take a name
    // and text, "D" a name and an int, "d" an int shown as text, "T" and "t" text, and "n" a child
    // node; a null text or node adds nothing. Uppercase letters are given heap copies here,
    // lowercase ones literals.
    xmlNodePtr child = xmlNewNode(nullptr, reinterpret_cast<const xmlChar *>("Sub"));
    xmlNodePtr e = xml_build_controls(f_strdup("Status"), 1, "C", f_strdup("CmdID"), f_strdup("3"), "c", "Cmd", "Get",
                                      "D", "Data", 200, "d", 5, "T", f_strdup("x"), "t", "y", "t",
                                      static_cast<char *>(nullptr), "n", child, "n", static_cast<xmlNodePtr>(nullptr),
                                      nullptr);
    xmlBufferPtr buf = xmlBufferCreate();
    xmlNodeDump(buf, nullptr, e, 0, 0);
    EXPECT_STREQ(reinterpret_cast<const char *>(xmlBufferContent(buf)),
                 "<Status><CmdID>3</CmdID><Cmd>Get</Cmd><Data>200</Data>5xy<Sub/></Status>");
    xmlBufferFree(buf);
    xmlFreeNode(e);
}

// The start-up names the main thread and routes libxml2's messages into the log.
TEST(Startup, NamesMainThreadAndRoutesXmlMessages) {
    // The second call has no visible effect, and the main thread then reads as "main".
    nodeagent_core_init();
    nodeagent_core_init();  // runs once
    EXPECT_STREQ(get_thread_name(), "main");
    testsupport::log_capture cap;
    const char bad[] = "<a><b></a>";
    // Mismatched tags make the parse fail, and libxml2's error must reach the log tagged
    // "xml-lib::0 [main] ".
    xmlDocPtr doc = xmlReadMemory(bad, sizeof bad - 1, nullptr, nullptr, XML_PARSE_NONET);
    EXPECT_EQ(doc, nullptr);
    EXPECT_NE(cap.text().find("xml-lib::0 [main] "), std::string::npos) << cap.text();
}

TEST(XmlHelpersDeathTest, UnknownControlEndsWithStatus20) {
    // An unknown letter ends the process with status 20 and exactly this message.
    EXPECT_EXIT(xml_build_controls(const_cast<char *>("E"), 0, "Q", nullptr), testing::ExitedWithCode(20),
                "^Unknown XML control Q\n$");
}

}  // namespace
