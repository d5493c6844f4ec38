/*
 * Builds heap records that pair a code with text rendered from that code's printf format, taken
 * from a table of 67 entries. The varargs form wraps the va_list form, a copy duplicates the text,
 * and free releases the text and then the record.
 */
#include "core/update_message.h"

#include <stdlib.h>

#include "core/alloc.h"
#include "core/log.h"

namespace {
const char *const formats[] = {
#include "update_message_formats.inc"
};
constexpr int format_count = sizeof formats / sizeof formats[0];
static_assert(format_count == 67);
}  // namespace

extern "C" {

update_message_t *make_update_message_v(int code, va_list args) {
    if (code < 1 || code > format_count)
        NA_LOG(LOG_FATAL(32), nullptr, "%d", code);
    auto *m = static_cast<update_message_t *>(f_malloc(sizeof(update_message_t)));
    m->code = code;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // Code 1 selects formats[0]. The format always comes from the fixed table, so the
    // nonliteral-format warning is silenced around this call only.
    m->text = f_vasprintf(formats[code - 1], args);
#pragma GCC diagnostic pop
    return m;
}

update_message_t *make_update_message(int code, ...) {
    va_list args;
    va_start(args, code);
    update_message_t *m = make_update_message_v(code, args);
    va_end(args);
    return m;
}

update_message_t *copy_update_message(const update_message_t *message) {
    if (!message)
        return nullptr;
    auto *m = static_cast<update_message_t *>(f_malloc(sizeof(update_message_t)));
    m->text = f_strdup(message->text);
    return m;
}

void free_update_message(update_message_t *message) {
    if (!message)
        return;
    free(message->text);
    free(message);
}

}  // extern "C"
