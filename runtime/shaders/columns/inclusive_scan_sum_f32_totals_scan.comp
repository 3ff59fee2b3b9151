// inclusive_scan_sum_f32: the scan of the block totals (see inclusive_scan.glsl).
#version 460
#extension GL_GOOGLE_include_directive : require
#include "columns/bitmap.glsl"
#include "columns/scan_sum_f64_accumulator.glsl"
#define SCAN_PASS SCAN_TOTALS_SCAN
#include "columns/inclusive_scan.glsl"
