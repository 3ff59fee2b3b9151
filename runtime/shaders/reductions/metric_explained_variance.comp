// The regression metric explained variance, summed in double.
#version 460
#define ACC_DOUBLE 1
#define METRIC METRIC_EXPLAINED_VARIANCE
#include "reductions/metric.glsl"
