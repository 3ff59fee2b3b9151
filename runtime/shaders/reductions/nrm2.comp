// The Euclidean norm, squares summed in double.
#version 460
#define ACC_DOUBLE 1
#include "reductions/nrm2.glsl"
