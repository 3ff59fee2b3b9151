// inclusive_scan_sum_i32_to_i64: the rows of each block (see inclusive_scan.glsl).
#version 460
#extension GL_GOOGLE_include_directive : require
#include "columns/bitmap.glsl"
#include "columns/scan_sum_i64_accumulator.glsl"
#define SCAN_PASS SCAN_ROWS
#include "columns/inclusive_scan.glsl"
