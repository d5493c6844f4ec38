// Header tables: records by lower-case name in a hash, in first-appearance order in a list, values in
// insertion order; reference counts keep what a reader's handle holds alive while the table changes.
#include "session/http_headers.h"

#include <stdlib.h>
#include <string.h>

// With non-fatal OOM, uthash reports a failed table allocation only through the macro below, which
// raises hash_oom instead of aborting. The add path has to clear the flag before each insert and
// test it afterwards.
#define HASH_NONFATAL_OOM 1
#define uthash_nonfatal_oom(obj) (hash_oom = 1)
#include <uthash.h>
#include <utlist.h>

#include "core/alloc.h"
#include "core/log.h"

namespace {
// One flag per thread, so concurrent adds on different threads cannot see each other's allocation
// failures.
thread_local int hash_oom;
}

// One value of a header. It is freed when refs reaches 0: the header's list holds one reference,
// and a handle positioned on the value holds another.
struct header_value {
    int32_t refs;
    char *text;
    header_value *next, *prev;
};

// A header name and its values. refs counts the table's reference plus one per handle on it, so a
// removed header survives, detached, while a handle still reads it.
struct header_record {
    int32_t refs;
    UT_hash_handle hh;
    header_record *next, *prev; // order in the table
    char *name;
    http_headers *table; // NULL once removed or the table freed
    header_value *values;
};

// hash finds a record by lower-case name; order keeps the same records in the order their names
// first appeared, for iteration.
struct http_headers {
    header_record *hash;
    header_record *order;
};

// IS_START is a fresh iterator before its first header, IS_ON is positioned on a header, IS_DONE
// has run past the last one, and IS_SINGLE is a handle from get that cannot move to another
// header.
enum header_is { IS_START = 0, IS_ON = 1, IS_DONE = 2, IS_SINGLE = 3 };

struct nodeagent_http_header {
    http_headers *table;
    int header_is;
    header_record *header;
    header_value *value;
};

