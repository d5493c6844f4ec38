// The SOVD resource library: where the two configuration files are, and the handlers of the two
// discovery requests. The web server owns the controller objects and calls the handlers from its
// connection threads; the library defines the handlers.
#ifndef SOVD_DISCOVERY_API_H
#define SOVD_DISCOVERY_API_H

#include <memory>
#include <string>
#include <utility>

#include "sovd/models.h"

#define SOVD_API __attribute__((visibility("default")))

class SOVD_API DiagTunnelHelper {
public:
    // Remembers the UDS configuration file (the ECUs the handlers answer about) and the bus broker
    // configuration file. Call before the first handler call; a later call replaces both and makes
    // the handlers read the UDS configuration again. Thread-safe.
    static void setConfigLocations(std::string udsConfigPath, std::string brokerConfigPath);
};

namespace org::qm7::sovd::CoreDiagGate::api::DiscoveryApiResources {

// GET /v1/{entity-collection}
class SOVD_API EntityCollection_Resource {
public:
    using Result = std::pair<Status, std::shared_ptr<models::responses::DiscoveredEntitiesWithSchema>>;

    // The entities of a collection. "components" lists the configured ECUs; any other collection
    // answers 404. The object is never absent. Safe to call from many threads at once.
    Result handler_GET(std::string &entityCollection, bool &includeSchema);
};

// GET /v1/{entity-collection}/{entity-id}
class SOVD_API EntityCollectionEntityId_Resource {
public:
    using Result = std::pair<Status, std::shared_ptr<models::responses::DiscoveredEntityCapabilities>>;

    // The capabilities of one entity: 200 for a configured ECU (its name matched without regard to
    // case), 404 otherwise. The object is never absent. Safe to call from many threads at once.
    Result handler_GET(std::string &entityCollection, std::string &entityId);
};

}  // namespace org::qm7::sovd::CoreDiagGate::api::DiscoveryApiResources

#endif
