// The regression metric mae, summed in double.
#version 460
#define ACC_DOUBLE 1
#define METRIC METRIC_MAE
#include "reductions/metric.glsl"
