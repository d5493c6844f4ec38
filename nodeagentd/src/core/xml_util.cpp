/*
 * Looks up child elements by name, reads and parses direct text content, and produces a redacted
 * text copy of a SyncML document for logging. Redaction works on a deep copy: an XPath pass
 * replaces the Data text of Items flagged in their Meta, then an optional walk asks a callback
 * about each Item's LocURI. A variadic builder assembles elements from control codes. The error
 * handler routes libxml2 messages into the log once installed for the calling thread and for new
 * threads.
 */
#include "core/xml_util.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <libxml/xpath.h>

#include "core/alloc.h"
#include "core/log.h"

namespace {
bool is_named(xmlNodePtr n, const char *name) {
    return n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, reinterpret_cast<const xmlChar *>(name));
}
}  // namespace

extern "C" {

xmlNodePtr xml_find_child(xmlNodePtr parent, const char *name) {
    if (!parent)
        return nullptr;
    for (xmlNodePtr n = parent->children; n; n = n->next)
        if (is_named(n, name))
            return n;
    return nullptr;
}

xmlNodePtr xml_find_last_child(xmlNodePtr parent, const char *name) {
    if (!parent)
        return nullptr;
    // Starts at parent->last and walks back, so the last matching child is found first.
    for (xmlNodePtr n = parent->last; n; n = n->prev)
        if (is_named(n, name))
            return n;
    return nullptr;
}

xmlNodePtr xml_next_same_sibling(xmlNodePtr element) {
    if (!element)
        return nullptr;
    for (xmlNodePtr n = element->next; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, element->name))
            return n;
    return nullptr;
}

xmlNodePtr *xml_find_children(xmlNodePtr parent, const char *name, int *count) {
    // Two passes over the children: one counts matches to size the array (with one extra slot),
    // the other fills it. A NULL parent gives zero matches and still an allocation.
    int found = 0;
    if (parent)
        for (xmlNodePtr n = parent->children; n; n = n->next)
            found += is_named(n, name);
    auto *list = static_cast<xmlNodePtr *>(f_malloc((found + 1) * sizeof(xmlNodePtr)));
    int i = 0;
    if (parent)
        for (xmlNodePtr n = parent->children; n; n = n->next)
            if (is_named(n, name))
                list[i++] = n;
    if (count)
        *count = found;
    return list;
}

char *xml_get_text(xmlNodePtr element) {
    if (!element || element->type != XML_ELEMENT_NODE)
        return nullptr;
    // The length is summed first and the text copied second, so the result is allocated once. Only
    // direct text and CDATA children count, not text nested in child elements.
    size_t len = 0;
    for (xmlNodePtr n = element->children; n; n = n->next)
        if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content)
            len += strlen(reinterpret_cast<const char *>(n->content));
    char *text = static_cast<char *>(f_malloc(len + 1));
    char *o = text;
    for (xmlNodePtr n = element->children; n; n = n->next)
        if ((n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) && n->content) {
            size_t k = strlen(reinterpret_cast<const char *>(n->content));
            memcpy(o, n->content, k);
            o += k;
        }
    return text;
}

int xml_get_int(xmlNodePtr element, int *value) {
    char *text = xml_get_text(element);
    if (!text)
        return 1;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    // strtol accepts leading blanks and a sign, and everything after the number must be consumed.
    // The range test keeps the result within int even when long is wider.
    bool ok = *end == '\0' && errno != ERANGE && v >= INT32_MIN && v <= INT32_MAX;
    free(text);
    if (!ok)
        return 1;
    if (value)
        *value = static_cast<int>(v);
    return 0;
}

int xml_get_decimal(xmlNodePtr element, int *value) {
    char *text = xml_get_text(element);
    if (!text)
        return 1;
    long long v = 0;
    bool ok = *text != '\0';
    for (const char *p = text; ok && *p; ++p) {
        // The loop stops at the first non-digit or overflow, so v stays below 10 * INT32_MAX + 9
        // and fits in long long. "2147483648" fails on its last digit, and "" fails before the
        // loop.
        v = v * 10 + (*p - '0');
        ok = *p >= '0' && *p <= '9' && v <= INT32_MAX;
    }
    free(text);
    if (!ok)
        return 1;
    if (value)
        *value = static_cast<int>(v);
    return 0;
}

