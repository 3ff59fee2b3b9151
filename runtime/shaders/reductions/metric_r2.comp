// The regression metric r2, summed in double.
#version 460
#define ACC_DOUBLE 1
#define METRIC METRIC_R2
#include "reductions/metric.glsl"
