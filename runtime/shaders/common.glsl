// Declarations every built-in compute shader shares: arguments passed by buffer device address,
// 64-bit counts, the work-group size and the index of a work-item in a folded grid.
//
// A shader starts with `#version 460`, includes this file, declares its arguments as
//   layout(push_constant) uniform Arguments { FloatArray x; FloatArray y; uint64_t count; float alpha; } args;
// (addresses and uint64_t first, then 4-byte scalars, at most 128 bytes; the host mirrors the block
// member by member) and reads element i as `load_float(args.x, i)`: the loads and stores below take
// 64-bit indices, which GLSL's array indexing does not. A 0-byte buffer's address is 0: a shader
// reads it only where its count says there is something to read.
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_buffer_reference2 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require
#extension GL_EXT_shader_explicit_arithmetic_types_int8 : require
#extension GL_EXT_shader_8bit_storage : require

// Storage reached through an address, one array per element type.
layout(buffer_reference, std430, buffer_reference_align = 4) buffer FloatArray { float v[]; };
layout(buffer_reference, std430, buffer_reference_align = 4) buffer IntArray { int v[]; };
layout(buffer_reference, std430, buffer_reference_align = 4) buffer UintArray { uint v[]; };
layout(buffer_reference, std430, buffer_reference_align = 8) buffer Int64Array { int64_t v[]; };
layout(buffer_reference, std430, buffer_reference_align = 8) buffer Uint64Array { uint64_t v[]; };
layout(buffer_reference, std430, buffer_reference_align = 8) buffer DoubleArray { double v[]; };
layout(buffer_reference, std430, buffer_reference_align = 1) buffer Uint8Array { uint8_t v[]; };

// Element `index` of an array, for every array type: load_<type>(array, index) and
// store_<type>(array, index, value).
#define VORENTIL_ELEMENT_ACCESS(Array, Type, name, bytes)                                   \
    Type load_##name(Array array, uint64_t index) {                                           \
        return Array(uint64_t(array) + index * uint64_t(bytes)).v[0];                          \
    }                                                                                          \
    void store_##name(Array array, uint64_t index, Type value) {                               \
        Array(uint64_t(array) + index * uint64_t(bytes)).v[0] = value;                         \
    }
VORENTIL_ELEMENT_ACCESS(FloatArray, float, float, 4)
VORENTIL_ELEMENT_ACCESS(IntArray, int, int, 4)
VORENTIL_ELEMENT_ACCESS(UintArray, uint, uint, 4)
VORENTIL_ELEMENT_ACCESS(Int64Array, int64_t, int64, 8)
VORENTIL_ELEMENT_ACCESS(Uint64Array, uint64_t, uint64, 8)
VORENTIL_ELEMENT_ACCESS(DoubleArray, double, double, 8)
VORENTIL_ELEMENT_ACCESS(Uint8Array, uint8_t, uint8, 1)

// The work-group size: specialization constant 0, set by the runtime (at most 256, a power of two).
layout(local_size_x_id = 0, local_size_y = 1, local_size_z = 1) in;
layout(constant_id = 0) const uint GROUP_SIZE = 256;
// The device's subgroup size (a power of two, at most GROUP_SIZE), set by the runtime: the work-items
// that a device runs together as one vector. Correctness never depends on it.
layout(constant_id = 1) const uint SUBGROUP_LANES = 1;

// Grids wider than the device allows in x are folded into y: work-group (x, y) is group
// y * gl_NumWorkGroups.x + x of the unfolded line. Work-items past the end of the work must check
// their index against their count.
uint64_t group_index() {
    return uint64_t(gl_WorkGroupID.y) * uint64_t(gl_NumWorkGroups.x) + uint64_t(gl_WorkGroupID.x);
}

uint64_t global_index() { return group_index() * uint64_t(GROUP_SIZE) + uint64_t(gl_LocalInvocationID.x); }

// Work-groups in the unfolded line.
uint64_t group_count() { return uint64_t(gl_NumWorkGroups.x) * uint64_t(gl_NumWorkGroups.y); }

// Validity bitmaps: 32-bit words, bit i % 32 of word i / 32 for row i.
bool row_valid(UintArray bitmap, uint64_t row) { return ((load_uint(bitmap, row >> 5) >> uint(row & 31)) & 1u) != 0u; }
