// The OMA-DM session's turns: the client message of each turn, its post to the server, and the end of
// the session with its performance line and the update task it requests.
#include "session/oma_session.h"

#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <libxml/SAX2.h>
#include <libxml/xmlsave.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <string>

#include "core/alloc.h"
#include "core/helpers.h"
#include "core/log.h"
#include "core/options.h"
#include "core/timeutil.h"
#include "core/xml_util.h"
#include "runtime/ctl_msg.h"
#include "runtime/network_config.h"
#include "runtime/task.h"
#include "session/message_text.h"
#include "session/server_account.h"
#include "session/server_url.h"
#include "session/syncml.h"
#include "session/xml_build.h"
#include "tree/node/node_internal.h"  // node_format_to_str
#include "tree/tree.h"

namespace {

using session_xml::X;
using session_xml::add_int_child;
using session_xml::add_text_child;

// The sota-report the agents see of each turn and of each failure.
void sota_report(nodeagent_tree_t *tree, const char *stage, const char *error) {
    ctl_msg m;
    init_ctl_msg(tree, &m, CTL_SOTA_REPORT);
    m.report_stage = f_strdup(stage);
    m.report_error = f_strdup(error);
    send_ctl_msg_nowait(&m);
}

const char *yes_no(bool v) { return v ? "TRUE" : "FALSE"; }

void free_session(oma_package *session) {
    if (!session)
        return;
    free(session->session_id);
    free(session);
}

// The white space a server may send before its document.
bool leading_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void show_performance(nodeagent_tree_t *tree, const oma_package *session, bool success) {
    NA_LOG(LOG_INFO, tree, "[P] %s: success: %s, spent %llu millis (%llu millis in network, %d requests)",
           (session->flags & OMA_REPORT_SESSION) ? "OMA-REPORT" : "OMA-SESSION", yes_no(success),
           static_cast<unsigned long long>(timer_millis() - session->start_ms),
           static_cast<unsigned long long>(session->network_ms), session->request_count);
}

// The end of a session: the update task, the context dropped, the performance line, the record freed.
int end_session(nodeagent_tree_t *tree, oma_package *session, bool success) {
    if (!(session->flags & OMA_REPORT_SESSION)) {
        request_update_task(tree, 0, 0, "OMA exchange completed");
        free_context(tree);
    }
    show_performance(tree, session, success);
    free_session(session);
    return success ? 0 : 1;
}

// Each command is released once done, so the server's message shrinks as the answer grows. Stops
// when the answer is full or the daemon stops. Past the work bound the rest of the message is answered
// 417 and the session goes on: the next message starts afresh.
void execute_answer(nodeagent_tree_t *tree, xmlDocPtr answer, xmlNodePtr body, oma_package *session) {
    xmlNodePtr root = answer ? xmlDocGetRootElement(answer) : nullptr;
    xmlNodePtr server_body = xml_find_child(root, "SyncBody");
    while (xmlNodePtr c = server_body ? server_body->children : nullptr) {
        if (syncml_message_stops(session))
            break;
        process_body_item_r(tree, c, body, session, nullptr);
        xmlUnlinkNode(c);
        xmlFreeNode(c);
    }
}

// Commands of a server message as the parser meets them: an element under SyncBody, Sequence or
// Atomic named as a command, and each Item of such a command; and every XML node the parser builds,
// commands or not. Past either bound the parser stops, so an oversized message costs no more memory
// than the bounds allow.
struct command_count {
    int max;
    size_t max_nodes;
    int seen = 0;
    size_t nodes = 0;
    int over = 0;               // OMA_TOO_MANY_*
    xmlSAXHandler sax{};        // the parser's own handlers, called after counting
};

command_count *count_of(void *ctx) { return static_cast<command_count *>(static_cast<xmlParserCtxtPtr>(ctx)->_private); }

void stop_parse(void *ctx, int why) {
    command_count *count = count_of(ctx);
    if (!count->over) {
        count->over = why;
        xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
    }
}

void add_nodes(void *ctx, size_t n) {
    command_count *count = count_of(ctx);
    count->nodes += n;
    if (count->nodes > count->max_nodes)
        stop_parse(ctx, OMA_TOO_MANY_NODES);
}

// Text goes into the last text node of its element when there is one; otherwise it makes a node.
void add_text_node(void *ctx) {
    xmlNodePtr parent = static_cast<xmlParserCtxtPtr>(ctx)->node;
    if (parent && !(parent->last && parent->last->type == XML_TEXT_NODE))
        add_nodes(ctx, 1);
}

void add_one_node(void *ctx) { add_nodes(ctx, 1); }

// The parser's own handler at Member, called once the node it builds is counted.
template <auto Member, void (*Count)(void *), class... Args> void counting(void *ctx, Args... args) {
    Count(ctx);
    (count_of(ctx)->sax.*Member)(ctx, args...);
}

// A handler the parser has (one it lacks builds nothing) counts its node first.
template <auto Member, void (*Count)(void *) = add_one_node> void count_with(xmlSAXHandlerPtr sax) {
    if (sax->*Member)
        sax->*Member = counting<Member, Count>;
}

bool is_command_name(const xmlChar *name) {
    static const char *const names[] = {"Get", "Replace", "Exec", "Add", "Results", "Delete", "Sequence", "Atomic"};
    for (const char *n : names)
        if (xmlStrEqual(name, X(n)))
            return true;
    return false;
}

bool holds_commands(xmlNodePtr e) {
    return e && e->type == XML_ELEMENT_NODE &&
           (xmlStrEqual(e->name, X("SyncBody")) || xmlStrEqual(e->name, X("Sequence")) || xmlStrEqual(e->name, X("Atomic")));
}

void counting_start(void *ctx, const xmlChar *localname, const xmlChar *prefix, const xmlChar *uri, int nb_namespaces,
                    const xmlChar **namespaces, int nb_attributes, int nb_defaulted, const xmlChar **attributes) {
    auto *ctxt = static_cast<xmlParserCtxtPtr>(ctx);
    xmlNodePtr parent = ctxt->node;
    xmlSAX2StartElementNs(ctx, localname, prefix, uri, nb_namespaces, namespaces, nb_attributes, nb_defaulted,
                          attributes);
    command_count *count = count_of(ctx);
    bool counted = holds_commands(parent) ? is_command_name(localname)
                                          : parent && xmlStrEqual(localname, X("Item")) && is_command_name(parent->name) &&
                                                holds_commands(parent->parent);
    if (counted && count->max > 0 && ++count->seen > count->max)
        stop_parse(ctx, OMA_TOO_MANY_COMMANDS);
    // The element, each attribute with its value, each namespace it declares.
    add_nodes(ctx, 1 + 2 * static_cast<size_t>(nb_attributes) + static_cast<size_t>(nb_namespaces));
}

// Every handler that builds a node counts it first.
void count_nodes_with(xmlSAXHandlerPtr sax) {
    sax->startElementNs = counting_start;
    count_with<&xmlSAXHandler::characters, add_text_node>(sax);
    count_with<&xmlSAXHandler::ignorableWhitespace, add_text_node>(sax);
    count_with<&xmlSAXHandler::cdataBlock>(sax);
    count_with<&xmlSAXHandler::comment>(sax);
    count_with<&xmlSAXHandler::processingInstruction>(sax);
    count_with<&xmlSAXHandler::reference>(sax);
    count_with<&xmlSAXHandler::internalSubset>(sax);
    count_with<&xmlSAXHandler::entityDecl>(sax);
    count_with<&xmlSAXHandler::attributeDecl>(sax);
    count_with<&xmlSAXHandler::elementDecl>(sax);
    count_with<&xmlSAXHandler::notationDecl>(sax);
    count_with<&xmlSAXHandler::unparsedEntityDecl>(sax);
}

size_t node_bound(int max_commands) {
    if (max_commands <= 0)
        return OMA_MAX_NODES_CEILING;
    const size_t n = OMA_NODES_HEADER + OMA_NODES_PER_COMMAND * static_cast<size_t>(max_commands);
    return n < OMA_MAX_NODES_CEILING ? n : OMA_MAX_NODES_CEILING;
}

// A bound of the tree, its default and ceiling applied; the value above the ceiling logged with tell.
int64_t bound_of(nodeagent_tree_t *tree, const char *path, int64_t def, int64_t ceiling, int tell) {
    const int64_t value = nodeagent_node_find_int64_wd(tree, path, 0, 0);
    if (value <= 0)
        return def;
    if (value > ceiling) {
        if (tell)
            NA_LOG(LOG_ERROR, tree, "%s of %lld is above its ceiling of %lld, the ceiling holds", path,
                   static_cast<long long>(value), static_cast<long long>(ceiling));
        return ceiling;
    }
    return value;
}

// The text of a client message, written straight into a buffer that the worker thread keeps from one
// message to the next: a message no larger than an earlier one on the same worker allocates nothing
// for its text. The HTTP layer borrows the buffer for the exchange only (borrowed_text).
struct reply_buffer {
    nodeagent_buf_t buf{};
    ~reply_buffer() { nodeagent_free_buf(&buf); }
};

thread_local reply_buffer worker_reply;

int append_text(void *context, const char *bytes, int n) {
    nodeagent_buf_add(static_cast<nodeagent_buf_t *>(context), bytes, static_cast<size_t>(n));
    return n;
}

nodeagent_buf_t *message_text(xmlDocPtr doc) {
    nodeagent_buf_t *buf = &worker_reply.buf;
    buf->len = 0;
    buf->read_offset = 0;
    if (!debug && plain_message_text(doc, buf) == 0)
        return buf;
    buf->len = 0;  // indented, or something the plain writer leaves to libxml2
    xmlOutputBufferPtr out = MUST(xmlOutputBufferCreateIO(append_text, nullptr, buf, nullptr));
    if (xmlSaveFormatFileTo(out, doc, "UTF-8", debug ? 1 : 0) < 0)  // closes out
        NA_LOG(LOG_FATAL(7), nullptr, "Assertion %s failed", "xmlSaveFormatFileTo(out, doc, \"UTF-8\", debug ? 1 : 0) >= 0");
    return buf;
}

// Takes the worker's buffer back from the exchange before the exchange is released.
void borrowed_text(http_input *in) {
    if (in->source.kind == HTTP_SOURCE_MEMORY && in->source.handle.buf == &worker_reply.buf)
        in->source.handle.buf = nullptr;
}

}  // namespace

