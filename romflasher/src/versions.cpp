// The version table: package name -> the version the DM client last confirmed. A uthash table; no lock,
// since libagentcore calls the get and set routines of one type one at a time.
#include <cstdlib>
#include <cstring>

// Running out of memory while the table grows ends the program.
#define uthash_fatal(msg) std::exit(-1)
#include <uthash.h>

#include "romflasher.h"

namespace {

struct VersionEntry {
    char *name;
    char *version;
    UT_hash_handle hh;
};

VersionEntry *g_versions = nullptr;

char *copy_or_die(const char *s) {
    char *c = strdup(s);
    if (!c)
        std::exit(-1);
    return c;
}

// Slot 0: the version stored for the package, or none.
int get_version(void *arg) {
    auto *req = static_cast<ua_request *>(arg);
    VersionEntry *e = nullptr;
    if (req->package_name)
        HASH_FIND_STR(g_versions, req->package_name, e);
    req->version = e ? e->version : nullptr;
    return 0;
}

// Slot 1: store a copy of [2] under [1], replacing an older value.
int set_version(void *arg) {
    auto *req = static_cast<ua_request *>(arg);
    if (!req->package_name || !req->version)
        return 0;
    VersionEntry *e = nullptr;
    HASH_FIND_STR(g_versions, req->package_name, e);
    char *version = copy_or_die(req->version);
    if (e) {
        std::free(e->version);
        e->version = version;
        return 0;
    }
    e = static_cast<VersionEntry *>(std::calloc(1, sizeof *e));
    if (!e)
        std::exit(-1);
    e->name = copy_or_die(req->package_name);
    e->version = version;
    HASH_ADD_KEYPTR(hh, g_versions, e->name, std::strlen(e->name), e);
    return 0;
}

int returns_2(void *) { return 2; }
int install(void *) { return 3; }
int nothing(void *) { return 0; }
int returns_1(void *) { return 1; }
int presence(void *) { return 0; }

ua_routine_table g_table = {{get_version, set_version, returns_2, install, nothing, nullptr, returns_1, returns_1,
                             nothing, nullptr, presence, nothing, nothing, nullptr, nothing}};

} // namespace

extern "C" ua_routine_table *romflasher_routines(void) { return &g_table; }
