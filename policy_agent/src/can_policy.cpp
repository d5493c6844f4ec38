// Evaluators of the policies over vehicle signals: KRCAN (a host-read value, scaled), CAN_DBC (a
// signal decoded from the host's frame bytes) and the package form "pkg-ad-hoc".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "can_parser.h"
#include "pa_internal.hpp"

namespace {

const char *or_null(const char *s) { return s ? s : "NULL"; }

// Lookups on a null object, a non-object value or a missing key all give nullptr, so the callers
// need only one null check for every case.
json_object *member(json_object *o, const char *key) {
    json_object *v = nullptr;
    if (o && json_object_is_type(o, json_type_object) && json_object_object_get_ex(o, key, &v))
        return v;
    return nullptr;
}

// A value that is present but not a string gives nullptr, just as a missing key does, so the
// callers report the two cases alike.
const char *text_member(json_object *o, const char *key) {
    json_object *v = member(o, key);
    return v && json_object_is_type(v, json_type_string) ? json_object_get_string(v) : nullptr;
}

// A number or a text holding one; as the JSON text of the value.
const char *number_text(json_object *o, const char *key) {
    json_object *v = member(o, key);
    if (!v || (!json_object_is_type(v, json_type_string) && !json_object_is_type(v, json_type_int) &&
               !json_object_is_type(v, json_type_double)))
        return nullptr;
    return json_object_get_string(v);
}

// Unlike number_text, a number written as a string fails here, so the pkg-ad-hoc and CAN_DBC
// fields must be real JSON numbers.
bool is_number(json_object *v) {
    return v && (json_object_is_type(v, json_type_int) || json_object_is_type(v, json_type_double));
}

// One comparison of the KRCAN and CAN_DBC forms; 1 holds, 0 fails, -1 incomplete (entry added by the
// caller's rule). measured_out receives the measured value for the messages.
struct policy_terms {
    // Borrowed from the policy's JSON object; it stays valid only while that object lives.
    const char *op = nullptr;
    double value = 0;
};

// The op is checked first, so a policy missing both members gives -1, and the caller picks its
// message from the code. On either failure t is left unchanged.
int read_terms(json_object *policy, policy_terms *t) {
    json_object *op = member(policy, "op");
    if (!op) {
        PA_LOG(PA_ERR, "No ops found!!, Making policy fail..");
        return -1;
    }
    json_object *value = member(policy, "value");
    if (!value) {
        PA_LOG(PA_ERR, "No value found!!, making policy fail");
        return -2;
    }
    t->op = json_object_get_string(op);
    t->value = json_object_get_double(value);
    PA_LOG(PA_DBG, "Parsed Value : %f", t->value);
    return 0;
}

} // namespace

// Gives the "blocks" array, or nullptr when the member is absent or is not an array. Each case is
// logged differently.
json_object *policy_blocks(json_object *entry) {
    json_object *blocks = member(entry, "blocks");
    if (!blocks) {
        PA_LOG(PA_ERR, "No Block element found in JSON Policy");
        return nullptr;
    }
    if (!json_object_is_type(blocks, json_type_array)) {
        PA_LOG(PA_ERR, "Block type is not json_array_type, making policy failed");
        return nullptr;
    }
    PA_LOG(PA_DBG, "Block type is array type");
    return blocks;
}

// A block without a text "stage" counts as stage "update". *block_stage is set even when the
// result is false. A null stage never matches.
bool block_stage_applies(const char *stage, json_object *block, const char **block_stage) {
    const char *bstage = text_member(block, "stage");
    if (!bstage) {
        PA_LOG(PA_DBG, "no stage define for the policy");
        PA_LOG(PA_DBG, "Default stage is update");
        bstage = "update";
    }
    *block_stage = bstage;
    if (stage && strcmp(stage, bstage) == 0)
        return true;
    PA_LOG(PA_DBG, "stage(%s) and stage_type(%s) is different so not checking the policy", or_null(stage), bstage);
    return false;
}

// *present tells an absent key from one that is present but not a string. In the second case
// present is true and the result is nullptr.
const char *block_signal(json_object *block, bool *present) {
    json_object *v = member(block, "signal");
    *present = v != nullptr;
    if (!v) {
        PA_LOG(PA_ERR, "Signal element not found in Query Message");
        return nullptr;
    }
    const char *signal = json_object_is_type(v, json_type_string) ? json_object_get_string(v) : nullptr;
    PA_LOG(PA_DBG, "Checking Policy for %s", or_null(signal));
    return signal;
}

// Value-initialisation zeroes every field that is not set here. The caller adds interface and
// can_id where its form needs them.
policy_request make_policy_request(const char *source, const char *signal, const char *block_stage,
                                   const policy_source *row) {
    policy_request req{};
    req.source = source;
    req.signal = signal;
    req.stage = stage_code(block_stage);
    req.argument = row->argument;
    return req;
}