namespace {

void replace_text(xmlNodePtr element, const char *text) {
    // Every child, text or element, is removed before the single new text goes in.
    while (element->children) {
        xmlNodePtr c = element->children;
        xmlUnlinkNode(c);
        xmlFreeNode(c);
    }
    xmlAddChild(element, xmlNewText(reinterpret_cast<const xmlChar *>(text)));
}

// The Items of the copy whose LocURI names a secret node: their Data is replaced. Iterative, so a
// deeply nested document cannot exhaust the stack.
void redact_by_locuri(xmlNodePtr root, int (*is_secret)(void *, const char *), void *context) {
    for (xmlNodePtr n = root; n;) {
        // Target is preferred to Source. When either one, its LocURI or the Data is missing, the
        // NULL handling in xml_find_child and xml_get_text lets the Item pass unchanged.
        if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, BAD_CAST "Item")) {
            xmlNodePtr where = xml_find_child(n, "Target");
            if (!where)
                where = xml_find_child(n, "Source");
            char *uri = xml_get_text(xml_find_child(where, "LocURI"));
            xmlNodePtr data = xml_find_child(n, "Data");
            if (uri && data && is_secret(context, uri))
                replace_text(data, "-redacted-");
            free(uri);
        }
        // Pre-order walk without recursion: descend to the first child, otherwise climb until an
        // ancestor has a next sibling, and stop on reaching root.
        if (n->type == XML_ELEMENT_NODE && n->children) {
            n = n->children;
            continue;
        }
        while (n && n != root && !n->next)
            n = n->parent;
        if (!n || n == root)
            break;
        n = n->next;
    }
}

}  // namespace

char *safe_syncml(xmlDocPtr doc) { return safe_syncml_with(doc, nullptr, nullptr); }

char *safe_syncml_with(xmlDocPtr doc, int (*is_secret)(void *context, const char *locuri), void *context) {
    // The caller's document is not modified. All replacement happens on this recursive copy, which
    // is freed at the end.
    xmlDocPtr copy = xmlCopyDoc(doc, 1);
    xmlXPathContextPtr ctx = copy ? xmlXPathNewContext(copy) : nullptr;
    // The Data text of every Item whose Meta holds a Sensitive or Encrypted element. Names are matched
    // without their namespace, as everywhere in the session code: a server may put its message in the
    // SyncML namespaces, and its secrets must not reach the log either.
    static const char redacted_path[] =
        "//*[local-name()='Item']/*[local-name()='Meta']/*[local-name()='Sensitive' or local-name()='Encrypted']"
        "/../../*[local-name()='Data']/text()";
    xmlXPathObjectPtr result =
        ctx ? xmlXPathEvalExpression(reinterpret_cast<const xmlChar *>(redacted_path), ctx) : nullptr;
    // A missing copy, context or result is logged as fatal with status 7.
    if (!result)
        NA_LOG(LOG_FATAL(7), nullptr, "Assertion %s failed", "result");
    xmlNodeSetPtr set = result->nodesetval;
    for (int i = 0; set && i < set->nodeNr; ++i) {
        // Each matched text node is swapped for a fresh one and freed. Clearing the entry keeps
        // the set from pointing at a freed node when it is released.
        xmlNodePtr old = set->nodeTab[i];
        xmlNodePtr fresh = xmlNewText(reinterpret_cast<const xmlChar *>("-redacted-"));
        xmlReplaceNode(old, fresh);
        xmlFreeNode(old);
        set->nodeTab[i] = nullptr;
    }
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(ctx);
    // The LocURI pass runs after the XPath pass, so an Item matched by both simply has its Data
    // replaced again.
    if (is_secret && xmlDocGetRootElement(copy))
        redact_by_locuri(xmlDocGetRootElement(copy), is_secret, context);
    xmlChar *xml_text = nullptr;
    int size = 0;
    // The copy is serialized with indentation in UTF-8; size is the byte count, which bounds the
    // copy below.
    xmlDocDumpFormatMemoryEnc(copy, &xml_text, &size, "utf-8", 1);
    if (!xml_text)
        NA_LOG(LOG_FATAL(7), nullptr, "Assertion %s failed", "xmlText");
    char *out = f_strndup(reinterpret_cast<const char *>(xml_text), static_cast<size_t>(size));
    xmlFree(xml_text);
    xmlFreeDoc(copy);
    return out;
}

