// JSON text of the discovery data objects: no blanks or line breaks, keys in field-table order, an
// absent value as null.
#ifndef DIAGGATE_JSON_WRITER_H
#define DIAGGATE_JSON_WRITER_H

#include <string>
#include <string_view>

#include "sovd/models.h"

namespace diaggate {

// Appends text as a JSON string. Control characters are escaped; bytes that are not valid UTF-8 become
// U+FFFD, so the answer is always valid JSON whatever the configuration holds.
void append_json_string(std::string &out, std::string_view text);

std::string to_json(const org::qm7::sovd::CoreDiagGate::models::responses::DiscoveredEntitiesWithSchema &list);
std::string to_json(const org::qm7::sovd::CoreDiagGate::models::responses::DiscoveredEntityCapabilities &caps);

}  // namespace diaggate

#endif
