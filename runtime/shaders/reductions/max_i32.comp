// The null-aware column reduction: the largest int32 row.
#version 460
#define COLUMN_MAX_I32
#include "reductions/column.glsl"
