// The null-aware column reduction: the smallest int32 row.
#version 460
#define COLUMN_MIN_I32
#include "reductions/column.glsl"
