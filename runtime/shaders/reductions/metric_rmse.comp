// The regression metric rmse, summed in double.
#version 460
#define ACC_DOUBLE 1
#define METRIC METRIC_RMSE
#include "reductions/metric.glsl"
