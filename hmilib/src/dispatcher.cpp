// The campaign state record and the dispatcher the runner hands every received message to. Every
// message with a type goes to the host's slot 17 with the text exactly as it came.
#include <memory>

#include "internal.h"
#include "panelbridge_json.h"

namespace {
hmi_pkg_info pinfo{}; // lives as long as the library; touched by the runner thread (and the start)

struct json_put {
    void operator()(json_object *o) const { json_object_put(o); }
};
} // namespace

namespace panelbridge {
hmi_pkg_info &campaign_record() { return pinfo; }
} // namespace panelbridge

int ProcessQM7BusMessageFrom(const char *text, const bus_address *) {
    if (!text)
        return 0;
    HMI_DEBUG("Incoming message: %s", redact_message(text).c_str());
    json_tokener_error err = json_tokener_success;
    json_object *parsed = json_tokener_parse_verbose(text, &err);
    if (!parsed) {
        HMI_DEBUG("Failed to parse json (%s): %s", json_tokener_error_desc(err), redact_message(text).c_str());
        return 0;
    }
    std::unique_ptr<json_object, json_put> message(parsed);
    const char *type = nullptr;
    if (get_type_from_json(message.get(), &type) != 0 || !type)
        return 1;
    HMI_DEBUG("Unknown type %s received in %s", type,
              redact_message(json_object_to_json_string_ext(message.get(), JSON_C_TO_STRING_PLAIN)).c_str());
    hmi_routines *handle = panelbridge::host_routines();
    if (handle && handle->OnProcessHmiMsg) {
        HMI_DEBUG("HMI_API Responsed Hmi request %s\n", "hmi_handle->OnProcessHmiMsg");
        handle->OnProcessHmiMsg(text);
    } else {
        HMI_DEBUG("HMI_API Hmi response api is null\n");
    }
    return 1;
}

int ProcessQM7BusMessage(const char *text) { return ProcessQM7BusMessageFrom(text, nullptr); }
