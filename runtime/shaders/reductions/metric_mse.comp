// The regression metric mse, summed in double.
#version 460
#define ACC_DOUBLE 1
#define METRIC METRIC_MSE
#include "reductions/metric.glsl"
