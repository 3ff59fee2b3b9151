// The regression metric r2, summed in scaled compensated float (devices without doubles).
#version 460
#define ACC_DOUBLE 0
#define METRIC METRIC_R2
#include "reductions/metric.glsl"
