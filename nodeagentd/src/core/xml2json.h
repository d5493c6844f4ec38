// Conversion of an XML tree into JSON arrays (used for the manifest of a signed update archive).
#ifndef NODEAGENTD_XML2JSON_H
#define NODEAGENTD_XML2JSON_H

#include <json-c/json.h>
#include <libxml/tree.h>

#ifdef __cplusplus
extern "C" {
#endif

// Converts the children of node (an element or a document) in document order: a text becomes a
// string, an element an array [name, {attributes}?, children...]; other kinds are skipped. A single
// result is returned as it is, several as an array. New value owned by the caller. The walk keeps
// its own stack, so deep documents cannot exhaust the thread's stack.
struct json_object *xml2json(xmlNodePtr node);

#ifdef __cplusplus
}
#endif

#endif
