// The null-aware column reduction: int32 rows summed to int64.
#version 460
#define COLUMN_SUM_I64
#include "reductions/column.glsl"