// Controls, one text each with its arguments:
//   "C" name content  child with text content; both freed    "c" name content  the same, nothing freed
//   "D" name int      child with "%d" content                 "d" int           text node "%d"
//   "T" text|NULL     text node, text freed                   "t" text|NULL     text node, not freed
//   "n" node|NULL     node appended (the tree takes it over)
xmlNodePtr v_xml_build_controls(char *name, int free_name, va_list controls) {
    xmlNodePtr element = xmlNewNode(nullptr, reinterpret_cast<const xmlChar *>(name));
    // xmlNewNode has copied the name, so it may be freed at once.
    if (free_name)
        free(name);
    for (;;) {
        // Only the first character of each control counts; a NULL control ends the list.
        const char *control = va_arg(controls, const char *);
        if (!control)
            break;
        switch (control[0]) {
        case 'C':
        case 'c': {
            char *child = va_arg(controls, char *);
            char *content = va_arg(controls, char *);
            // xmlNewTextChild copies both texts and escapes the content, which is why 'C' can free
            // them right afterwards.
            xmlNewTextChild(element, nullptr, reinterpret_cast<const xmlChar *>(child),
                            reinterpret_cast<const xmlChar *>(content));
            if (control[0] == 'C') {
                free(child);
                free(content);
            }
            break;
        }
        case 'D': {
            const char *child = va_arg(controls, const char *);
            // 16 bytes hold any int; the longest, -2147483648, has 11 characters plus the NUL.
            char number[16];
            snprintf(number, sizeof number, "%d", va_arg(controls, int));
            xmlNewTextChild(element, nullptr, reinterpret_cast<const xmlChar *>(child),
                            reinterpret_cast<const xmlChar *>(number));
            break;
        }
        case 'd': {
            char number[16];
            snprintf(number, sizeof number, "%d", va_arg(controls, int));
            xmlAddChild(element, xmlNewText(reinterpret_cast<const xmlChar *>(number)));
            break;
        }
        case 'T':
        case 't': {
            char *text = va_arg(controls, char *);
            if (text)
                xmlAddChild(element, xmlNewText(reinterpret_cast<const xmlChar *>(text)));
            if (control[0] == 'T')
                free(text);
            break;
        }
        case 'n': {
            xmlNodePtr node = va_arg(controls, xmlNodePtr);
            // A NULL node is skipped; otherwise the element owns it from here on.
            if (node)
                xmlAddChild(element, node);
            break;
        }
        default: rats(20, "Unknown XML control %s\n", control);
        }
    }
    return element;
}

xmlNodePtr xml_build_controls(char *name, int free_name, ...) {
    va_list args;
    va_start(args, free_name);
    xmlNodePtr e = v_xml_build_controls(name, free_name, args);
    va_end(args);
    return e;
}

void xml_error_handler(void *, const char *format, ...) {
    va_list args;
    va_start(args, format);
    // Messages are tagged "xml-lib" and carry no file or line.
    v_nodeagent_out("xml-lib", "", 0, LOG_INFO, nullptr, format, args);
    va_end(args);
}

void xml_install_error_handler(void) {
    xmlInitParser();
    // The generic error function is per thread in libxml2: set it here and as the default for new threads.
    xmlSetGenericErrorFunc(nullptr, xml_error_handler);
    xmlThrDefSetGenericErrorFunc(nullptr, xml_error_handler);
}

}  // extern "C"
