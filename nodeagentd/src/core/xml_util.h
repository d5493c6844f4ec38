// Helpers over libxml2 trees for the OMA-DM session: finders, text and integer content, the redacted
// copy of a SyncML document for the log, a small element builder, and libxml2's error messages.
#ifndef NODEAGENTD_XML_UTIL_H
#define NODEAGENTD_XML_UTIL_H

#include <stdarg.h>

#include <libxml/tree.h>

#ifdef __cplusplus
extern "C" {
#endif

xmlNodePtr xml_find_child(xmlNodePtr parent, const char *name);
xmlNodePtr xml_find_last_child(xmlNodePtr parent, const char *name);
xmlNodePtr xml_next_same_sibling(xmlNodePtr element);
// New NULL-ended array of the matching child elements (always allocated; free it); *count set.
xmlNodePtr *xml_find_children(xmlNodePtr parent, const char *name, int *count);
// New text of the element's direct text children ("" for none); NULL for NULL or a non-element.
char *xml_get_text(xmlNodePtr element);
// 0 and the value when the whole content is a decimal number; 1 otherwise.
int xml_get_int(xmlNodePtr element, int *value);
// 0 and the value when the whole content is one or more ASCII digits and fits an int; 1 otherwise
// (missing, empty, blanks, a sign, other characters). The reading of SyncML's CmdID and MsgID.
int xml_get_decimal(xmlNodePtr element, int *value);
// New text: the document with the Data of sensitive or encrypted Items replaced, for logging.
char *safe_syncml(xmlDocPtr doc);
// As safe_syncml; also redacts the Data of every Item whose Target or Source LocURI is_secret names
// (is_secret may be NULL). Element names are matched without their namespace.
char *safe_syncml_with(xmlDocPtr doc, int (*is_secret)(void *context, const char *locuri), void *context);
// Builds an element from a control list ended by NULL (see xml_util.cpp); frees name when asked.
xmlNodePtr xml_build_controls(char *name, int free_name, ...);
xmlNodePtr v_xml_build_controls(char *name, int free_name, va_list controls);
// libxml2's generic error function: the message goes to the log at information level.
void xml_error_handler(void *context, const char *format, ...) __attribute__((format(printf, 2, 3)));
void xml_install_error_handler(void);

#ifdef __cplusplus
}
#endif

#endif
