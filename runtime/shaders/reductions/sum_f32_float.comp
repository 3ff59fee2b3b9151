// The null-aware column reduction: float rows summed in compensated float (devices without doubles).
#version 460
#define COLUMN_SUM_F32
#define ACC_DOUBLE 0
#include "reductions/column.glsl"
