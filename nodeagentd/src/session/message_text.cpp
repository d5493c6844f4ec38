// A client message is a few thousand elements and text; libxml2's writer passes each through its
// output buffer, an escaping copy and an I/O callback, which costs more than building the answer.
// This writer produces the same bytes for the documents the session builds and refuses the rest.
#include "session/message_text.h"

#include <string.h>

#include <libxml/parserInternals.h>  // xmlStringText, the name of plain text nodes

#include "core/buf.h"

namespace {

void add(nodeagent_buf_t *out, const char *bytes, size_t n) { nodeagent_buf_add(out, bytes, n); }
void add_z(nodeagent_buf_t *out, const xmlChar *text) {
    const char *chars = reinterpret_cast<const char *>(text);
    add(out, chars, strlen(chars));
}

// How libxml2 escapes text content when saving in UTF-8: the markup characters and the carriage
// return (which a reader would otherwise turn into a line feed); other bytes stand as they are (NULL).
const char *entity_of(xmlChar c) {
    switch (c) {
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '&': return "&amp;";
    case '\r': return "&#13;";
    default: return nullptr;
    }
}

void add_escaped(nodeagent_buf_t *out, const xmlChar *text) {
    const xmlChar *run = text;
    for (const xmlChar *p = text;; ++p) {
        if (!*p) {
            add(out, reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
            return;
        }
        const char *entity = entity_of(*p);
        if (!entity)
            continue;
        add(out, reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
        add(out, entity, strlen(entity));
        run = p + 1;
    }
}

bool plain_element(xmlNodePtr e) { return !e->ns && !e->nsDef && !e->properties && e->name; }

void close_element(nodeagent_buf_t *out, xmlNodePtr e) {
    add(out, "</", 2);
    add_z(out, e->name);
    add(out, ">", 1);
}

// The element and everything below it, walked without recursion.
bool add_element(nodeagent_buf_t *out, xmlNodePtr root) {
    for (xmlNodePtr cur = root;;) {
        if (cur->type == XML_ELEMENT_NODE) {
            if (!plain_element(cur))
                return false;
            add(out, "<", 1);
            add_z(out, cur->name);
            if (cur->children) {
                add(out, ">", 1);
                cur = cur->children;
                continue;
            }
            add(out, "/>", 2);
        } else if (cur->type == XML_TEXT_NODE && cur->name == xmlStringText) {
            if (cur->content)
                add_escaped(out, cur->content);
        } else {
            return false;
        }
        for (;;) {
            if (cur == root)
                return true;
            if (cur->next) {
                cur = cur->next;
                break;
            }
            cur = cur->parent;
            close_element(out, cur);
        }
    }
}

}  // namespace

extern "C" int plain_message_text(xmlDocPtr doc, nodeagent_buf_t *out) {
    if (!doc || doc->type != XML_DOCUMENT_NODE || doc->intSubset || doc->extSubset || doc->standalone != -1 ||
        !doc->version || !xmlStrEqual(doc->version, BAD_CAST "1.0"))
        return -1;
    static const char declaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    add(out, declaration, sizeof declaration - 1);
    for (xmlNodePtr top = doc->children; top; top = top->next) {
        if (top->type != XML_ELEMENT_NODE || !add_element(out, top))
            return -1;
        add(out, "\n", 1);
    }
    return 0;
}

extern "C" size_t message_text_length(const char *text) {
    size_t n = 0;
    for (const xmlChar *p = reinterpret_cast<const xmlChar *>(text); p && *p; ++p) {
        const char *entity = entity_of(*p);
        n += entity ? strlen(entity) : 1;
    }
    return n;
}
