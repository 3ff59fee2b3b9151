// The null-aware column reduction: float rows summed in double.
#version 460
#define COLUMN_SUM_F32
#define ACC_DOUBLE 1
#include "reductions/column.glsl"