namespace {

void ref_value(header_value *v) {
    if (v)
        ++v->refs;
}

// A count below 0 is logged as fatal; at exactly 0 the text and the node are freed.
void unref_value(header_value *v) {
    if (!v)
        return;
    if (--v->refs < 0)
        NA_LOG(LOG_FATAL(21), nullptr, "value reference value %d is < 0", v->refs);
    if (v->refs == 0) {
        free(v->text);
        free(v);
    }
}

void ref_header(header_record *h) {
    if (h)
        ++h->refs;
}

// Takes a header out of its table's hash and order; the table's reference is the caller's to drop.
void detach_header(header_record *h) {
    // A NULL table means the record was already detached, so a second detach (free_http_headers
    // and then unref_header) is harmless.
    http_headers *t = h->table;
    if (!t)
        return;
    HASH_DEL(t->hash, h);
    NA_ASSERT((h)->prev != ((void *)0));
    DL_DELETE(t->order, h);
    h->next = h->prev = nullptr;
    h->table = nullptr;
}

// When the last reference goes, the record is first detached (a no-op if it already is), then its
// values lose the header's reference; values a handle still holds outlive the record.
void unref_header(header_record *h) {
    if (!h)
        return;
    if (--h->refs < 0)
        NA_LOG(LOG_FATAL(26), nullptr, "header reference value %d is < 0", h->refs);
    if (h->refs > 0)
        return;
    detach_header(h);
    header_value *v, *tmp;
    DL_FOREACH_SAFE(h->values, v, tmp) {
        NA_ASSERT((v)->prev != ((void *)0));
        DL_DELETE(h->values, v);
        unref_value(v);
    }
    free(h->name);
    free(h);
}

// Lower-cases the ASCII letters of name into a new text; NULL when memory runs out.
char *z_lower(const char *name, size_t *len) {
    *len = strlen(name);
    char *copy = static_cast<char *>(malloc(*len + 1));
    if (!copy)
        return nullptr;
    // The loop runs through i == len, so the terminating NUL is copied too. For example, "ETag"
    // becomes "etag" with len 4.
    for (size_t i = 0; i <= *len; ++i) {
        const char c = name[i];
        copy[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return copy;
}

// The lower-cased copy of a name for a lookup: 0, -4 without name, -2 out of memory.
int lower_name(const char *v_name, char **name, size_t *len) {
    // The NULL check comes before any allocation, so a missing name costs nothing and is reported
    // as -4 rather than -2.
    if (!v_name) {
        if (debug)
            NA_LOG(LOG_DEBUG, nullptr, "%s is not 0", "!v_name");
        return -4;
    }
    *name = z_lower(v_name, len);
    if (!*name) {
        if (debug)
            NA_LOG(LOG_DEBUG, nullptr, "Could not allocate memory in %s", "name = z_lower(v_name, &len)");
        return -2;
    }
    return 0;
}

// The lookup shared by remove and get: -4 without name, -2 out of memory, -1 absent, 0 found.
int find_header(http_headers *table, const char *v_name, header_record **out) {
    *out = nullptr;
    size_t len = 0;
    char *name = nullptr;
    if (const int rc = lower_name(v_name, &name, &len); rc != 0)
        return rc;
    header_record *h = nullptr;
    // A NULL table is not an error here: the lookup is skipped and the result is -1 (absent), but
    // a NULL name still gives -4.
    if (table)
        HASH_FIND(hh, table->hash, name, len, h);
    free(name);
    *out = h;
    return h ? 0 : -1;
}

// calloc leaves header and value NULL; hold() fills them in for get, and next() does so for
// iterators.
nodeagent_http_header *new_handle(http_headers *table, int state) {
    auto *e = static_cast<nodeagent_http_header *>(calloc(1, sizeof(nodeagent_http_header)));
    if (!e) {
        if (debug)
            NA_LOG(LOG_DEBUG, nullptr, "Could not allocate %zu more bytes", sizeof(nodeagent_http_header));
        return nullptr;
    }
    e->table = table;
    e->header_is = state;
    return e;
}

// Positions the handle on h (which may be NULL) and its first value, taking references on both.
void hold(nodeagent_http_header *e, header_record *h) {
    // The handle's references keep h and its first value alive even if the header is removed or
    // the table freed meanwhile.
    e->header = h;
    ref_header(h);
    e->value = h ? h->values : nullptr;
    ref_value(e->value);
}

// name, value and next_value work only on a handle sitting on a header; a fresh or finished
// iterator gets -4.
int check_on_header(const nodeagent_http_header *e) {
    if (!e || (e->header_is != IS_ON && e->header_is != IS_SINGLE)) {
        if (debug)
            NA_LOG(LOG_DEBUG, nullptr, "%s is not 0", "element->header_is != IS_ON && element->header_is != IS_SINGLE");
        return -4;
    }
    return 0;
}

} // namespace

extern "C" {

http_headers *alloc_http_headers(void) { return static_cast<http_headers *>(calloc(1, sizeof(http_headers))); }

// Each record is detached before unref_header drops the table's reference, so records that handles
// still hold stay allocated but no longer point at the freed table.
void free_http_headers(http_headers *table) {
    if (!table)
        return;
    header_record *h, *tmp;
    DL_FOREACH_SAFE(table->order, h, tmp) {
        detach_header(h);
        unref_header(h);
    }
    free(table);
}

// Names are stored lower-cased, so "Content-Type" and "content-type" add to the same record, in
// the order the values were added. A NULL value yields -2, like an allocation failure.
int nodeagent_http_header_add(http_headers *table, const char *v_name, const char *value) {
    if (!table)
        return -4;
    size_t len = 0;
    char *name = nullptr;
    if (const int rc = lower_name(v_name, &name, &len); rc != 0)
        return rc;
    auto *val = static_cast<header_value *>(calloc(1, sizeof(header_value)));
    if (!val) {
        if (debug)
            NA_LOG(LOG_DEBUG, nullptr, "Could not allocate %zu more bytes", sizeof(header_value));
        free(name);
        return -2;
    }
    // The value starts with a temporary reference of its own, so every failure path below can free
    // it with a single unref_value.
    val->refs = 1;
    val->text = value ? strdup(value) : nullptr;
    if (!val->text) {
        if (debug)
            NA_LOG(LOG_DEBUG, nullptr, "Could not allocate memory in %s", "val->value = z_strdup(value)");
        free(val);
        free(name);
        return -2;
    }
    header_record *h = nullptr;
    // Reusing a found record keeps its place in the order list; only a brand-new name is appended.
    HASH_FIND(hh, table->hash, name, len, h);
    if (h) {
        ref_header(h); // temporary
    } else {
        h = static_cast<header_record *>(calloc(1, sizeof(header_record)));
        if (!h) {
            if (debug)
                NA_LOG(LOG_DEBUG, nullptr, "Could not allocate %zu more bytes", sizeof(header_record));
            unref_value(val);
            free(name);
            return -2;
        }
        // For a new record: temporary 1, plus the table's reference added below, minus the
        // temporary one at the end, leaves refs at 1, held by the table.
        h->refs = 1; // temporary
        h->name = name;
        name = nullptr;
        // Cleared right before the insert, because the flag is the only sign that HASH_ADD_KEYPTR
        // ran out of memory.
        hash_oom = 0;
        HASH_ADD_KEYPTR(hh, table->hash, h->name, len, h);
        if (hash_oom) {
            if (debug)
                NA_LOG(LOG_DEBUG, nullptr, "Could not allocate memory in %s", "hdr->hh.tbl");
            free(h->name);
            free(h);
            unref_value(val);
            return -2;
        }
        DL_APPEND(table->order, h);
        h->table = table;
        ref_header(h); // the table's
    }
    // Appending gives the header its own reference on the value (2). Dropping the two temporary
    // references leaves the value at 1 and the header back at its earlier count.
    DL_APPEND(h->values, val);
    ref_value(val); // the header's
    unref_header(h);
    unref_value(val);
    free(name);
    return 0;
}

// Only the table's reference is dropped here; a handle holding the header keeps it and its values
// readable until released.
int nodeagent_http_header_remove(http_headers *table, const char *name) {
    header_record *h = nullptr;
    const int rc = find_header(table, name, &h);
    if (rc != 0)
        return rc;
    detach_header(h);
    unref_header(h);
    return 0;
}

// An absent name (-1) is fine. The effect is that every earlier value is replaced by this one, and
// the name moves to the end of the iteration order, because add creates a fresh record.
int nodeagent_http_header_set(http_headers *table, const char *name, const char *value) {
    const int rc = nodeagent_http_header_remove(table, name);
    if (rc != 0 && rc != -1) {
        if (debug)
            NA_LOG(LOG_DEBUG, nullptr, "%s is not OK", "rc");
        return rc;
    }
    const int add = nodeagent_http_header_add(table, name, value);
    if (add != 0 && debug)
        NA_LOG(LOG_DEBUG, nullptr, "%s is not OK", "nodeagent_http_header_add(headers, name, value)");
    return add;
}

int nodeagent_http_header_get(http_headers *table, const char *name, nodeagent_http_header **out) {
    header_record *h = nullptr;
    const int rc = find_header(table, name, &h);
    if (rc != 0)
        return rc;
    // IS_SINGLE makes next() refuse the handle, so it reads only this header's values.
    nodeagent_http_header *e = new_handle(table, IS_SINGLE);
    if (!e)
        return -2;
    hold(e, h);
    *out = e;
    return 0;
}

// The handle starts before the first header; nothing is referenced until the first next() call.
int nodeagent_http_header_iter(http_headers *table, nodeagent_http_header **out) {
    nodeagent_http_header *e = new_handle(table, IS_START);
    if (!e)
        return -2;
    *out = e;
    return 0;
}

// Returns 0 when positioned on a header, -7 at the end, and -4 for a get handle. With
// release_at_end set, the handle is freed on -4 and -7, and the caller must not touch it again.
int nodeagent_http_header_next(nodeagent_http_header *e, int release_at_end) {
    if (!e)
        return -4;
    switch (e->header_is) {
    case IS_SINGLE:
        if (release_at_end)
            nodeagent_http_header_release(e);
        return -4;
    case IS_DONE:
        if (release_at_end)
            nodeagent_http_header_release(e);
        return -7;
    case IS_START:
    case IS_ON: {
        // Leaving a header ends the walk over its values; the next header starts again at its
        // first value.
        unref_value(e->value);
        e->value = nullptr;
        header_record *prev = e->header;
        header_record *next = nullptr;
        // An iterator on a header removed since (table NULL) finds no successor, so removing the
        // current header ends the iteration.
        if (e->header_is == IS_START)
            next = e->table ? e->table->order : nullptr;
        else if (prev && prev->table)
            next = prev->next;
        // The handle keeps prev's reference in the local variable until the successor is held, so
        // the successor is read while prev is still guaranteed alive.
        e->header = nullptr;
        if (next) {
            hold(e, next);
            e->header_is = IS_ON;
            unref_header(prev);
            return 0;
        }
        unref_header(prev);
        if (release_at_end)
            nodeagent_http_header_release(e);
        else
            e->header_is = IS_DONE;
        return -7;
    }
    default:
        NA_LOG(LOG_FATAL(4), nullptr, "Enum value %d", e->header_is);
        return -5;
    }
}

// Returns 0 on the following value, or -7 at the end, after which value() reports -1 for this
// handle.
int nodeagent_http_header_next_value(nodeagent_http_header *e) {
    if (const int rc = check_on_header(e); rc != 0)
        return rc;
    if (!e->value) {
        if (debug)
            NA_LOG(LOG_DEBUG, nullptr, "%s is not 0", "!element->value");
        return -7;
    }
    header_value *next = e->value->next;
    // The following value is referenced before the current one is released, because that release
    // may free the node the pointer came from.
    ref_value(next);
    unref_value(e->value);
    e->value = next;
    return next ? 0 : -7;
}

// The name returned is the stored lower-case copy and stays valid while the handle holds the
// header.
int nodeagent_http_header_name(nodeagent_http_header *e, const char **name) {
    if (const int rc = check_on_header(e); rc != 0)
        return rc;
    if (!e->header)
        return -4;
    *name = e->header->name;
    return 0;
}

int nodeagent_http_header_value(nodeagent_http_header *e, const char **value) {
    if (const int rc = check_on_header(e); rc != 0)
        return rc;
    if (!e->value)
        return -1;
    *value = e->value->text;
    return 0;
}

// Counts distinct names, not values: two "set-cookie" adds count as 1.
int nodeagent_http_header_count(http_headers *table) {
    return table ? static_cast<int>(HASH_COUNT(table->hash)) : 0;
}

// Releasing may free a header already removed from its table, together with any values only this
// handle was keeping.
void nodeagent_http_header_release(nodeagent_http_header *e) {
    if (!e)
        return;
    unref_value(e->value);
    unref_header(e->header);
    free(e);
}

} // extern "C"
