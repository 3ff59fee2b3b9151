// The regression metric mape, summed in double.
#version 460
#define ACC_DOUBLE 1
#define METRIC METRIC_MAPE
#include "reductions/metric.glsl"
