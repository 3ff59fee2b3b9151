// csr_spmv accumulating in float with Kahan compensation (devices without 64-bit floats).
#version 460
#extension GL_GOOGLE_include_directive : require
#include "sparse/compensated_accumulator.glsl"
#include "sparse/csr_spmv.glsl"
