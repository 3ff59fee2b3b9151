// The regression metrics, summed in compensated float (devices without doubles).
#version 460
#define ACC_DOUBLE 0
#include "reductions/metric.glsl"