// Each block's lambda gives 1 (pass) or 0 (fail) to walk_blocks. A block without a policies array
// passes, and so does a missing callback, which records NO_CALLBACK but does not fail the block.
int check_krcan_policy(json_object *entry, const char *stage, json_object *answer, policy_source *row) {
    PA_LOG(PA_DBGV, "%s", or_null(stage));
    PA_LOG(PA_DBGV, "%s", json_object_to_json_string(entry));
    int result = walk_blocks(entry, stage, true, [&](json_object *block, const char *bstage, const char *signal) {
        int ok = 1;
        json_object *policies = member(block, "policies");
        if (!policies || !json_object_is_type(policies, json_type_array)) {
            PA_LOG(PA_ERR, "No Policies found");
            return ok;
        }
        policy_request req = make_policy_request("KRCAN", signal, bstage, row);
        if (!row->callback) {
            PA_LOG(PA_ERR, "callback not regsitered");
            add_policy_state(answer, signal, "NO_CALLBACK", "No Policy Callback registered", 0);
            return ok;
        }
        // Clearing first means only an error set by this callback is picked up. A failing callback
        // records that custom text under the signal's own name as its code.
        pa_clear_custom_error();
        if (row->callback(&req) == 0) {
            PA_LOG(PA_ERR, "Could not get value");
            std::string custom;
            if (pa_take_custom_error(&custom))
                add_policy_state(answer, signal, signal, custom.c_str(), 0);
            else
                add_policy_state(answer, signal, "CALLBACK_FAILED", "Callback execution failed", 0);
            return 0;
        }
        // Cleared again after a successful call, so a custom error left by this callback cannot
        // reach a later block or caller.
        pa_clear_custom_error();
        const char *hmi = text_member(block, "hmiCode");
        if (!hmi) {
            PA_LOG(PA_ERR, "hmiCode element not found in Query Message");
            add_policy_state(answer, signal, "NO_HMICODE", "No hmiCode value provided in query", 0);
            return 0;
        }
        const char *offset_text = number_text(block, "offset");
        if (!offset_text) {
            PA_LOG(PA_ERR, "No offset Val found!!, making policy fail");
            add_policy_state(answer, signal, hmi, "No offset value provided in query", 0);
            return 0;
        }
        const char *factor_text = number_text(block, "factor");
        if (!factor_text) {
            PA_LOG(PA_ERR, "No factor found!!, making policy fail");
            add_policy_state(answer, signal, hmi, "No facttor value provided in query", 0);
            return 0;
        }
        // The offset is read as a base-10 integer, so "2.7" becomes 2. The factor keeps its
        // fraction. For example, offset "-40", factor "0.5" and a host value of 130 give -40 + 65
        // = 25.
        double offset = static_cast<double>(strtol(offset_text, nullptr, 10));
        double factor = strtod(factor_text, nullptr);
        double measured = offset + factor * req.value.number;
        size_t n = json_object_array_length(policies);
        // An empty policies array passes with no state recorded.
        if (n == 0)
            return ok;
        bool any = false;
        bool measured_any = false;
        // With one policy, the block fails and records its formatted message when that policy does
        // not hold. With two or more, the policies are OR-ed, and only a single "Policy Failed" is
        // recorded when none holds. A malformed policy records its own entry and fails the block
        // even when another policy holds.
        for (size_t i = 0; i < n; ++i) {
            policy_terms t;
            int rc = read_terms(json_object_array_get_idx(policies, i), &t);
            if (rc != 0) {
                add_policy_state(answer, signal, hmi,
                                 rc == -1 ? "Policy check failed due to No ops found!!in JSON bolb"
                                          : "Policy check failed due to No value found!!in JSON bolb",
                                 0);
                ok = 0;
                continue;
            }
            measured_any = true;
            PA_LOG(PA_DBGV, "Evaluating expression: %f %s %f", measured, or_null(t.op), t.value);
            bool holds = pa_compare(t.op, measured, t.value);
            if (n == 1 && !holds) {
                PA_LOG(PA_ERR, "Policy Failed: %f %s %f", measured, or_null(t.op), t.value);
                char error[512];
                pa_format(error, sizeof error, "Policy Failed: %f is not %s %f", measured, or_null(t.op), t.value);
                add_policy_state(answer, signal, hmi, error, measured);
                ok = 0;
            }
            any = any || holds;
        }
        if (n >= 2) {
            if (any) {
                PA_LOG(PA_DBG, "Policy passed for %s", or_null(signal));
            } else {
                PA_LOG(PA_ERR, "Policy Failed as any of condition is not met as described in JSON");
                // When every policy was malformed, no comparison ran, so 0 is recorded instead of
                // the measured value. For example, measured 5 with policies "> 10" and "< 0"
                // records "Policy Failed" with 5.
                add_policy_state(answer, signal, hmi, "Policy Failed", measured_any ? measured : 0);
                ok = 0;
            }
        }
        return ok;
    });
    pa_clear_custom_error();
    return result;
}

