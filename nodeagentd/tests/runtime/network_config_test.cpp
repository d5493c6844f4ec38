// The networks of the unit: the consent offer and the stored choice.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include "nodeagent_node.h"
#include "runtime/ctl_msg.h"
#include "runtime/network_config.h"
#include "runtime_fixture.hpp"
#include "support.h"

namespace {

TEST(Networks, OfferAndStoredChoice) {
    rt::test_tree t;
    ASSERT_NE(t.tree, nullptr);
    // Each string node under ./DevInfo/Networks becomes one offered network: the node name is its
    // label, and the string is the interface stored when that label is chosen (cell gives rmnet0
    // below).
    ASSERT_EQ(nodeagent_node_save_chr(t.tree, "./DevInfo/Networks/wifi", 0, "wlan0", nullptr), 0);
    ASSERT_EQ(nodeagent_node_save_chr(t.tree, "./DevInfo/Networks/cell", 0, "rmnet0", nullptr), 0);
    // The integer-valued node "broken" is expected to be skipped with a log line naming it, while
    // the two string nodes still load.
    ASSERT_EQ(nodeagent_node_save_int(t.tree, "./DevInfo/Networks/broken", 0, 3, nullptr), 0);
    testsupport::log_capture log;
    // "eth0" is the default interface; get_default_interface hands it back as a heap string, which
    // the caller frees.
    load_network_config(t.tree, "eth0");
    EXPECT_NE(log.text().find("There is no value at node: broken"), std::string::npos);
    char *def = get_default_interface(t.tree);
    EXPECT_STREQ(def, "eth0");
    free(def);

    // The offer is built for one package and version, and its plain JSON text is searched for one
    // {"label":...} object per loaded network.
    json_object *offer = get_network_interfaces_json_for(t.tree, "pkg one", "1.0");
    ASSERT_NE(offer, nullptr);
    std::string text = json_object_to_json_string_ext(offer, JSON_C_TO_STRING_PLAIN);
    json_object_put(offer);
    EXPECT_NE(text.find(R"({"label":"wifi"})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"label":"cell"})"), std::string::npos) << text;

    // The steps run in order against one stored choice, and each response replaces the previous
    // one. No label, an unknown label or a label holding a NUL leaves no choice, even after wifi
    // had stored wlan0.
    struct step {
        const char *body;
        const char *expected;  // stored interface, or nullptr
    } steps[] = {
        {R"({"label":"cell"})", "rmnet0"},
        {R"({})", nullptr},
        {R"({"label":"wifi"})", "wlan0"},
        {R"({"label":"moon"})", nullptr},
        {R"({"label":"cell\u0000x"})", nullptr},  // no label "cell": it would be taken cut short
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.body);
        ctl_msg m;
        init_ctl_msg(t.tree, &m, REPLY_STATUS);
        m.package = strdup("pkg one");
        m.version = strdup("1.0");
        m.body = json_tokener_parse(s.body);
        handle_network_consent_response(t.tree, &m);
        cleanup_msg(&m);
        // The choice is read only after cleanup_msg, so what is checked is what the handler
        // stored, not what the message still holds.
        char *chosen = get_download_interface_for(t.tree, "pkg one", "1.0");
        if (s.expected)
            EXPECT_STREQ(chosen, s.expected);
        else
            EXPECT_EQ(chosen, nullptr);
        free(chosen);
    }
    EXPECT_NE(log.text().find("Download response for pkg one:1.0 specified unknown interface moon"), std::string::npos);
    // The list is freed and the tree's pointer cleared, so the tree holds no pointer to freed
    // memory.
    free_network_config(t.tree->networks);
    t.tree->networks = nullptr;
}

TEST(Networks, NoNetworksNoOffer) {
    rt::test_tree t;
    testsupport::log_capture log;
    load_network_config(t.tree, nullptr);
    EXPECT_NE(log.text().find("There is no network nodes from the tree"), std::string::npos);
    // With no network nodes there is neither an offer nor a default; both come back as nullptr.
    EXPECT_EQ(get_network_interfaces_json_for(t.tree, "p", "1"), nullptr);
    EXPECT_EQ(get_default_interface(t.tree), nullptr);
    free_network_config(t.tree->networks);
    t.tree->networks = nullptr;
}

}  // namespace
