// The Euclidean norm with scaled float pairs (devices without doubles).
#version 460
#define ACC_DOUBLE 0
#include "reductions/nrm2.glsl"