// Unlike KRCAN, a missing hmiCode, policies array, CAN id, bit geometry or interface lets the
// block pass silently. A missing offset or factor fails it without recording any state.
int check_can_dbc_policy(json_object *entry, const char *stage, json_object *answer, policy_source *row) {
    PA_LOG(PA_DBGV, "%s", or_null(stage));
    PA_LOG(PA_DBGV, "%s", json_object_to_json_string(entry));
    int result = walk_blocks(entry, stage, false, [&](json_object *block, const char *bstage, const char *signal) {
        int ok = 1;
        const char *hmi = text_member(block, "hmiCode");
        if (!hmi) {
            PA_LOG(PA_ERR, "hmiCode element not found in Query Message");
            return ok;
        }
        json_object *policies = member(block, "policies");
        if (!policies || !json_object_is_type(policies, json_type_array)) {
            PA_LOG(PA_ERR, "No Policies found");
            return ok;
        }
        const char *offset_text = number_text(block, "offset");
        if (!offset_text) {
            PA_LOG(PA_ERR, "No offset Val found!!, making policy fail");
            return 0;
        }
        const char *factor_text = number_text(block, "factor");
        if (!factor_text) {
            PA_LOG(PA_ERR, "No factor found!!, making policy fail");
            return 0;
        }
        json_object *id = member(block, "id"), *start = member(block, "start_bit"), *length = member(block, "bit_length"),
                    *big_endian = member(block, "is_big_endian");
        if (!is_number(id)) {
            PA_LOG(PA_ERR, "CANID element not found in Query Message");
            return ok;
        }
        if (!is_number(start)) {
            PA_LOG(PA_ERR, "start_bit element not found in Query Message");
            return ok;
        }
        if (!is_number(length)) {
            PA_LOG(PA_ERR, "bit_length element not found in Query Message");
            return ok;
        }
        // The byte order must be a JSON boolean. A 0 or 1 number is treated as missing.
        if (!big_endian || !json_object_is_type(big_endian, json_type_boolean)) {
            PA_LOG(PA_ERR, "is_big_endian element not found in Query Message");
            return ok;
        }
        const char *interface = text_member(block, "interface");
        if (!interface) {
            PA_LOG(PA_ERR, "interface element not found in Query Message");
            return ok;
        }
        can_signal sig{};
        // The id comes from a signed int. A negative id wraps when cast to the unsigned field.
        sig.id = static_cast<uint32_t>(json_object_get_int(id));
        sig.start_bit = json_object_get_int(start);
        sig.big_endian = json_object_get_boolean(big_endian) ? 1 : 0;
        int64_t bits = json_object_get_int64(length);
        // A negative length, or one above 32 bits, is clamped to 0xFFFFFFFF. can_parse_signal
        // rejects any length over 32, so such a block fails at decoding rather than wrapping to a
        // small length. For example, -1 gives 0xFFFFFFFF, which is rejected.
        sig.bit_length = bits < 0 || bits > 0xFFFFFFFF ? 0xFFFFFFFFu : static_cast<uint32_t>(bits);
        sig.factor = strtod(factor_text, nullptr);
        // The offset is truncated to an integer, as in the KRCAN form. The decoder applies it as
        // offset + raw × factor.
        sig.offset = static_cast<int32_t>(strtol(offset_text, nullptr, 10));

        // The request's source is the row's own name instead of a fixed "KRCAN".
        policy_request req = make_policy_request(row->name, signal, bstage, row);
        req.interface = interface;
        req.can_id = json_object_get_int(id);
        if (!row->callback) {
            PA_LOG(PA_ERR, "callback not regsitered");
            add_policy_state(answer, signal, hmi, "Policy agent not able to check policy", 0);
            return ok;
        }
        if (row->callback(&req) == 0) {
            PA_LOG(PA_ERR, "Could not get value");
            add_policy_state(answer, signal, hmi, "Could not get value from the vehicle", 0);
            return 0;
        }
        double measured = 0;
        // The whole frame buffer is passed as the data length, and the decoder's bounds check runs
        // against it. A failed decode records no state of its own. The policies are still compared
        // against 0, so each one that fails on 0 records an entry.
        if (can_parse_signal(&sig, req.value.frame, sizeof req.value.frame, &measured) != 0) {
            PA_LOG(PA_ERR, "Could not convert and get value from CAN Data!!");
            measured = 0;
            ok = 0;
        }
        size_t n = json_object_array_length(policies);
        // Here the policies are AND-ed: each failing one records its own entry with the same text.
        // A malformed policy fails the block without recording anything.
        for (size_t i = 0; i < n; ++i) {
            policy_terms t;
            if (read_terms(json_object_array_get_idx(policies, i), &t) != 0) {
                ok = 0;
                continue;
            }
            PA_LOG(PA_DBGV, "Evaluating expression: %f %s %f", measured, or_null(t.op), t.value);
            if (!pa_compare(t.op, measured, t.value)) {
                PA_LOG(PA_ERR, "Policy Failed: %f %s %f", measured, or_null(t.op), t.value);
                add_policy_state(answer, signal, hmi, "policy didn't satisfied", measured);
                ok = 0;
            }
        }
        return ok;
    });
    return result;
}

