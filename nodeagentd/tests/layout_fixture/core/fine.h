// A core header that includes only core.
#include "core/other.h"
