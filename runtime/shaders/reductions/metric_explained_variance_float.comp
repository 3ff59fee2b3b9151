// The regression metric explained variance, summed in scaled compensated float (devices without doubles).
#version 460
#define ACC_DOUBLE 0
#define METRIC METRIC_EXPLAINED_VARIANCE
#include "reductions/metric.glsl"