// A missing or non-array "pkg-ad-hoc" member marks the row as having no blob and fails. Without a
// callback every item is skipped, so the result stays 1.
int check_pkg_ad_hoc_policy(json_object *entry, json_object *answer, policy_source *row) {
    json_object *items = member(entry, "pkg-ad-hoc");
    if (!items || !json_object_is_type(items, json_type_array)) {
        PA_LOG(PA_ERR, "json_object_object_get_ex reports json string contains no 'pkg-ad-hoc' property");
        row->no_blob = 1;
        return 0;
    }
    int result = 1;
    size_t n = json_object_array_length(items);
    // Records the missing member under the given type and hmi and fails the overall result. The
    // loop then moves on to the next item.
    auto missing = [&](const char *key, const char *type, const char *hmi, const char *error) {
        PA_LOG(PA_ERR, "json_object_object_get_ex reports json string contains no '%s' property", key);
        add_policy_state(answer, type, hmi, error, 0);
        result = 0;
    };
    for (size_t i = 0; i < n; ++i) {
        json_object *item = json_object_array_get_idx(items, i);
        if (!row->callback)
            continue;
        const char *signal = text_member(item, "signal");
        if (!signal) {
            missing("signal", "NoSignal", "NoSignal", "No Signal in Policy Blob");
            continue;
        }
        const char *stage = text_member(item, "stage");
        if (!stage) {
            missing("stage", signal, signal, "No Stage in Policy Blob");
            continue;
        }
        json_object *factor = member(item, "factor");
        if (!is_number(factor)) {
            missing("factor", signal, signal, "No factor in Policy Blob");
            continue;
        }
        json_object *offset = member(item, "offset");
        if (!is_number(offset)) {
            missing("offset", signal, signal, "No offset in Policy Blob");
            continue;
        }
        json_object *policies = member(item, "policies");
        if (!policies || !json_object_is_type(policies, json_type_array)) {
            missing("policies", signal, signal, "No Policies in Policy Blob");
            continue;
        }
        // Only the first policy of each item is checked. An empty array gives nullptr here, which
        // member turns into the "No Ops" case.
        json_object *first = json_object_array_get_idx(policies, 0);
        json_object *op = member(first, "op");
        if (!op) {
            missing("op", signal, signal, "No Ops in Policy Blob");
            continue;
        }
        json_object *value = member(first, "value");
        if (!value) {
            missing("value", signal, signal, "No value element in Policy Blob");
            continue;
        }
        policy_request req = make_policy_request("KRCAN", signal, stage, row);
        PA_LOG(PA_INFO, "Checking policy for %s", signal);
        if (row->callback(&req) == 0)
            result = 0;  // still measured (value 0.0) and compared
        // These row fields, and last_value below, are overwritten for each item that reaches the
        // callback, so afterwards they hold the last such item's results.
        row->invalid_flag = req.invalid;
        row->invalid_raw = req.invalid_raw;
        // Here the offset is read with json_object_get_int, so a fractional offset is truncated.
        // For example, offset 0, factor 0.1 and a host value of 250 give 25.
        double measured = static_cast<double>(json_object_get_int(offset)) + json_object_get_double(factor) * req.value.number;
        double bound = json_object_get_double(value);
        const char *op_text = json_object_get_string(op);
        PA_LOG(PA_INFO, "Received value: %f, CAN Val: %f", bound, measured);
        row->last_value = measured;
        if (!pa_compare(op_text, measured, bound)) {
            char text[256];
            pa_format(text, sizeof text, "Policy Failed: %f %s %f", measured, or_null(op_text), bound);
            PA_LOG(PA_ERR, "%s", text);
            // The signal name fills both the type and the hmi of the entry, since this form has no
            // hmiCode.
            add_policy_state(answer, signal, signal, text, measured);
            result = 0;
        }
    }
    return result;
}
