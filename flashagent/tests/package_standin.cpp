// The update-agent library's custom message, as the package parsers set it: recorded for their tests.
#include "package_fixture.h"

// The update-agent library's custom message, as the flashing agent sets it: recorded for the tests.
extern "C" int ua_set_custom_message(const char *package_name, const char *text) {
    pkgtest::custom_messages()[package_name ? package_name : ""] = text ? text : "";
    return 0;
}
