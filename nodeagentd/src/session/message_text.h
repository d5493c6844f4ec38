// The text of a client message, written straight into a buffer.
#ifndef NODEAGENTD_SESSION_MESSAGE_TEXT_H
#define NODEAGENTD_SESSION_MESSAGE_TEXT_H

#include <stddef.h>

#include <libxml/tree.h>

#include "nodeagent_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

// Appends the document to out exactly as libxml2's writer saves it in UTF-8 without indentation
// (declaration, elements, escaped text, a final line end), without its output layers and their
// copies. Only what client messages are made of is written: elements without attributes or
// namespaces, and text. Returns 0 when written, -1 when the document holds anything else; out may
// then hold part of the text, and the caller uses libxml2's writer instead.
int plain_message_text(xmlDocPtr doc, nodeagent_buf_t *out);
// The bytes a text takes in a client message as sent: its markup characters and carriage returns
// escaped as plain_message_text (and libxml2) escape them. NULL takes none.
size_t message_text_length(const char *text);

#ifdef __cplusplus
}
#endif

#endif
