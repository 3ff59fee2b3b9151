// csr_spmv accumulating in float with Kahan compensation, long rows summed by a subgroup.
#version 460
#extension GL_GOOGLE_include_directive : require
#define SUBGROUP_ROWS 1
#include "sparse/compensated_accumulator.glsl"
#include "sparse/csr_spmv.glsl"
