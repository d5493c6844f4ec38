// The in-process path of both session benchmarks: a server message parsed as the session parses it and
// every command executed into a fresh client body.
#pragma once

#include <stdexcept>
#include <string>

#include <libxml/parser.h>

#include "core/xml_util.h"
#include "session/oma_session.h"
#include "session/syncml.h"

// max_commands: the bound on the message's commands (0: none).
inline void execute_package(nodeagent_tree_t *tree, const std::string &text, int max_commands) {
    xmlDocPtr answer = parse_oma_answer_bounded(text.data(), text.size(), nullptr, max_commands, nullptr);
    if (!answer)
        throw std::runtime_error("the message does not parse");
    oma_package session{};
    session.cmd_id = 1;
    xmlDocPtr reply = xmlNewDoc(BAD_CAST "1.0");
    xmlNodePtr body = xmlNewNode(nullptr, BAD_CAST "SyncBody");
    xmlDocSetRootElement(reply, body);
    for (xmlNodePtr c = xml_find_child(xmlDocGetRootElement(answer), "SyncBody")->children; c; c = c->next)
        process_body_item_r(tree, c, body, &session, nullptr);
    xmlFreeDoc(reply);
    xmlFreeDoc(answer);
}
