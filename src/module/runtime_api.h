// The runtime library's functions as the module calls them.
#pragma once

#include <vorentil/gpu_runtime.h>
