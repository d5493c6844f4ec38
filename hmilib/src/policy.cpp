// The policies of a campaign or of a policy-check answer: a fail mask (one bit per vehicle condition
// named) and the numeric limits they carry.
#include <strings.h>

#include "internal.h"
#include "panelbridge_json.h"

namespace {

using value_parser = int (*)(policy_values *, json_object *);

// Reads nothing; the row still counts for its kind.
int accept(policy_values *, json_object *) { return 0; }

int silent(policy_values *v, json_object *) {
    v->silent = 1;
    v->silent_also = 1;
    return 0;
}

// An integer member into *slot; a member of another type stores nothing and fails like a missing one.
int read_int(json_object *element, const char *key, int32_t *slot, const char *error) {
    json_object *value = nullptr;
    if (!json_object_object_get_ex(element, key, &value) || !json_object_is_type(value, json_type_int)) {
        HMI_DEBUG("%s", error);
        return -1;
    }
    *slot = json_object_get_int(value);
    return 0;
}

int upgrade_time(policy_values *v, json_object *e) { return read_int(e, "seconds", &v->upgrade_time, "Error parse policy upgrade time"); }
int battery_voltage(policy_values *v, json_object *e) {
    return read_int(e, "millivolts", &v->battery_mv, "Error parse battary voltage millivolts");
}
int state_of_charge(policy_values *v, json_object *e) { return read_int(e, "percentage", &v->soc, "Error parse soc percent"); }
int power_state_of_charge(policy_values *v, json_object *e) {
    return read_int(e, "percentage", &v->power_soc, "Error parse soc percent");
}

int vehicle_speed(policy_values *v, json_object *e) {
    json_object *value = nullptr;
    // A missing kmph returns -1, but the only row using this parser is KIND_BOOLEAN, whose parse
    // result parse_policy ignores. A kmph present but not an integer gives a speed of 20.
    if (!json_object_object_get_ex(e, "kmph", &value)) {
        HMI_DEBUG("Error parse vehicle speed condition");
        return -1;
    }
    v->speed = json_object_is_type(value, json_type_int) ? json_object_get_int(value) : 20;
    return 0;
}

// BOOLEAN rows set their bit whatever the parser returned. INT rows set it only after a successful
// parse; otherwise the whole parse fails. CLEAR rows remove it. NONE rows only run their parser.
// No row in kPolicies uses KIND_CLEAR.
enum kind { KIND_NONE = 0, KIND_BOOLEAN = 1, KIND_CLEAR = 2, KIND_INT = 3 };

struct policy_row {
    const char *name;
    // parse_policy itself never reads this member.
    const char *value_key; // the member the value parser reads
    int kind;
    uint32_t bit;
    value_parser parse;
};

// Types are matched case-insensitively, and the first matching row wins.
const policy_row kPolicies[] = {
    {"TIME_WINDOW", "source", KIND_NONE, 0, nullptr},
    {"NETWORK_CONNECTION", "network_connection", KIND_NONE, 0, nullptr},
    {"DRIVING_MODE", "driving_mode", KIND_NONE, 0, accept},
    {"SILENT_INSTALLATION", "", KIND_NONE, 0, silent},
    {"quelvin:upgrade_time", "seconds", KIND_NONE, 0, upgrade_time},
    {"quelvin:battery_voltage", "millivolts", KIND_INT, HMI_POLICY_FAIL_BATTERY, battery_voltage},
    {"quelvin:vehicle_speed", "kmph", KIND_BOOLEAN, HMI_POLICY_FAIL_SPEED, vehicle_speed},
    {"quelvin:engine_speed", "rpm", KIND_BOOLEAN, HMI_POLICY_FAIL_ENGINE_SPEED, accept},
    {"quelvin:epb_locked", "value", KIND_BOOLEAN, HMI_POLICY_FAIL_EPB, nullptr},
    {"quelvin:parked", "value", KIND_BOOLEAN, HMI_POLICY_FAIL_PARKED, nullptr},
    {"quelvin:state_of_charge", "percentage", KIND_INT, HMI_POLICY_FAIL_SOC, state_of_charge},
    {"quelvin:power_state_of_charge", "percentage", KIND_INT, HMI_POLICY_FAIL_POWER_SOC, power_state_of_charge},
    {"quelvin:motor_not_running", "value", KIND_BOOLEAN, HMI_POLICY_FAIL_MOTOR, accept},
    {"vehicle_ctrl", "value", KIND_BOOLEAN, HMI_POLICY_FAIL_VEHICLE_CTRL, nullptr},
    {"quelvin:car_not_charging", "value", KIND_BOOLEAN, HMI_POLICY_FAIL_CHARGING, nullptr},
    {"quelvin:start_stop_not_running", "value", KIND_BOOLEAN, HMI_POLICY_FAIL_START_STOP, nullptr},
};

const char *text_of(json_object *o) { return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN); }

} // namespace

// Requires a non-empty array and values. Unknown types are skipped. A null element, a missing type
// string or a failed INT row returns -1 with *fail_mask untouched, though values may already be
// partly written. fail_mask may be null. Example:
// [{"type":"quelvin:parked"},{"type":"quelvin:state_of_charge","percentage":30}] gives PARKED|SOC
// and soc 30.
int parse_policy(json_object *policies, uint32_t *fail_mask, policy_values *values) {
    if (!policies || !json_object_is_type(policies, json_type_array) || json_object_array_length(policies) == 0 ||
        !values)
        return -1;
    uint32_t mask = 0;
    size_t n = json_object_array_length(policies);
    for (size_t i = 0; i < n; ++i) {
        json_object *element = json_object_array_get_idx(policies, i);
        if (!element) {
            HMI_DEBUG("Error get policy array item is null: %s", text_of(policies));
            return -1;
        }
        const char *type = nullptr;
        if (json_get_property(element, json_type_string, &type, "type", nullptr) != 0 || !type) {
            HMI_DEBUG("Error get policy type: %s", text_of(element));
            return -1;
        }
        const policy_row *row = nullptr;
        for (const auto &r : kPolicies)
            if (strcasecmp(r.name, type) == 0) {
                row = &r;
                break;
            }
        if (!row) {
            HMI_DEBUG("Unknown arg: %s", text_of(element));
            continue;
        }
        // Any row with a parser runs it, so NONE rows such as upgrade_time still fill values.
        int parsed = row->parse ? row->parse(values, element) : 0;
        switch (row->kind) {
        case KIND_BOOLEAN: mask |= row->bit; break;
        case KIND_INT:
            if (!row->parse) {
                HMI_DEBUG("Error policy mask parse no process function : %s", text_of(element));
                return -1;
            }
            if (parsed != 0) {
                HMI_DEBUG("Error policy mask parse: %s", text_of(element));
                return -1;
            }
            mask |= row->bit;
            break;
        case KIND_CLEAR: mask &= ~row->bit; break;
        default: break;
        }
    }
    if (fail_mask)
        *fail_mask = mask;
    return 0;
}

// A null info counts as not satisfied.
extern "C" PANELBRIDGE_API int hmi_policy_satisfy(const hmi_policy_check_update_info *info) {
    return info ? info->satisfied : 0;
}
