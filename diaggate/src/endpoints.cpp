/*
 * Routes GET request targets for discovery: get splits the target into path and query, matches
 * /v1/{collection} or /v1/{collection}/{id}, calls the matching resource handler and turns its
 * result into an Answer through render. A result without an object, or a std::exception from a
 * handler, becomes status 500 with an empty body. Targets outside both routes give no answer.
 */
#include "endpoints.h"

#include <exception>

#include "json_writer.h"

namespace diaggate {
namespace {

using org::qm7::sovd::CoreDiagGate::models::responses::DiscoveredEntitiesWithSchema;
using org::qm7::sovd::CoreDiagGate::models::responses::DiscoveredEntityCapabilities;
using org::qm7::sovd::CoreDiagGate::models::responses::kDiscoveredEntityCapabilitiesFields;

// Compared against the path's leading characters, so "/v1" alone or "/v2/x" do not match.
constexpr std::string_view kPrefix = "/v1/";

Answer server_error() { return Answer{500, {}}; }

// The value of the first parameter named key ("key=value", or "key" alone for an empty value).
std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
    // For "a=1&includeSchema=true", the first pair "a=1" does not match and is dropped with its
    // '&', and the next pair yields "true". When a key repeats, the first occurrence wins.
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) == key)
            return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

}  // namespace

Answer render(const EntityCollection_Resource::Result &result) {
    if (!result.second)
        return server_error();
    DiscoveredEntitiesWithSchema answer;
    answer.items = result.second->items;
    answer.schema = result.second->schema;
    return Answer{result.first.code, to_json(answer)};
}

Answer render(const EntityCollectionEntityId_Resource::Result &result) {
    if (!result.second)
        return server_error();
    DiscoveredEntityCapabilities answer;
    // Each table entry holds a member pointer. Only members the handler gave a value are copied
    // into the answer.
    for (const auto &field : kDiscoveredEntityCapabilitiesFields)
        if (const auto &value = (*result.second).*(field.member))
            answer.*(field.member) = value;
    return Answer{result.first.code, to_json(answer)};
}

// An absent parameter counts as "false". Any text other than exactly "true", such as "TRUE" or
// "1", is false.
bool include_schema(std::string_view query) { return query_value(query, "includeSchema").value_or("false") == "true"; }

std::optional<Answer> DiscoveryEndpoints::get(std::string_view target) {
    const size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
    if (path.substr(0, kPrefix.size()) != kPrefix)
        return std::nullopt;
    const std::string_view rest = path.substr(kPrefix.size());
    const size_t slash = rest.find('/');
    std::string collection(rest.substr(0, slash));
    // "/v1/" and "/v1//x" have an empty collection and match no route.
    if (collection.empty())
        return std::nullopt;
    try {
        if (slash == std::string_view::npos) {
            bool schema = include_schema(query);
            return render(collections_.handler_GET(collection, schema));
        }
        std::string id(rest.substr(slash + 1));
        // An id containing another slash, as in "/v1/apps/x/y", matches no route.
        if (id.empty() || id.find('/') != std::string::npos)
            return std::nullopt;
        return render(entities_.handler_GET(collection, id));
    } catch (const std::exception &) {
        return server_error();
    }
}

}  // namespace diaggate
