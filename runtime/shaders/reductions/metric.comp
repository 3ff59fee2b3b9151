// The regression metrics, summed in double.
#version 460
#define ACC_DOUBLE 1
#include "reductions/metric.glsl"
