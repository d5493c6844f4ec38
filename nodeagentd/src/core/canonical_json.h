// Canonical JSON text: no white space, object members sorted by key in code point order, minimal
// string escapes, strict UTF-8. Equal values always give byte-identical text (digests, signatures).
#ifndef NODEAGENTD_CANONICAL_JSON_H
#define NODEAGENTD_CANONICAL_JSON_H

#include <stddef.h>
#include <stdint.h>

#include <json-c/json.h>

#include "nodeagent_helpers.h"

#ifdef __cplusplus
extern "C" {
#endif

// canonical_json (nodeagent_helpers.h): a new text (free with free), or NULL when a string or key is
// not valid UTF-8 (overlong forms, encoded surrogates and leads above F4 included), a number is not
// finite, or the type is unknown. Numbers are written from their value, whatever text they were parsed
// from. NULL value: "null".
// Decodes UTF-8 into UTF-16 code units (U+FFFD for each malformed sequence); with a NULL output it
// only counts. Never writes more than capacity units. Returns the units produced or needed.
size_t utf8_to_utf16(const char *bytes, size_t length, uint16_t *out, size_t capacity);

#ifdef __cplusplus
}
#endif

#endif
