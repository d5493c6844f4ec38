// libxml2 handles and helpers of the package parsers.
#ifndef FLASHAGENT_PARSER_XML_UTIL_H
#define FLASHAGENT_PARSER_XML_UTIL_H

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <optional>
#include <string>

namespace flashecu {

template <auto Fn> struct c_deleter {
    template <class T> void operator()(T *p) const noexcept {
        if (p)
            Fn(p);
    }
};
using xmldoc_ptr = std::unique_ptr<xmlDoc, c_deleter<xmlFreeDoc>>;

// Reads a package's XML file: no network access, no entity expansion, no external DTD; libxml2's
// errors are not printed. NULL when the file cannot be read or is not well-formed.
inline xmldoc_ptr read_package_xml(const char *path) {
    return xmldoc_ptr(xmlReadFile(path, nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

// The element's text content; nullopt when it has none.
inline std::optional<std::string> node_text(const xmlNode *node) {
    xmlChar *c = xmlNodeGetContent(node);
    if (!c)
        return std::nullopt;
    std::string s(reinterpret_cast<const char *>(c));
    xmlFree(c);
    return s;
}

// The attribute's value; nullopt when absent.
inline std::optional<std::string> node_attr(const xmlNode *node, const char *name) {
    xmlChar *c = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    if (!c)
        return std::nullopt;
    std::string s(reinterpret_cast<const char *>(c));
    xmlFree(c);
    return s;
}

inline const char *node_name(const xmlNode *node) { return reinterpret_cast<const char *>(node->name); }

}  // namespace flashecu

#endif
