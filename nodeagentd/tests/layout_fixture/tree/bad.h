// A lower folder that includes a higher one by its folder name.
#include "runtime/task.h"
