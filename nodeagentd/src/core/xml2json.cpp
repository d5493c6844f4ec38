/*
 * Converts a libxml2 subtree into nested json-c arrays using an explicit stack of frames. Each
 * frame holds the next sibling to convert and the array that receives it. An element becomes a new
 * array, which gets its own frame when the element has children; attributes_of supplies the
 * optional attribute object.
 */
#include "core/xml2json.h"

#include <vector>

namespace {

struct frame {
    xmlNodePtr next;       // node to convert next at this level
    json_object *target;   // array receiving the converted nodes (borrowed from its parent)
};

json_object *string_of(const xmlChar *text) {
    return json_object_new_string(text ? reinterpret_cast<const char *>(text) : "");
}

// Returns NULL when there are no attributes, so the element's array simply omits the object slot.
// An attribute without a text child maps to "".
json_object *attributes_of(xmlNodePtr element) {
    if (!element->properties)
        return nullptr;
    json_object *obj = json_object_new_object();
    for (xmlAttrPtr a = element->properties; a; a = a->next) {
        const xmlChar *value = nullptr;
        bool any = false;
        // Of several text pieces the last one is kept.
        for (xmlNodePtr t = a->children; t; t = t->next)
            if (t->type == XML_TEXT_NODE) {
                value = t->content;
                any = true;
            }
        json_object_object_add(obj, reinterpret_cast<const char *>(a->name), any ? string_of(value) : string_of(nullptr));
    }
    return obj;
}

}  // namespace

extern "C" struct json_object *xml2json(xmlNodePtr node) {
    json_object *top = json_object_new_array();
    if (!node)
        return top;
    std::vector<frame> stack;
    stack.push_back({node->children, top});
    while (!stack.empty()) {
        frame &cur = stack.back();
        xmlNodePtr n = cur.next;
        if (!n) {
            stack.pop_back();
            continue;
        }
        // The frame is advanced before anything is pushed, because push_back may reallocate and
        // leave cur dangling.
        cur.next = n->next;
        json_object *target = cur.target;
        if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
            json_object_array_add(target, string_of(n->content));
        } else if (n->type == XML_ELEMENT_NODE) {
            json_object *arr = json_object_new_array();
            json_object_array_add(arr, string_of(n->name));
            if (json_object *attrs = attributes_of(n))
                json_object_array_add(arr, attrs);
            json_object_array_add(target, arr);
            if (n->children)
                stack.push_back({n->children, arr});  // invalidates cur; not used below
        }
    }
    if (json_object_array_length(top) == 1) {
        // A lone result takes its own reference before the wrapper is released. Zero results
        // return the empty array itself.
        json_object *only = json_object_get(json_object_array_get_idx(top, 0));
        json_object_put(top);
        return only;
    }
    return top;
}
