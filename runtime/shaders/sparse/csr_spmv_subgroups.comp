// csr_spmv accumulating in double, long rows summed by a subgroup.
#version 460
#extension GL_GOOGLE_include_directive : require
#extension GL_EXT_shader_explicit_arithmetic_types_float64 : require
#define SUBGROUP_ROWS 1
#define ACC_T double
#define ACC_ZERO 0.0lf
#define ACC_ADD_PRODUCT(acc, value, x) acc += double(value) * double(x)
#define ACC_RESULT(acc) float(acc)
#define ACC_SUBGROUP_SUM(acc) subgroupAdd(acc)
#include "sparse/csr_spmv.glsl"
