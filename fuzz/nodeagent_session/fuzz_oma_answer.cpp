// Any bytes as the server's answer in a session: parsed as the session parses it, logged in its
// redacted form, and every command executed on a scratch tree with the answers built. Nothing may be
// written outside the tree's directory.
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <libxml/tree.h>

#include "core/xml_util.h"
#include "nodeagent_message.h"
#include "nodeagent_node.h"
#include "session/oma_session.h"
#include "session/syncml.h"
#include "../driver/scratch_tree.h"

namespace {

struct fixture {
    std::string base, root;
    nodeagent_tree_t *tree = nullptr;
    fixture() {
        char tmpl[] = "/tmp/fuzz-oma-XXXXXX";
        base = mkdtemp(tmpl);
        fuzz_scratch::remove_at_exit(base);
        std::string kek = base + "/kek";
        int fd = open(kek.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || write(fd, "0123456789abcdef0123456789abcdef", 32) != 32)
            abort();
        close(fd);
        setenv("NODEAGENT_KEK_FILE", kek.c_str(), 1);
        nodeagent_set_quiet(1);
        root = base + "/tree";
        mkdir(root.c_str(), 0700);
        tree = nodeagent_tree_open(root.c_str());
        if (!tree)
            abort();
        nodes = new fuzz_tree::node_set(tree);
    }
    fuzz_tree::node_set *nodes = nullptr;  // what every input starts from
    // The tree's directory and the key are all there is beside each other.
    void check_outside() const {
        DIR *d = opendir(base.c_str());
        if (!d)
            abort();
        int entries = 0;
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                ++entries;
        closedir(d);
        if (entries != 2)
            abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static fixture f;
    xmlDocPtr answer = parse_oma_answer(reinterpret_cast<const char *>(data), size, nullptr);
    if (!answer)
        return 0;
    free(safe_syncml_tree(f.tree, answer));
    oma_package session{};
    session.cmd_id = 1;
    // The bounds of a session's message, so that a full answer and a message past its work are reached.
    session.reply_limit = OMA_MAX_REPLY_SIZE_DEFAULT;
    session.work_limit = OMA_MAX_COMMANDS_DEFAULT;
    xmlDocPtr reply = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr body = xmlNewNode(nullptr, BAD_CAST "SyncBody");
    xmlDocSetRootElement(reply, body);
    xmlNodePtr server_body = xml_find_child(xmlDocGetRootElement(answer), "SyncBody");
    for (xmlNodePtr c = server_body ? server_body->children : nullptr; c; c = c->next)
        process_body_item_r(f.tree, c, body, &session, nullptr);
    xmlFreeDoc(reply);
    xmlFreeDoc(answer);
    f.check_outside();
    f.nodes->restore();
    return 0;
}
