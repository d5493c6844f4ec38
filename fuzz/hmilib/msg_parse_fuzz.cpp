// Every message parser on arbitrary JSON: the first byte picks the type (and the query-updates
// inputs), the rest is the message text. Every text a parser leaves in its record is read whole, so a
// pointer that outlives or leaves its field shows up under the sanitizers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal.h"
#include "panelbridge_msg.h"

namespace {

using any_record = msg_any_record;

size_t g_sink = 0;
// strlen reads each stored text to its terminator, so a freed or unterminated pointer is caught by
// the sanitizers; a null field is skipped.
void touch(const char *text) {
    if (text)
        g_sink += strlen(text);
}
// Touches each argument in order through a fold expression.
template <class... T> void touch_all(T... texts) { (touch(texts), ...); }

// Only the union member the row's parser filled is read; row 12 and any other row fall to the
// default and are not read.
void check(int row, const any_record &r) {
    switch (row) {
    case 0: case 1: case 2: touch_all(r.action.type, r.action.name, r.action.version); break;
    case 3:
        touch_all(r.download.name, r.download.version, r.download.type, r.download.stage, r.download.error);
        // A count above the array bound traps before the loop could read past others_type.
        if (r.download.others_count > DOWNLOAD_REPORT_MAX_OTHERS)
            __builtin_trap();
        for (uint32_t i = 0; i < r.download.others_count; ++i)
            touch(r.download.others_type[i]);
        break;
    case 4: touch_all(r.status.name, r.status.version, r.status.type, r.status.status, r.status.campaign_status); break;
    case 5: touch_all(r.report.name, r.report.version, r.report.stage); break;
    case 6: touch_all(r.hmi_policy.name, r.hmi_policy.version, r.hmi_policy.reference, r.hmi_policy.stage); break;
    case 7: touch_all(r.policy.name, r.policy.version, r.policy.reference, r.policy.stage); break;
    case 8: touch_all(r.window.type, r.window.name, r.window.version, r.window.reply_id, r.window.start_time); break;
    case 9: touch_all(r.confirm.type, r.confirm.name, r.confirm.version); break;
    case 10: {
        const query_updates_info &q = r.updates;
        if (q.package_count > QUERY_UPDATES_MAX_PACKAGES)
            __builtin_trap();
        for (uint32_t i = 0; i < q.package_count; ++i)
            touch_all(q.packages[i].name, q.packages[i].type, q.packages[i].version, q.packages[i].current_version);
        touch_all(q.info_vi, q.info_en, q.title_vi, q.title_en, q.release_notes);
        break;
    }
    case 11: touch_all(r.query.name, r.query.version, r.query.type, r.query.reference, r.query.scope, r.query.stage); break;
    case 13: touch(r.campaign.event); break;
    case 14: touch(r.ignition.reply_to); break;
    default: break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    int row = data[0] % QM7BUS_MSG_PARSER_ROWS;
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    json_tokener_error err = json_tokener_success;
    // Non-JSON text leaves message null, and null is still handed to the parser so that path runs
    // too.
    json_object *message = json_tokener_parse_verbose(text.c_str(), &err);
    any_record r{};
    // Bits 4 and 5 of the first byte give select_campaign, and bits 6 and 7 give last_campaign_id;
    // for 0xEA these are 2 and 3.
    if (row == 10) {
        r.updates.select_campaign = (data[0] >> 4) & 3;
        r.updates.last_campaign_id = data[0] >> 6;
    }
    const char *type = qm7bus_msg_parser[row].type;
    msg_parse_request req{type, &r};
    qm7bus_msg_parse(message, type, &req);
    check(row, r);
    // Only the query-updates record is released here, after check has read all its texts.
    if (row == 10)
        query_updates_info_release(&r.updates);
    json_object_put(message);
    // The redaction runs on the raw text whether or not it parsed.
    g_sink += redact_message(text.c_str()).size();
    return 0;
}
