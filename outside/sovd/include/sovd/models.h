// Data objects of the SOVD discovery answers. The resource library creates and fills them; the web
// server copies them and writes them as JSON. Both sides are built against this header, so the
// namespaces, class names, fields and their order are shared. The JSON keys are the field names, in
// the order of each class's field table below.
#ifndef SOVD_MODELS_H
#define SOVD_MODELS_H

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace org::qm7::sovd::CoreDiagGate {

namespace api {
// An HTTP status: the code and its reason text (static storage).
struct Status {
    int32_t code;
    const char *description;
};
inline constexpr Status CODE_200{200, "OK"};
inline constexpr Status CODE_404{404, "Not Found"};
inline constexpr Status CODE_500{500, "Internal Server Error"};
}  // namespace api

namespace models {

// A text field of a data object: a value, or none (written as JSON null).
using Text = std::optional<std::string>;

// One text field of class T: its JSON key and its place in the object.
template <class T> struct TextField {
    const char *key;
    Text T::*member;
};

struct EntityReference {
    Text id{""};
    Text name{""};
    Text translation_id{""};
    Text href{""};

    static std::shared_ptr<EntityReference> createShared() { return std::make_shared<EntityReference>(); }
};
inline constexpr std::array<TextField<EntityReference>, 4> kEntityReferenceFields{{
    {"id", &EntityReference::id},
    {"name", &EntityReference::name},
    {"translation_id", &EntityReference::translation_id},
    {"href", &EntityReference::href},
}};

namespace responses {

// Answer to GET /v1/{entity-collection}. Both fields may be absent (written as null); a list element
// may be absent too.
struct DiscoveredEntitiesWithSchema {
    std::optional<std::vector<std::shared_ptr<EntityReference>>> items{std::in_place};
    Text schema{""};

    static std::shared_ptr<DiscoveredEntitiesWithSchema> createShared() {
        return std::make_shared<DiscoveredEntitiesWithSchema>();
    }
};

// Answer to GET /v1/{entity-collection}/{entity-id}.
struct DiscoveredEntityCapabilities {
    Text id{""};
    Text name{""};
    Text translation_id{""};
    Text variant{""};
    Text configuration{""};
    Text bulkdata{""};
    Text data{""};
    Text datalists{""};
    Text faults{""};
    Text operations{""};
    Text updates{""};
    Text modes{""};
    Text related_apps{""};
    Text related_components{""};
    Text sub_areas{""};
    Text sub_components{""};
    Text locks{""};
    Text logs{""};

    static std::shared_ptr<DiscoveredEntityCapabilities> createShared() {
        return std::make_shared<DiscoveredEntityCapabilities>();
    }
};
inline constexpr std::array<TextField<DiscoveredEntityCapabilities>, 18> kDiscoveredEntityCapabilitiesFields{{
    {"id", &DiscoveredEntityCapabilities::id},
    {"name", &DiscoveredEntityCapabilities::name},
    {"translation_id", &DiscoveredEntityCapabilities::translation_id},
    {"variant", &DiscoveredEntityCapabilities::variant},
    {"configuration", &DiscoveredEntityCapabilities::configuration},
    {"bulkdata", &DiscoveredEntityCapabilities::bulkdata},
    {"data", &DiscoveredEntityCapabilities::data},
    {"datalists", &DiscoveredEntityCapabilities::datalists},
    {"faults", &DiscoveredEntityCapabilities::faults},
    {"operations", &DiscoveredEntityCapabilities::operations},
    {"updates", &DiscoveredEntityCapabilities::updates},
    {"modes", &DiscoveredEntityCapabilities::modes},
    {"related_apps", &DiscoveredEntityCapabilities::related_apps},
    {"related_components", &DiscoveredEntityCapabilities::related_components},
    {"sub_areas", &DiscoveredEntityCapabilities::sub_areas},
    {"sub_components", &DiscoveredEntityCapabilities::sub_components},
    {"locks", &DiscoveredEntityCapabilities::locks},
    {"logs", &DiscoveredEntityCapabilities::logs},
}};

}  // namespace responses
}  // namespace models
}  // namespace org::qm7::sovd::CoreDiagGate

#endif
