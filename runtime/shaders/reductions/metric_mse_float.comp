// The regression metric mse, summed in scaled compensated float (devices without doubles).
#version 460
#define ACC_DOUBLE 0
#define METRIC METRIC_MSE
#include "reductions/metric.glsl"
