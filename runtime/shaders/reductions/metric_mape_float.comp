// The regression metric mape, summed in scaled compensated float (devices without doubles).
#version 460
#define ACC_DOUBLE 0
#define METRIC METRIC_MAPE
#include "reductions/metric.glsl"
