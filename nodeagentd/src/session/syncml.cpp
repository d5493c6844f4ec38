// The server's SyncML commands: each is executed against the tree as it comes, and its Status (and,
// for a Get, its Results) goes into the body of the next client message. Writes are saved command by
// command; there are no transactions (Atomic is refused).
#include "session/syncml.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/alloc.h"
#include "core/log.h"
#include "core/options.h"
#include "core/xml_util.h"
#include "runtime/task.h"  // keep_running
#include "session/message_text.h"
#include "session/xml_build.h"
#include "tree/node/node_internal.h"

namespace {

using session_xml::X;
using session_xml::add_int_child;
using session_xml::add_text_child;

struct held_node {
    nodeagent_node_t *node = nullptr;
    held_node() = default;
    explicit held_node(nodeagent_node_t *n) : node(n) {}
    held_node(const held_node &) = delete;
    held_node &operator=(const held_node &) = delete;
    ~held_node() { nodeagent_node_free(node); }
};

struct text_holder {
    char *text;
    explicit text_holder(char *t) : text(t) {}
    text_holder(const text_holder &) = delete;
    text_holder &operator=(const text_holder &) = delete;
    ~text_holder() { free(text); }
    const char *get() const { return text; }
};

bool is_sensitive(const nodeagent_node_t *node) {
    return node && (node->flags & (NODE_SENSITIVE | NODE_ENCRYPTED));
}

// Credentials of every account and the broker's private keys, whatever their flags. The path is
// judged by its names as the tree resolves them (empty and "." names name nothing), so that every
// spelling of a credential node is one; a ".." takes back the name before it: the tree refuses such a
// path, but a value sent to it is no less a secret.
bool is_credential_path(const char *path) {
    std::vector<std::string_view> names;
    for (const char *p = path; *p;) {
        size_t len = strcspn(p, "/");
        std::string_view name(p, len);
        if (name == "..") {
            if (!names.empty())
                names.pop_back();
        } else if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        p += len;
        if (*p == '/')
            ++p;
    }
    if (names.size() < 3)
        return false;
    if (names[0] == "DMAcc" && names[2] == "AppAuth")
        return true;
    return names[0] == "DADiz" && names[1] == "Broker" && names[2].substr(0, 10) == "PrivateKey";
}

// Whether a value of this node may not be logged.
bool is_secret(const nodeagent_node_t *node, const char *path) { return is_sensitive(node) || is_credential_path(path); }

const char *last_segment(const char *path) {
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

bool is_update_window_active(const char *path) {
    static const char active[] = "DADiz/UpdateWindow/Active";
    const char *p = skip_dot_slash(path);
    size_t n = sizeof active - 1;
    return strncmp(p, active, n) == 0 && (p[n] == '\0' || p[n] == '/');
}

// A strictly decimal text (digits only up to the first non-digit, at least one) as a non-zero unsigned
// 64-bit value; 0 when it is none.
uint64_t count_value(const char *text) {
    if (!text || *text < '0' || *text > '9')
        return 0;
    uint64_t v = 0;
    for (const char *p = text; *p >= '0' && *p <= '9'; ++p) {
        unsigned d = static_cast<unsigned>(*p - '0');
        if (v > (UINT64_MAX - d) / 10)
            return 0;
        v = v * 10 + d;
    }
    return v;
}

bool message_stops(oma_package *session) { return syncml_message_stops(session) != 0; }

// The status of a command not run because the message's work passed its bound there: the server
// may send it again in a later message.
constexpr int retry_later = 417;
// The status of a command whose node could not be saved.
constexpr int command_failed = 500;

bool over_work(const oma_package *session) { return session && (session->flags & OMA_OVER_WORK); }

// Whether n more units of work fit the message's bound.
bool work_fits(const oma_package *session, size_t n) {
    return !session || !session->work_limit || n <= session->work_limit - session->work;
}

// From here on no command of the message runs; each is answered retry_later.
void pass_work_bound(nodeagent_tree_t *tree, oma_package *session) {
    if (over_work(session))
        return;
    session->flags |= OMA_OVER_WORK;
    NA_LOG(LOG_ERROR, tree, "Server message needs more than %zu commands and new parent nodes, the rest is not run and answered %d",
           session->work_limit, retry_later);
}

// Counts n units of work (a command, an Item, a parent node to be made) against the message's bound.
// False when they would pass it: nothing more of the message runs.
bool take_work(nodeagent_tree_t *tree, oma_package *session, size_t n) {
    if (!work_fits(session, n)) {
        pass_work_bound(tree, session);
        return false;
    }
    if (session)
        session->work += n;
    return true;
}

// The nodes (normal form) that the Items of one command before the one in hand would make, each
// marked true while it is a leaf (a parent made for a later Item converts it).
using made_nodes = std::map<std::string, bool>;

// The parent nodes that saving a new node at path (normal form, "./a/b/c") makes: its missing
// ancestors up to the first one there, and that one too when it is no interior node (the save converts
// it). Each costs a directory and a synced descriptor. With made, the nodes named there count as
// there, and the new parents are added to it as interior nodes.
size_t parents_to_make(nodeagent_tree_t *tree, const char *path, made_nodes *made = nullptr) {
    std::string up(path);
    size_t n = 0;
    for (size_t slash; (slash = up.rfind('/')) != std::string::npos && slash > 1;) {
        up.resize(slash);
        if (made) {
            auto [at, added] = made->emplace(up, false);
            if (!added) {
                n += at->second;
                at->second = false;
                break;
            }
        }
        nodeagent_node_t *found = nodeagent_node_find(tree, up.c_str(), 0);
        if (found) {
            n += nodeagent_node_get_format(found) != NODE_FORMAT_NODE;
            nodeagent_node_free(found);
            break;
        }
        ++n;
    }
    return n;
}

// A new node for path when the message may pay for it and the parents its save makes; NULL (nothing
// made) otherwise, or when the node store refuses the path.
nodeagent_node_t *make_paid_node(nodeagent_tree_t *tree, oma_package *session, const char *path,
                                 nodeagent_node_format_t format) {
    nodeagent_node_t *node = nodeagent_node_make(tree, path, format);
    if (node && session && session->work_limit && !take_work(tree, session, parents_to_make(tree, nodeagent_node_get_path(node)))) {
        nodeagent_node_free(node);  // unsaved: dropped
        return nullptr;
    }
    return node;
}

// Nodes only the unit itself sets, with everything below them: where the daemon writes its downloads.
// A server that could set it could point the daemon's file writes anywhere on the unit. Compared by
// the node they name, whatever the spelling ("./DADiz//TmpDir", "DADiz/./TmpDir").
bool unit_only(const char *path) {
    static const char *const nodes[] = {"./DADiz/TmpDir"};
    for (const char *n : nodes)
        if (nodeagent_node_test_starts_with(path, n) != 0)
            return true;
    return false;
}

// The status of a write the server may not make.
constexpr int permission_denied = 425;

// Whether a Results Item's path and Data name a raw record counter to move.
bool is_count_sent(const char *path, const char *data) {
    return count_value(data) != 0 && strcmp(last_segment(path), "CountSent") == 0;
}

// A Results command naming .../CountSent with n: the server has the raw records up to n; the counter
// moves up to n and the records in (c, n] are removed, each with whatever lies below it. Only existing
// children of P/Raw are looked at, so a huge n costs no more than the records there are. Returns the
// Item's status.
int count_sent(nodeagent_tree_t *tree, oma_package *session, const char *path, const char *data) {
    if (!is_count_sent(path, data))
        return 200;
    uint64_t n = count_value(data);
    held_node counter(nodeagent_node_find(tree, path, 0));
    if (!counter.node)
        counter.node = make_paid_node(tree, session, path, NODE_FORMAT_INT);
    if (!counter.node)
        return over_work(session) ? retry_later : 200;
    int64_t old = 0;
    uint64_t c = nodeagent_node_get_value_int64(counter.node, &old) == 0 && old > 0 ? static_cast<uint64_t>(old) : 0;
    if (n <= c)
        return 200;
    if (nodeagent_node_set_value_int64(counter.node, static_cast<int64_t>(n > INT64_MAX ? INT64_MAX : n), nullptr) != 0) {
        NA_LOG(LOG_ERROR, tree, "Counter %s holds no int, it is left as it was and no raw record is removed", path);
        return command_failed;
    }
    if (nodeagent_node_save(counter.node) != 0)
        return command_failed;
    std::string raw(path, static_cast<size_t>(last_segment(path) - path));
    raw += "Raw";
    nodeagent_node_t **children = nodeagent_list_nodes(tree, raw.c_str(), 0);
    int status = 200;
    for (nodeagent_node_t **child = children; child && *child; ++child) {
        const char *name = nodeagent_node_get_name(*child);
        uint64_t i = count_value(name);
        bool digits_only = name && name[strspn(name, "0123456789")] == '\0';
        if (!digits_only || i <= c || i > n)
            nodeagent_node_free(*child);
        else if (dm_node_remove_recursive(*child, nullptr, nullptr) != SUBTREE_REMOVED)  // logs why
            status = command_failed;
    }
    free(children);
    return status;
}

// What a Delete may remove: its node is its Item's work, each node below it is one more, and a stop
// ends it between nodes.
struct delete_work {
    nodeagent_tree_t *tree;
    oma_package *session;
    size_t below = 0;  // nodes below the target removed so far
};

int may_remove(void *arg, int top) {
    auto *w = static_cast<delete_work *>(arg);
    if (message_stops(w->session))
        return 0;
    if (top)
        return 1;
    if (!take_work(w->tree, w->session, 1))
        return 0;
    ++w->below;
    return 1;
}

// A Delete of a held node (given back in every case): the node and everything below it, children
// before their parent, so that whatever is left is a whole tree a Get shows. The Item's status: 200
// when all of it is gone; retry_later when the message's bound ended it (a later message finishes it);
// command_failed when a removal failed. A stop ends it unanswered.
int delete_subtree(nodeagent_tree_t *tree, oma_package *session, nodeagent_node_t *node, const char *path) {
    delete_work w{tree, session};
    switch (dm_node_remove_recursive(node, may_remove, &w)) {
    case SUBTREE_REMOVED: return 200;
    case SUBTREE_HELD_BACK:
        if (!over_work(session))
            return 200;  // the stop: the message is not answered
        NA_LOG(LOG_INFO, tree,
               "Delete of %s removed %zu nodes below it within the message's bound, the rest is left whole", path,
               w.below);
        return retry_later;
    default: return command_failed;
    }
}

// About the bytes an answer adds to the message as it is sent: the markup of a Status, Results or
// Results Item (at most this much) and its texts as escaped in the message (message_text_length). The
// message is full once it passes the session's bound.
constexpr size_t answer_markup = 128;

void count_reply(oma_package *session, size_t bytes) {
    session->reply_size += bytes;
    if (session->reply_limit && session->reply_size > session->reply_limit)
        session->flags |= OMA_REPLY_FULL;
}

// The Status of a command, placed as the first element of the body or after the Statuses already there.
void add_status(xmlNodePtr body, oma_package *session, int cmd_ref, const char *cmd, int code) {
    count_reply(session, answer_markup);
    xmlNodePtr status = MUST(xmlNewNode(nullptr, X("Status")));
    add_int_child(status, "CmdID", session->cmd_id++);
    add_int_child(status, "MsgRef", session->msg_ref);
    add_int_child(status, "CmdRef", cmd_ref);
    add_text_child(status, "Cmd", cmd);
    add_int_child(status, "Data", code);
    if (xml_find_child(body, "Status"))
        MUST(xmlAddChild(body, status));
    else if (body->children)
        MUST(xmlAddPrevSibling(body->children, status));
    else
        MUST(xmlAddChild(body, status));
    session->flags |= OMA_REPLY_PENDING;
}

void answer_get(nodeagent_tree_t *tree, oma_package *session, xmlNodePtr results, nodeagent_node_t *node,
                const char *path) {
    if (message_stops(session))
        return;
    count_reply(session, answer_markup + message_text_length(path));
    xmlNodePtr item = MUST(xmlNewChild(results, nullptr, X("Item"), nullptr));
    xmlNodePtr source = MUST(xmlNewChild(item, nullptr, X("Source"), nullptr));
    add_text_child(source, "LocURI", path);
    bool forced = do_force_error && strcmp(last_segment(path), "PkgVersion") == 0;
    if (forced || !node) {
        MUST(xmlNewChild(item, nullptr, X("NotFound"), nullptr));
        add_text_child(item, "Data", "");
        if (debug)
            NA_LOG(LOG_INFO, tree, "Returning NotFound value for node %s%s", path, forced ? " (forced)" : "");
        return;
    }
    xmlNodePtr meta = MUST(xmlNewChild(item, nullptr, X("Meta"), nullptr));
    nodeagent_node_format_t format = nodeagent_node_get_format(node);
    const char *format_text = format == NODE_FORMAT_JSON ? "chr" : node_format_to_str(format);
    add_text_child(meta, "Format", format_text);
    if (nodeagent_node_is_encrypted(node))
        MUST(xmlNewChild(meta, nullptr, X("Encrypted"), nullptr));
    if (nodeagent_node_is_sensitive(node))
        MUST(xmlNewChild(meta, nullptr, X("Sensitive"), nullptr));
    text_holder value(nodeagent_node_get_value_as_chr(node));
    count_reply(session, message_text_length(value.get()));
    add_text_child(item, "Data", value.get());
    if (debug)
        NA_LOG(LOG_INFO, tree, "Returning %s value for node %s",
               is_secret(node, path) ? "-redacted-" : (value.get() ? value.get() : "<null>"), path);
}

// A target that begins with a URI scheme ("http:", "https:", ...) is an absolute URI: it names no
// node of this tree, although its text would pass as a relative path.
bool has_scheme(const char *uri) {
    if (!((*uri >= 'a' && *uri <= 'z') || (*uri >= 'A' && *uri <= 'Z')))
        return false;
    size_t n = strspn(uri, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
    return uri[n] == ':';
}

// No node can be at the target: an absolute URI, a path the node store refuses (empty, absolute,
// with "..", ending with "/", deeper or longer than a node path may be, a name that no node may
// have), or the tree's root itself (".", "./."). Logs why when tree is given.
bool cannot_be_node(nodeagent_tree_t *tree, const char *path) {
    if (has_scheme(path)) {
        if (tree)
            NA_LOG(LOG_ERROR, tree, "Target %.80s is an absolute URI, not a node of this tree", path);
        return true;
    }
    if ((tree ? check_node_path(tree, path) : node_path_refused(path)) != 0)
        return true;
    if (strcmp(skip_dot_slash(path), ".") != 0)
        return false;
    if (tree)
        NA_LOG(LOG_ERROR, tree, "Target %s is the root of this tree, not a node", path);
    return true;
}

enum class kind { get, replace, exec, add, results, del, sequence, atomic, other };

kind kind_of(const xmlChar *name) {
    static const struct {
        const char *name;
        kind k;
    } table[] = {{"Get", kind::get},         {"Replace", kind::replace}, {"Exec", kind::exec},
                 {"Add", kind::add},         {"Results", kind::results}, {"Delete", kind::del},
                 {"Sequence", kind::sequence}, {"Atomic", kind::atomic}};
    for (const auto &e : table)
        if (xmlStrEqual(name, X(e.name)))
            return e.k;
    return kind::other;
}

// The LocURI of an Item (new text, NULL without one): its Target's, or its Source's for Results.
char *item_uri(kind k, xmlNodePtr item) {
    return xml_get_text(xml_find_child(xml_find_child(item, k == kind::results ? "Source" : "Target"), "LocURI"));
}

// The parent nodes an Item would make with its node, the nodes made by the Items before it in made
// (normal form "./a/b"; the Item's node and its new parents are added).
size_t item_parents(nodeagent_tree_t *tree, kind k, xmlNodePtr item, made_nodes &made) {
    if (k != kind::add && k != kind::replace && k != kind::results)
        return 0;
    text_holder uri(item_uri(k, item));
    if (!uri.get())
        return 0;
    std::string path(uri.get(), strcspn(uri.get(), "?"));
    if (unit_only(path.c_str()) || cannot_be_node(nullptr, path.c_str()))
        return 0;
    if (k == kind::results) {
        text_holder text(xml_get_text(xml_find_child(item, "Data")));
        if (!is_count_sent(path.c_str(), text.get()))
            return 0;
    }
    text_holder normal(normalize_node_path(tree, path.c_str()));
    if (!normal.get())
        return 0;
    const std::string node_path = std::string("./") + normal.get();
    if (made.count(node_path))
        return 0;
    held_node there(nodeagent_node_find(tree, node_path.c_str(), 0));
    made[node_path] = !there.node || nodeagent_node_get_format(there.node) != NODE_FORMAT_NODE;
    return there.node ? 0 : parents_to_make(tree, node_path.c_str(), &made);
}

// The work a command asks of the message: itself, each of its Items, and each parent node its Items
// would make. A Sequence's children are weighed one by one as they come.
size_t command_work(nodeagent_tree_t *tree, kind k, xmlNodePtr command) {
    size_t work = 1;
    if (k == kind::sequence || k == kind::atomic)
        return work;
    made_nodes made;
    for (xmlNodePtr c = command->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && xmlStrEqual(c->name, X("Item")))
            work += 1 + item_parents(tree, k, c, made);
    return work;
}

// The time an UpdateWindow/Active node holds, 0 when it holds none that reads as one.
time_t window_time(nodeagent_node_t *node) {
    time_t t = 0;
    return nodeagent_node_get_value_time(node, &t) == 0 ? t : 0;
}

// Writes an Add's or Replace's Item into the held node and saves it; the Item's status. A value the
// node cannot take changes nothing: the half-changed record goes back unsaved and is dropped, so an
// existing node keeps its format, flags and value, and a new one is not made. The update window's
// sequence counts an activation (./DADiz/UpdateWindow/Active from no time to a time) once the node
// that says so is saved.
int write_item(nodeagent_tree_t *tree, nodeagent_node_t *node, const char *path, xmlNodePtr meta, xmlNodePtr data) {
    const char *node_path = nodeagent_node_get_path(node);
    const bool window = node_path && is_update_window_active(node_path);
    const time_t before = window ? window_time(node) : 0;
    if (set_node_from_item(node, meta, data) != 0) {
        const char *format = node_format_to_str(nodeagent_node_get_format(node));
        NA_LOG(LOG_ERROR, tree, "Node %s cannot take the Item's value as %s, it is left as it was", path,
               format ? format : "no format");
        return command_failed;
    }
    if (nodeagent_node_save(node) != 0)
        return command_failed;
    if (window && before == 0 && window_time(node) != 0) {
        static const char sequence_path[] = "./DADiz/UpdateWindow/Sequence";
        const int sequence = nodeagent_node_find_int_wd(tree, sequence_path, 0, 0);
        if (nodeagent_node_save_int(tree, sequence_path, 0, sequence + 1, nullptr) != 0)
            return command_failed;
    }
    return 200;
}

// One Item of a command with Items; updates the command's code (Exec, an Add or Replace whose target
// cannot be a node, a value the node could not take, a save or removal that failed, a node the
// message's bound did not leave room for, a Delete that the bound ended).
void process_item(nodeagent_tree_t *tree, oma_package *session, kind k, xmlNodePtr item, xmlNodePtr results,
                  int &code) {
    text_holder uri(item_uri(k, item));
    if (!uri.get())
        return;
    uri_query_item *query = parse_uri_query(uri.get());
    std::string path(uri.get(), strcspn(uri.get(), "?"));
    if (k != kind::get && k != kind::exec && unit_only(path.c_str())) {
        NA_LOG(LOG_ERROR, tree, "Node %s is set by the unit only, not by the server", path.c_str());
        code = permission_denied;
        free_uri_query(query);
        return;
    }
    // A target that names no node of this tree is not looked up, and nothing is made for it.
    const bool bad_target = cannot_be_node(tree, path.c_str());
    held_node node(bad_target ? nullptr : nodeagent_node_find(tree, path.c_str(), 0));
    xmlNodePtr meta = xml_find_child(item, "Meta"), data = xml_find_child(item, "Data");
    if (k == kind::replace && !node.node)
        k = kind::add;
    switch (k) {
    case kind::get:
        if (results)
            answer_get(tree, session, results, node.node, path.c_str());
        break;
    case kind::replace: {
        int has_prop = 0;
        const char *prop = uri_query_value(query, "prop", &has_prop);
        if (has_prop) {
            if (debug) {
                text_holder text(xml_get_text(data));
                NA_LOG(LOG_INFO, tree, "Setting prop %s of node %s with val %s", prop ? prop : "<null>", path.c_str(),
                       is_secret(node.node, path.c_str()) ? "-redacted-" : (text.get() ? text.get() : "<null>"));
            }
        } else if (int c = write_item(tree, node.node, path.c_str(), meta, data); c != 200) {
            code = c;
        }
        break;
    }
    case kind::add:
        if (!node.node && bad_target) {
            code = 404;  // no node can be there: answered as such rather than as made
        } else if (!node.node) {
            node.node = make_paid_node(tree, session, path.c_str(), NODE_FORMAT_UNKNOWN);
            if (!node.node) {
                code = over_work(session) ? retry_later : command_failed;
            } else if (int c = write_item(tree, node.node, path.c_str(), meta, data); c != 200) {
                code = c;
            }
        }
        break;
    case kind::del:
        if (node.node) {
            nodeagent_node_t *target = std::exchange(node.node, nullptr);
            if (int c = delete_subtree(tree, session, target, path.c_str()); c != 200)
                code = c;
        }
        break;
    case kind::exec: code = node.node ? 405 : 404; break;
    case kind::results: {
        node.node = (nodeagent_node_free(node.node), nullptr);  // the counter is looked up again
        text_holder text(xml_get_text(data));
        if (int c = count_sent(tree, session, path.c_str(), text.get()); c != 200)
            code = c;
        break;
    }
    default: break;
    }
    free_uri_query(query);
}

}  // namespace

extern "C" {

uri_query_item *parse_uri_query(const char *text) {
    const char *q = text ? strchr(text, '?') : nullptr;
    if (!q)
        return nullptr;
    uri_query_item *table = nullptr;
    for (const char *p = q + 1; *p;) {
        size_t len = strcspn(p, "&");
        if (len > 0) {
            const char *eq = static_cast<const char *>(memchr(p, '=', len));
            size_t name_len = eq ? static_cast<size_t>(eq - p) : len;
            auto *item = static_cast<uri_query_item *>(f_malloc(sizeof(uri_query_item)));
            item->name = f_strndup(p, name_len);
            item->value = eq ? f_strndup(eq + 1, len - name_len - 1) : nullptr;
            uri_query_item *old = nullptr;
            HASH_FIND_STR(table, item->name, old);
            if (old) {
                HASH_DEL(table, old);
                free(old->name);
                free(old->value);
                free(old);
            }
            HASH_ADD_KEYPTR(hh, table, item->name, strlen(item->name), item);
        }
        p += len;
        if (*p == '&')
            ++p;
    }
    return table;
}

void free_uri_query(uri_query_item *table) {
    uri_query_item *item, *tmp;
    HASH_ITER(hh, table, item, tmp) {
        HASH_DEL(table, item);
        free(item->name);
        free(item->value);
        free(item);
    }
}

const char *uri_query_value(uri_query_item *table, const char *name, int *found) {
    uri_query_item *item = nullptr;
    if (table && name)
        HASH_FIND_STR(table, name, item);
    if (found)
        *found = item != nullptr;
    return item ? item->value : nullptr;
}

int set_node_from_item(nodeagent_node_t *node, xmlNodePtr meta, xmlNodePtr data) {
    if (!node)
        return 1;
    if (nodeagent_node_get_format(node) != NODE_FORMAT_NODE) {
        text_holder format_text(xml_get_text(xml_find_child(meta, "Format")));
        nodeagent_node_format_t format = nodeagent_node_format_to_enum(format_text.get());
        if (format != 0) {
            if (nodeagent_node_get_format(node) != format)
                nodeagent_node_set_format(node, format, nullptr);
            int flags = (xml_find_child(meta, "Encrypted") ? NODEAGENT_NODE_ENCRYPTED : 0) |
                        (xml_find_child(meta, "Signed") ? NODEAGENT_NODE_SIGNED : 0) |
                        (xml_find_child(meta, "Sensitive") ? NODEAGENT_NODE_SENSITIVE : 0);
            nodeagent_node_set_flags(node, flags, nullptr);
        }
    }
    text_holder text(xml_get_text(data));
    // An empty Data gives a node that holds no value (interior, null, raw) nothing to set.
    const nodeagent_node_format_t format = nodeagent_node_get_format(node);
    if (text.get() && !*text.get() &&
        (format == NODE_FORMAT_NODE || format == NODE_FORMAT_NULL || format == NODE_FORMAT_RAW))
        return 0;
    return nodeagent_node_set_value(node, text.get(), nullptr) != 0;
}

int process_body_item_r(nodeagent_tree_t *tree, xmlNodePtr command, xmlNodePtr body, oma_package *session,
                        void *spare) {
    (void)spare;
    if (!command || command->type != XML_ELEMENT_NODE)
        return 0;
    // A full answer or a stop: nothing more is executed. (Past the work bound the rest is answered 417,
    // below.)
    if (message_stops(session))
        return 1;
    kind k = kind_of(command->name);
    const char *name = reinterpret_cast<const char *>(command->name);
    if (k == kind::other) {
        if (debug)
            NA_LOG(LOG_INFO, tree, "Skipping body tag cmd %s", name);
        return 0;
    }
    int cmd_id = 0;
    const bool has_id = xml_get_decimal(xml_find_child(command, "CmdID"), &cmd_id) == 0;
    // The whole command is weighed before any of it runs: the first one that would pass the message's
    // bound does not run, nor does any after it, and each is answered, so that no work is left
    // unanswered.
    if (!over_work(session) && !work_fits(session, has_id ? command_work(tree, k, command) : 1))
        pass_work_bound(tree, session);
    const bool refused = over_work(session);
    if (!refused)
        (void)take_work(tree, session, 1);
    if (!has_id) {
        NA_LOG(LOG_ERROR, tree, "No CmdID");
        return 1;
    }
    int code = 200;
    if (refused) {
        code = retry_later;
        if (k == kind::sequence)
            for (xmlNodePtr child = command->children; child; child = child->next)
                process_body_item_r(tree, child, body, session, spare);
    } else if (k == kind::atomic) {
        NA_LOG(LOG_ERROR, tree, session ? "Transactions are not supported now"
                                        : "Transactions are not supported without package");
        code = 500;
    } else if (k == kind::sequence) {
        for (xmlNodePtr child = command->children; child; child = child->next)
            process_body_item_r(tree, child, body, session, spare);
    } else {
        int count = 0;
        xmlNodePtr *items = xml_find_children(command, "Item", &count);
        if (count == 0) {
            code = 1402;
        } else {
            xmlNodePtr results = nullptr;
            if (k == kind::get && body && session) {
                results = MUST(xmlNewChild(body, nullptr, X("Results"), nullptr));
                add_int_child(results, "CmdRef", cmd_id);
                add_int_child(results, "CmdID", session->cmd_id++);
                count_reply(session, answer_markup);
                session->flags |= OMA_REPLY_PENDING;
            }
            for (int i = 0; i < count && !message_stops(session) && take_work(tree, session, 1); ++i)
                process_item(tree, session, k, items[i], results, code);
            if (over_work(session))
                code = retry_later;  // the bound passed inside it after all: the rest of it did not run
        }
        free(items);
    }
    // A command cut short by the end of the message gets no Status: the message is not sent.
    if (message_stops(session))
        return 1;
    if ((code < 200 || code > 299) && code != retry_later)  // the bound's line was written once
        NA_LOG(LOG_ERROR, tree, "Failed processing cmd %s", name);
    if (session && body)
        add_status(body, session, cmd_id, name, code);
    return code == 200 ? 0 : 1;
}

int syncml_message_stops(oma_package *session) {
    if (!keep_running.load()) {
        if (session)
            session->flags |= OMA_STOPPING;
        return 1;
    }
    return session && (session->flags & (OMA_REPLY_FULL | OMA_STOPPING)) ? 1 : 0;
}

int syncml_locuri_is_secret(nodeagent_tree_t *tree, const char *locuri) {
    if (!locuri)
        return 0;
    std::string path(locuri, strcspn(locuri, "?"));
    const char *p = skip_dot_slash(path.c_str());
    if (is_credential_path(p))
        return 1;
    if (!tree || path.empty() || path[0] == '/' || strstr(p, ".."))
        return 0;
    held_node node(nodeagent_node_find(tree, path.c_str(), 0));
    return is_sensitive(node.node) ? 1 : 0;
}

char *safe_syncml_tree(nodeagent_tree_t *tree, xmlDocPtr doc) {
    return safe_syncml_with(
        doc, [](void *context, const char *uri) { return syncml_locuri_is_secret(static_cast<nodeagent_tree_t *>(context), uri); },
        tree);
}

}  // extern "C"
