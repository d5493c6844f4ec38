// A lower folder that includes a higher one by a relative name.
#include "../engine/x.h"
