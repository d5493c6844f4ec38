// The configuration locations and the two discovery handlers.
#include <cstdio>
#include <mutex>
#include <strings.h>

#include "sovd/discovery_api.h"
#include "uds_config.h"

namespace {

using EcuTable = std::vector<sovd::Ecu>;

// The locations and the ECU table read from the UDS configuration. The table is read on first use and
// kept; a file that cannot be read is tried again at the next request.
struct Registry {
    std::mutex lock;
    std::string uds_path;
    std::string broker_path;
    std::shared_ptr<const EcuTable> table;
    bool failure_reported = false;
};

Registry &registry() {
    static Registry r;
    return r;
}

// The current table, or nothing when the UDS configuration cannot be read.
std::shared_ptr<const EcuTable> ecu_table() {
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.table)
        return r.table;
    auto ecus = sovd::load_uds_config(r.uds_path);
    if (!ecus) {
        if (!r.failure_reported)
            std::fprintf(stderr, "Failed to load UDS configuration file: %s\n", r.uds_path.c_str());
        r.failure_reported = true;
        return nullptr;
    }
    r.table = std::make_shared<const EcuTable>(std::move(*ecus));
    return r.table;
}

const sovd::Ecu *find_ecu(const EcuTable &table, const std::string &id) {
    for (const auto &ecu : table)
        if (strcasecmp(ecu.name.c_str(), id.c_str()) == 0)
            return &ecu;
    return nullptr;
}

constexpr const char *kComponents = "components";

// JSON schema of the entity list, sent when the caller asks for it.
constexpr const char *kEntitiesSchema =
    R"({"type":"object","properties":{"items":{"type":"array","items":{"type":"object","properties":)"
    R"({"id":{"type":"string"},"name":{"type":"string"},"translation_id":{"type":"string"},)"
    R"("href":{"type":"string","format":"uri-reference"}},"required":["id","name","href"]}},)"
    R"("schema":{"type":"string"}},"required":["items"]})";

}  // namespace

void DiagTunnelHelper::setConfigLocations(std::string udsConfigPath, std::string brokerConfigPath) {
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.uds_path = std::move(udsConfigPath);
    r.broker_path = std::move(brokerConfigPath);
    r.table.reset();
    r.failure_reported = false;
}

namespace org::qm7::sovd::CoreDiagGate::api::DiscoveryApiResources {

using models::EntityReference;
using models::responses::DiscoveredEntitiesWithSchema;
using models::responses::DiscoveredEntityCapabilities;

EntityCollection_Resource::Result EntityCollection_Resource::handler_GET(std::string &entityCollection,
                                                                        bool &includeSchema) {
    auto answer = DiscoveredEntitiesWithSchema::createShared();
    if (entityCollection != kComponents)
        return {CODE_404, answer};
    auto table = ecu_table();
    if (!table)
        return {CODE_500, answer};
    for (const auto &ecu : *table) {
        auto ref = EntityReference::createShared();
        ref->id = ecu.name;
        ref->name = ecu.name;
        ref->href = "/v1/components/" + ecu.name;
        answer->items->push_back(std::move(ref));
    }
    if (includeSchema)
        answer->schema = kEntitiesSchema;
    return {CODE_200, answer};
}

EntityCollectionEntityId_Resource::Result EntityCollectionEntityId_Resource::handler_GET(
    std::string &entityCollection, std::string &entityId) {
    auto answer = DiscoveredEntityCapabilities::createShared();
    if (entityCollection != kComponents)
        return {CODE_404, answer};
    auto table = ecu_table();
    if (!table)
        return {CODE_500, answer};
    const ::sovd::Ecu *ecu = find_ecu(*table, entityId);
    if (!ecu)
        return {CODE_404, answer};
    // What the diagnostics client can do for an ECU: read versions and identifiers, read and clear
    // DTCs, run routines. Everything else stays unset.
    const std::string base = "/v1/components/" + ecu->name;
    answer->id = ecu->name;
    answer->name = ecu->name;
    answer->data = base + "/data";
    answer->faults = base + "/faults";
    answer->operations = base + "/operations";
    return {CODE_200, answer};
}

}  // namespace org::qm7::sovd::CoreDiagGate::api::DiscoveryApiResources
