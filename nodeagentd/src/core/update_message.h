// Numbered update messages: a fixed code 1-67 with a text made from the code's format, recorded with
// a package's status and sent to the server.
#ifndef NODEAGENTD_UPDATE_MESSAGE_H
#define NODEAGENTD_UPDATE_MESSAGE_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct update_message_t {
    int code;    // 1-67; 0 in a copy
    char *text;  // owned
} update_message_t;

// New message; callers pass exactly the arguments the code's format names. A code outside 1-67 is a
// programming error and ends the process (status 32).
update_message_t *make_update_message(int code, ...);
update_message_t *make_update_message_v(int code, va_list args);
// New record with a copy of the text and code 0; NULL for NULL.
update_message_t *copy_update_message(const update_message_t *message);
void free_update_message(update_message_t *message);  // NULL allowed

#ifdef __cplusplus
}
#endif

#endif