extern "C" {

void queue_server_talk(nodeagent_tree_t *tree, oma_package *session, xmlDocPtr answer) {
    task *t = new_task(task_RTS, tree, "server-talk", sizeof(server_talk_payload));
    auto *p = TASK_PAYLOAD(t, server_talk_payload);
    p->session = session;
    p->answer = answer;
    if (debug || task_trace)
        NA_LOG(LOG_INFO, tree, "[TASK] Submitting task %s@%p", t->name, static_cast<void *>(t));
    add_task(t);
}

void task_RTS(task *t) {
    if (debug)
        NA_LOG(LOG_INFO, t->tree, "[TASK] server-talk started");
    auto *p = TASK_PAYLOAD(t, server_talk_payload);
    oma_package *session = p->session;
    xmlDocPtr answer = p->answer;
    p->session = nullptr;
    p->answer = nullptr;
    oma_respond(t->tree, session, answer);
}

void build_base(nodeagent_tree_t *tree, xmlDocPtr *document, xmlNodePtr *body, oma_package *session,
                xmlDocPtr answer) {
    if (answer && session) {
        xmlNodePtr header = xml_find_child(xmlDocGetRootElement(answer), "SyncHdr");
        if (xmlNodePtr sid = xml_find_child(header, "SessionID")) {
            free(session->session_id);
            session->session_id = xml_get_text(sid);
        }
        int msg_id = 0;
        if (xml_get_decimal(xml_find_child(header, "MsgID"), &msg_id) == 0) {
            session->msg_ref = msg_id;
            session->msg_id = session->msg_id + 1;
        } else {
            session->msg_id = session->msg_ref + 1;
        }
    }
    char *aux = get_server_url(tree, SU_NORMAL, nullptr);
    if (!aux)
        NA_LOG(LOG_FATAL(7), tree, "Assertion %s failed", "aux = get_server_url(tree, SU_NORMAL, 0)");
    device_id_t *vid = get_my_device_id(tree);
    if (!vid)
        NA_LOG(LOG_FATAL(7), tree, "Assertion %s failed", "vid = get_my_device_id(tree)");
    xmlDocPtr doc = MUST(xmlNewDoc(X("1.0")));
    xmlNodePtr root = MUST(xmlNewNode(nullptr, X("SyncML")));
    xmlDocSetRootElement(doc, root);
    xmlNodePtr header = MUST(xmlNewChild(root, nullptr, X("SyncHdr"), nullptr));
    add_text_child(header, "VerDTD", "1.2");
    add_text_child(header, "VerProto", "DM/1.2");
    add_text_child(header, "SessionID", session ? session->session_id : "");
    add_int_child(header, "MsgID", session ? session->msg_id : 0);
    add_text_child(MUST(xmlNewChild(header, nullptr, X("Target"), nullptr)), "LocURI", aux);
    add_text_child(MUST(xmlNewChild(header, nullptr, X("Source"), nullptr)), "LocURI", vid->device_id);
    *body = MUST(xmlNewChild(root, nullptr, X("SyncBody"), nullptr));
    *document = doc;
    free(aux);
    free_device_id(vid);
}

xmlNodePtr add_item(xmlNodePtr operation, oma_package *session, const char *target, const char *data,
                    nodeagent_node_format_t format) {
    xmlNodePtr item = MUST(xmlNewChild(operation, nullptr, X("Item"), nullptr));
    add_text_child(MUST(xmlNewChild(item, nullptr, X("Target"), nullptr)), "LocURI", target);
    add_text_child(item, "Data", data);
    if (format != 0) {
        const char *text = node_format_to_str(format);
        add_text_child(MUST(xmlNewChild(item, nullptr, X("Meta"), nullptr)), "Format", text);
    }
    // The operation is marked through its spare pointer once it has its CmdID.
    if (!operation->_private) {
        add_int_child(operation, "CmdID", session->cmd_id++);
        operation->_private = operation;
    }
    return item;
}

void send_my_versions(nodeagent_tree_t *tree, xmlNodePtr body, oma_package *session) {
    if ((session->flags & (OMA_VERSIONS_SENT | OMA_REPORT_SESSION)) || tree_flag_test(tree, TREE_USE_REPORT_QUEUE))
        return;
    update_context *context = get_context(tree);
    xmlNodePtr replace = nullptr;
    for (package_context *p = context ? context->packages : nullptr; p;
         p = static_cast<package_context *>(p->hh_packages.next)) {
        if (!replace) {
            xmlNodePtr exec = MUST(xmlNewChild(body, nullptr, X("Exec"), nullptr));
            add_item(exec, session, "./DevInfo/Ext/Vantrelli/ReportUpdates", nullptr, 0);
            replace = MUST(xmlNewChild(body, nullptr, X("Replace"), nullptr));
        }
        char *escaped = url_encode(p->name);
        for (const char *leaf : {"PkgVersion", "Ext/Correlator"}) {
            std::string path = std::string("./FUMO/") + escaped + "/" + leaf;
            nodeagent_node_t *node = nodeagent_node_find(tree, path.c_str(), 0);
            if (node) {
                char *value = nodeagent_node_get_value_as_chr(node);
                add_item(replace, session, path.c_str(), value, 0);
                free(value);
                nodeagent_node_free(node);
            }
        }
        free(escaped);
    }
    session->flags |= OMA_VERSIONS_SENT;
}

int init_oma_http(http_input *input, const char *url) {
    nodeagent_tree_t *tree = input->tree;
    uint64_t timeout = static_cast<uint64_t>(get_network_timeout(tree, "./DADiz/Config/OMAReadTimeout", 10000));
    input->read_timeout_ms = input->first_byte_timeout_ms = input->connect_timeout_ms = timeout;
    input->interface_name = get_default_interface(tree);
    if (debug)
        NA_LOG(LOG_INFO, tree, "Applying timeout values of %llums", static_cast<unsigned long long>(timeout));
    if (init_http(input, url) != 0)
        NA_LOG(LOG_FATAL(6), tree, "Assertion %s failed", "init_http(input, url) == QM7_DME_OK");
    return nodeagent_node_find_int_wd(tree, "./DADiz/CompressPost", 0, 0);
}

xmlDocPtr parse_oma_answer(const char *data, size_t length, size_t *shifted) {
    return parse_oma_answer_bounded(data, length, shifted, OMA_MAX_COMMANDS_DEFAULT, nullptr);
}

xmlDocPtr parse_oma_answer_bounded(const char *data, size_t length, size_t *shifted, int max_commands,
                                   int *too_many) {
    if (too_many)
        *too_many = 0;
    size_t skip = 0;
    while (skip < length && leading_space(data[skip]))
        ++skip;
    if (shifted)
        *shifted = skip;
    if (skip >= length || length - skip > INT32_MAX)
        return nullptr;
    // The body is UTF-8, whatever it declares. It is parsed in place: a converting input (as a
    // switch to an encoding makes) would bound how far libxml2 may look ahead, and refuse a message
    // well below OMA_MAX_ANSWER_BYTES ("Huge input lookup"). One that begins as another encoding
    // would (a UTF-16 or UCS-4 mark) is refused, as libxml2 would otherwise read it in that one.
    if (length - skip >= 4) {
        const xmlCharEncoding begins = xmlDetectCharEncoding(reinterpret_cast<const unsigned char *>(data + skip), 4);
        if (begins != XML_CHAR_ENCODING_NONE && begins != XML_CHAR_ENCODING_UTF8)
            return nullptr;
    }
    xmlParserCtxtPtr ctxt = xmlCreateMemoryParserCtxt(data + skip, static_cast<int>(length - skip));
    if (!ctxt)
        return nullptr;
    // No parser options beyond the encoding and silence: libxml2's own nesting bound and its bound on
    // one text (XML_MAX_TEXT_LENGTH) hold, no external entity is loaded, and its error lines (which
    // quote the input) stay out of the log.
    xmlCtxtUseOptions(ctxt, XML_PARSE_IGNORE_ENC | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    command_count count{max_commands, node_bound(max_commands)};
    count.sax = *ctxt->sax;
    ctxt->_private = &count;
    count_nodes_with(ctxt->sax);
    xmlParseDocument(ctxt);
    xmlDocPtr doc = ctxt->myDoc;
    // A stopped parse (a bound, or libxml2's own on one text) may have left a document that looks whole.
    if (!ctxt->wellFormed || ctxt->disableSAX || count.over) {
        xmlFreeDoc(doc);
        doc = nullptr;
    }
    ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt);
    if (too_many)
        *too_many = count.over;
    return doc;
}

void oma_message_bounds(nodeagent_tree_t *tree, int *max_commands, size_t *max_reply, int tell) {
    if (max_commands)
        *max_commands = static_cast<int>(bound_of(tree, "./DADiz/Config/OMAMaxCommands", OMA_MAX_COMMANDS_DEFAULT,
                                                  OMA_MAX_COMMANDS_CEILING, tell));
    if (max_reply)
        *max_reply = static_cast<size_t>(bound_of(tree, "./DADiz/Config/OMAMaxReplySize", OMA_MAX_REPLY_SIZE_DEFAULT,
                                                  OMA_MAX_REPLY_SIZE_CEILING, tell));
}

int perform_oma_http(nodeagent_tree_t *tree, xmlDocPtr document, xmlDocPtr *answer, int recovery, uint64_t *spent) {
    char *url = get_server_url(tree, recovery ? SU_RECOVERY : SU_NORMAL, nullptr);
    if (!url) {
        if (recovery) {
            NA_LOG(LOG_ERROR, tree, "Recovery URL not set! Define the recovery URL before using the auth-reset feature");
            return 1;
        }
        NA_LOG(LOG_FATAL(7), tree, "Assertion %s failed", "url");
    }
    char *loggable = http_loggable_url(url);
    http_input in{};
    in.tree = tree;
    if (document) {
        nodeagent_buf_t *text = message_text(document);
        if (debug) {
            char *safe = safe_syncml_tree(tree, document);
            NA_LOG(LOG_DEBUG, tree, "Sending to %s:\n%s", loggable, safe);
            free(safe);
        }
        in.source.kind = HTTP_SOURCE_MEMORY;
        in.source.handle.buf = text;
        in.source.content_type = f_strdup("application/vnd.syncml.dm+xml; charset=UTF-8");
    }
    if (debug)
        NA_LOG(LOG_INFO, tree, "perform_oma_http: connecting to %s", loggable);
    init_oma_http(&in, url);
    in.target_how = HTTP_TARGET_MEMORY;
    in.memory_limit = OMA_MAX_ANSWER_BYTES;
    int rc = exec_http(&in, nullptr);
    if (spent)
        *spent = in.time_spent_ms;
    int result = 1;
    if (rc != 0) {
        sota_report(tree, nullptr, in.status_seen ? "DCE_HTTP" : "DCE_CONNECT");
    } else if (in.http_code != 200) {
        sota_report(tree, nullptr, in.http_code == 401 || in.http_code == 403 ? "DCE_AUTH" : "DCE_SERVER");
        NA_LOG(LOG_ERROR, tree, "Server response is %d", static_cast<int>(in.http_code));
    } else if (!has_server_feature(&in, SF_ESCAPED_NODE_PATH)) {
        NA_LOG(LOG_ERROR, tree, "Server does not support escaped node paths, please upgrade server, refusing to do OMA");
        sota_report(tree, nullptr, "DCE_SERVER");
    } else {
        if (!has_server_feature(&in, SF_LATEST_INST)) {
            update_context *context = get_context(tree);
            for (package_context *p = context ? context->packages : nullptr; p;
                 p = static_cast<package_context *>(p->hh_packages.next)) {
                char *escaped = url_encode(p->name);
                char *path = f_asprintf("./FUMO/%s/Ext/LatestInstructions", escaped);
                free(escaped);
                nodeagent_node_save_bool(tree, path, 1, 1, nullptr);
            }
        }
        bool timed = has_server_feature(&in, SF_TIMED_REPORTS);
        if (timed)
            tree_flag_set(tree, TREE_USE_REPORT_QUEUE);
        else
            tree_flag_clear(tree, TREE_USE_REPORT_QUEUE);
        if (char *server_id = get_server_id(tree)) {
            if (char *path = server_account_path(server_id, "AppAddr", "UseReportQueue"))
                nodeagent_node_save_bool(tree, path, 1, timed ? 1 : 0, nullptr);
            free(server_id);
        }
        const char *data = in.target.memory.data;
        size_t length = data ? in.target.memory.len : 0;
        size_t shifted = 0;
        int max_commands = 0;
        size_t max_reply = 0;  // read here to be told once a message; applied when the answer is built
        oma_message_bounds(tree, &max_commands, &max_reply, 1);
        int too_many = 0;
        xmlDocPtr doc = data ? parse_oma_answer_bounded(data, length, &shifted, max_commands, &too_many) : nullptr;
        if (too_many) {
            if (too_many == OMA_TOO_MANY_COMMANDS)
                NA_LOG(LOG_ERROR, tree, "Server message carries more than %d commands, not processed", max_commands);
            else
                NA_LOG(LOG_ERROR, tree, "Server message holds more than %zu XML nodes, not processed",
                       node_bound(max_commands));
            sota_report(tree, nullptr, "DCE_SERVER");
        } else if (doc) {
            if (debug) {
                char *safe = safe_syncml_tree(tree, doc);
                NA_LOG(LOG_DEBUG, tree, "Response is 200, received:\n%s", safe);
                free(safe);
            }
            *answer = doc;
            result = 0;
        } else {
            // Never the body itself: it may carry secrets that only a parsed document can redact.
            if (debug)
                NA_LOG(LOG_DEBUG, tree, "Response is 200, %zu bytes input data (PARSING FAILED!, %zu bytes shifted)",
                       length, shifted);
            sota_report(tree, nullptr, "DCE_SERVER");
        }
    }
    borrowed_text(&in);
    cleanup_receiver(&in);
    free(loggable);
    free(url);
    return result;
}

int oma_respond(nodeagent_tree_t *tree, oma_package *session, xmlDocPtr answer) {
    if (!session) {
        execute_answer(tree, answer, nullptr, nullptr);
        if (answer)
            xmlFreeDoc(answer);
        return 0;
    }
    for (;;) {
        const bool opening = answer == nullptr;
        if (!(session->flags & OMA_REPORT_SESSION))
            sota_report(tree, opening ? "DCS_SOTA_TALK" : "DCS_SOTA_REPLY", nullptr);
        session->cmd_id = 1;
        xmlDocPtr document = nullptr;
        xmlNodePtr body = nullptr;
        build_base(tree, &document, &body, session, answer);
        send_my_versions(tree, body, session);
        if (!opening) {
            session->flags &= static_cast<uint8_t>(~(OMA_SUPPRESS_IDLE | OMA_REPLY_PENDING));
            update_window_state snapshot{};
            read_update_window(tree, &snapshot);
            int max_commands = 0;
            oma_message_bounds(tree, &max_commands, &session->reply_limit, 0);
            session->reply_size = 0;
            // The work bound is the message's: a new one starts with nothing spent and nothing refused.
            session->work_limit = static_cast<size_t>(max_commands);
            session->work = 0;
            session->flags &= static_cast<uint8_t>(~OMA_OVER_WORK);
            execute_answer(tree, answer, body, session);
            send_update_window(tree, &snapshot, nullptr);
            send_pin_code(tree);
            if (session->flags & (OMA_REPLY_FULL | OMA_STOPPING)) {
                if (session->flags & OMA_REPLY_FULL)
                    NA_LOG(LOG_ERROR, tree, "Answer to the server's message exceeds %zu bytes, not sent",
                           session->reply_limit);
                else
                    NA_LOG(LOG_INFO, tree, "Stopping: the rest of the server's message is not processed, not answered");
                if (!(session->flags & OMA_STOPPING))
                    sota_report(tree, nullptr, "DCE_SERVER");
                xmlFreeDoc(answer);
                xmlFreeDoc(document);
                return end_session(tree, session, false);
            }
        } else {
            update_context *context = get_context(tree);
            int prohibited = skip_oma_exchange(tree, 0);
            NA_LOG(LOG_INFO, tree,
                   "Making OMA request, update context present: %s, OMA lockout enabled: %s, exchange prohibited: %s",
                   yes_no(context != nullptr), yes_no(context && (context->flags & UC_CAMPAIGN_LOCKOUT)),
                   yes_no(prohibited != 0));
            if (!prohibited) {
                xmlNodePtr alert = MUST(xmlNewChild(body, nullptr, X("Alert"), nullptr));
                add_int_child(alert, "CmdID", session->cmd_id);
                add_text_child(alert, "Data", "1201");
                session->flags |= OMA_REPLY_PENDING;
            } else {
                const char *campaign = context && context->executing ? context->executing->campaign : nullptr;
                NA_LOG(LOG_INFO, tree, "No OMA update alert, OMA lock out in effect executing campaign %s",
                       campaign ? campaign : "<null>");
            }
        }
        MUST(xmlNewChild(body, nullptr, X("Final"), nullptr));
        if (answer)
            xmlFreeDoc(answer);
        answer = nullptr;

        if (!(session->flags & OMA_REPLY_PENDING) || ((session->flags & OMA_SUPPRESS_IDLE) && opening)) {
            if (debug)
                NA_LOG(LOG_INFO, tree, "I have nothing to tell the server anymore");
            xmlFreeDoc(document);
            return end_session(tree, session, true);
        }
        ++session->request_count;
        uint64_t spent = 0;
        int rc = perform_oma_http(tree, document, &answer, 0, &spent);
        session->network_ms += spent;
        xmlFreeDoc(document);
        if (rc != 0)
            return end_session(tree, session, false);
        if (++session->reply_count > 10) {
            NA_LOG(LOG_ERROR, tree, "Too many OMA replies (%d)", session->reply_count);
            xmlFreeDoc(answer);
            return end_session(tree, session, false);
        }
        if (!(session->flags & OMA_REPORT_SESSION)) {
            queue_server_talk(tree, session, answer);
            return 0;
        }
    }
}

}  // extern "C"
