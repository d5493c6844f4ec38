// Small helpers for building SyncML documents with libxml2, shared by the session and the command
// processing. Node creation fails only for memory: that ends the process, as everywhere in the session.
#pragma once

#include <cstdio>

#include <libxml/tree.h>

#include "core/log.h"

namespace session_xml {

inline const xmlChar *X(const char *s) { return reinterpret_cast<const xmlChar *>(s); }

template <class T> T must(T value, const char *what) {
    if (!value)
        NA_LOG(LOG_FATAL(7), nullptr, "Assertion %s failed", what);
    return value;
}

inline xmlNodePtr add_text_child(xmlNodePtr parent, const char *name, const char *text) {
    return must(xmlNewTextChild(parent, nullptr, X(name), X(text ? text : "")),
                "xmlNewTextChild(parent, nullptr, X(name), X(text ? text : \"\"))");
}

inline xmlNodePtr add_int_child(xmlNodePtr parent, const char *name, long value) {
    char number[24];
    snprintf(number, sizeof number, "%ld", value);
    return add_text_child(parent, name, number);
}

}  // namespace session_xml

#define MUST(expr) session_xml::must((expr), #expr)
