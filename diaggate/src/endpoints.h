// The two discovery endpoints: routing of the request target, the call of the resource library's
// handler and the answer built from its result.
#ifndef DIAGGATE_ENDPOINTS_H
#define DIAGGATE_ENDPOINTS_H

#include <optional>
#include <string>
#include <string_view>

#include "sovd/discovery_api.h"

namespace diaggate {

struct Answer {
    int status = 0;
    std::string body;  // JSON text, or empty
};

using org::qm7::sovd::CoreDiagGate::api::DiscoveryApiResources::EntityCollection_Resource;
using org::qm7::sovd::CoreDiagGate::api::DiscoveryApiResources::EntityCollectionEntityId_Resource;

// The answer for a handler's result: its status and its object as JSON. The list's items and schema
// are sent as the handler set them; every capability the handler left without a value is sent as "".
// A result without an object is answered 500 with an empty body.
[[nodiscard]] Answer render(const EntityCollection_Resource::Result &result);
[[nodiscard]] Answer render(const EntityCollectionEntityId_Resource::Result &result);

// includeSchema is true for exactly the text "true"; the text is taken as sent, not decoded.
[[nodiscard]] bool include_schema(std::string_view query);

class DiscoveryEndpoints {
public:
    // The answer to GET with the request target as received (path and query, not percent-decoded):
    //   /v1/{entity-collection}[?includeSchema=...]  and  /v1/{entity-collection}/{entity-id}
    // Path segments reach the handlers as sent. Nothing when the target matches neither route.
    // A handler that throws is answered 500 with an empty body. Called from many threads at once.
    [[nodiscard]] std::optional<Answer> get(std::string_view target);

private:
    EntityCollection_Resource collections_;
    EntityCollectionEntityId_Resource entities_;
};

}  // namespace diaggate

#endif
