// The engine may include every folder below it.
#include "session/x.h"
