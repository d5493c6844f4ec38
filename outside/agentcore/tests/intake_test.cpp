// The message intake alone: what a command of the DM client must look like to be served.
#include <gtest/gtest.h>

#include <string>

#include "intake.hpp"

namespace {

using namespace agentcore;

// The package object is left open so that members appended after it, such as "version",
// "version-list" or "rollback-version", land inside the package object; the closing braces that
// follow then close package, body and the whole message in that order.
const std::string kPkg = R"("package":{"name":"rom","type":"/ECU/ROM")";

// Each case runs against read_command on its own. A trailing " trailing" makes the text invalid,
// while a single NUL byte after a complete message is still accepted.
TEST(Intake, MalformedCommandsAreRefusedAndOthersNotServed) {
    struct Case {
        std::string message;
        Intake expected;
        // Only needs to appear somewhere in the reason given. The empty string of the accepted
        // case matches any reason, since find("") returns 0.
        const char *why; // part of the reason for a refusal
    } cases[] = {
        {"not json {", Intake::Refused, "not a JSON text"},
        {R"({"type":"orvix.prepare-update","body":{)" + kPkg + "}}} trailing", Intake::Refused, "not a JSON text"},
        {"[1,2]", Intake::Refused, "not a JSON object"},
        {R"({"type":5})", Intake::Refused, "\"type\" is not a text"},
        {R"({"type":"orvix.campaign-update","body":{}})", Intake::NotServed, "orvix.campaign-update"},
        {R"({"type":"orvix.query-package","body":{)" + kPkg + "}}}", Intake::Refused, "no \"reply-id\""},
        {R"({"type":"orvix.query-package","reply-id":"r"})", Intake::Refused, "no \"body\" object"},
        {R"({"type":"orvix.query-package","reply-id":"r","body":{"package":[]}})", Intake::Refused, "no \"package\" object"},
        {R"({"type":"orvix.query-package","reply-id":"r","body":{"package":{"name":7,"type":"/ECU/ROM"}}})", Intake::Refused,
         "\"name\" is not a text"},
        {R"({"type":"orvix.query-package","reply-id":"r","body":{"package":{"name":"rom"}}})", Intake::Refused, "no \"type\""},
        {R"({"type":"orvix.ready-update","body":{)" + kPkg + "}}}", Intake::Refused, "no \"version\" to install"},
        {R"({"type":"orvix.ready-update","body":{)" + kPkg + R"(,"version":1.1}}})", Intake::Refused, "\"version\" is not a text"},
        {R"({"type":"orvix.ready-update","body":{)" + kPkg + R"(,"version":"1","version-list":[]}}})", Intake::Refused,
         "\"version-list\" is not an object"},
        {R"({"type":"orvix.ready-update","body":{)" + kPkg + R"(,"version":"1","version-list":{"1":"f"}}}})", Intake::Refused,
         "entry of the version is not an object"},
        {R"({"type":"orvix.ready-update","body":{)" + kPkg + R"(,"version":"1","version-list":{"1":{"file":3}}}}})",
         Intake::Refused, "\"file\" is not a text"},
        {R"({"type":"orvix.confirm-update","body":{"rollback":"yes",)" + kPkg + R"(,"version":"1"}}})", Intake::Refused,
         "\"rollback\" is not a boolean"},
        {R"({"type":"orvix.confirm-update","body":{"rollback":true,)" + kPkg + R"(,"version":"1"}}})", Intake::Refused,
         "a rollback without \"rollback-version\""},
        {R"({"type":"orvix.query-package","reply-id":"r","body":{"package":{"name":"a\u0000b","type":"/ECU/ROM"}}})",
         Intake::Refused, "holds a NUL character"},
        {R"({"type":"orvix.prepare-update","body":{)" + kPkg + "}}}" + std::string(1, '\0'), Intake::Accepted, ""},
    };
    for (auto &c : cases) {
        // Puts the message into any failure report, so a failing case can be told apart from the
        // others in the loop.
        SCOPED_TRACE(c.message);
        // A fresh command and reason for each case, so nothing filled in by an earlier case can
        // make a later one pass.
        Command cmd;
        std::string why;
        EXPECT_EQ(read_command(c.message.data(), c.message.size(), &cmd, &why), c.expected);
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// What it takes is not timed here (a busy machine makes any bound a guess): only that the whole list is
// read and the version's entry found.
TEST(Intake, AHugeVersionListIsReadOnce) {
    // About 3 MiB: the size the bus allows, with the version's entry at the end.
    std::string list;
    // Sixty thousand entries that do not match "2.0", each ending in a comma.
    for (int i = 0; i < 60000; ++i)
        list += "\"v" + std::to_string(i) + R"(":{"file":"/data/f.bin","sha-256":"x","downloaded":true},)";
    // The matching entry comes last and has no comma after it, so the object stays valid JSON and
    // the reader must get through every earlier entry to find it.
    list += R"("2.0":{"file":"/data/rom-2.0.bin"})";
    std::string message = R"({"type":"orvix.ready-update","body":{)" + kPkg + R"(,"version":"2.0","rollback-version":"1.0","version-list":{)" +
                          list + "}}}}";
    Command cmd;
    std::string why;
    // ASSERT, not EXPECT: if the command is refused, the fields checked below were never filled,
    // so the test stops here and prints the reason.
    ASSERT_EQ(read_command(message.data(), message.size(), &cmd, &why), Intake::Accepted) << why;
    EXPECT_EQ(cmd.kind, CommandKind::ReadyUpdate);
    // value_or("") turns a missing file into an empty text, so a lookup that found nothing fails
    // this comparison rather than throwing.
    EXPECT_EQ(cmd.file.value_or(""), "/data/rom-2.0.bin");
    EXPECT_EQ(cmd.rollback_version.value_or(""), "1.0");
}

} // namespace
