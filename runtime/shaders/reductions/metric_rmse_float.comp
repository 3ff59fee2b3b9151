// The regression metric rmse, summed in scaled compensated float (devices without doubles).
#version 460
#define ACC_DOUBLE 0
#define METRIC METRIC_RMSE
#include "reductions/metric.glsl"
