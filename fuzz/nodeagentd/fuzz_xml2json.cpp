// XML from signed update archives (the manifest) converted to JSON.
#include <stdint.h>
#include <stdlib.h>

#include <json-c/json.h>
#include <libxml/parser.h>

#include "core/xml2json.h"

namespace {
// This swallows libxml2's generic error and warning messages so that malformed input prints
// nothing.
void quiet(void *, const char *, ...) {}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    xmlSetGenericErrorFunc(nullptr, quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // XML_PARSE_NONET keeps external entities and DTDs from being fetched over the network. The
    // other two flags silence reports. A non-null doc must be freed with xmlFreeDoc.
    xmlDocPtr doc = xmlReadMemory(reinterpret_cast<const char *>(data), static_cast<int>(size), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR);
    if (!doc)
        return 0;
    json_object *root = xml2json(xmlDocGetRootElement(doc));
    // The document node itself also goes through xml2json, not just its root element.
    json_object *all = xml2json(reinterpret_cast<xmlNodePtr>(doc));
    // The returned text belongs to all and is freed with it. Serialising walks the whole tree that
    // was built.
    json_object_to_json_string(all);
    json_object_put(root);
    json_object_put(all);
    xmlFreeDoc(doc);
    return 0;
}
