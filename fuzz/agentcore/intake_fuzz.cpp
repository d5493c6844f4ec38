// The update agent's message intake: any bytes from the bus, read as a command of the DM client; an
// accepted command must hold only texts within their limits, and its reports must be JSON again.
#include <json-c/json.h>

#include <cstddef>
#include <cstdint>

#include "intake.hpp"
#include "reports.hpp"

using namespace agentcore;

namespace {
void must_parse(const std::string &text) {
    json_object *obj = json_tokener_parse(text.c_str());
    if (!obj || !json_object_is_type(obj, json_type_object))
        __builtin_trap();
    json_object_put(obj);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Command c;
    std::string why;
    if (read_command(reinterpret_cast<const char *>(data), size, &c, &why) != Intake::Accepted)
        return 0;
    auto within = [](const std::optional<std::string> &s, size_t limit) { return !s || s->size() <= limit; };
    if (c.type.size() > kMaxText || c.name.size() > kMaxText || c.reply_id.size() > kMaxText ||
        !within(c.version, kMaxText) || !within(c.rollback_version, kMaxText) || !within(c.file, kMaxPath))
        __builtin_trap();
    if ((c.kind == CommandKind::ReadyUpdate && !c.version) ||
        (c.kind == CommandKind::ConfirmUpdate && !(c.rollback ? c.rollback_version : c.version)))
        __builtin_trap();
    must_parse(query_answer(c.reply_id, c.type, c.name, c.version));
    must_parse(query_failure(c.reply_id, c.name));
    must_parse(update_status(c.type, c.name, c.version, "INSTALL_FAILED", c.file, true));
    must_parse(install_progress(c.name, c.rollback_version, 50));
    return 0;
}
