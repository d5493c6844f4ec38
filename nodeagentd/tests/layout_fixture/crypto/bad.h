// A higher header named in angle brackets.
#include <session/server_url.h>
