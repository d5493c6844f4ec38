/* The exported headers as a C program sees them: compiled as C11 with the project's warnings. */
#include "basekit_log.h"
#include "basekit_queue.h"
#include "basekit_util.h"

#include <string.h>

int c_consumer_queue_roundtrip(void);

int c_consumer_queue_roundtrip(void) {
    msg_queue *q = msg_queue_new(4096, 0);
    const char *name = NULL;
    const void *payload = NULL;
    unsigned int len = 0;
    int ok = q && msg_queue_put(q, "c", "from C", 6, 0) == 1 && msg_queue_get(q, &name, &payload, &len, 0) == 1 &&
             strcmp(name, "c") == 0 && len == 6 && memcmp(payload, "from C", 6) == 0 &&
             crcFast("123456789", 9) == 0xCBF43926u;
    msg_queue_pop(q);
    msg_queue_free(q);
    dbglog(LOGGIT_D3BG, "not written at level %d", dbg_level);
    return ok;
}
