// Loads and stores of one element at a buffer device address and a 64-bit element index: GLSL
// indexes arrays with 32-bit integers only, so a buffer of more than 2^32 elements is reached by
// address arithmetic instead.
#ifndef ELEMENT_REFS_GLSL
#define ELEMENT_REFS_GLSL
#extension GL_EXT_buffer_reference : require
#extension GL_EXT_shader_explicit_arithmetic_types_int64 : require

layout(buffer_reference, std430, buffer_reference_align = 4) buffer Uint32Ref { uint value; };
layout(buffer_reference, std430, buffer_reference_align = 4) buffer Float32Ref { float value; };
layout(buffer_reference, std430, buffer_reference_align = 8) buffer Uint64Ref { uint64_t value; };

uint load_u32(uint64_t base, uint64_t i) { return Uint32Ref(base + i * 4).value; }
void store_u32(uint64_t base, uint64_t i, uint value) { Uint32Ref(base + i * 4).value = value; }
int load_i32(uint64_t base, uint64_t i) { return int(Uint32Ref(base + i * 4).value); }
float load_f32(uint64_t base, uint64_t i) { return Float32Ref(base + i * 4).value; }
void store_f32(uint64_t base, uint64_t i, float value) { Float32Ref(base + i * 4).value = value; }
uint64_t load_u64(uint64_t base, uint64_t i) { return Uint64Ref(base + i * 8).value; }
void store_u64(uint64_t base, uint64_t i, uint64_t value) { Uint64Ref(base + i * 8).value = value; }
void or_u32(uint64_t base, uint64_t i, uint bits) { atomicOr(Uint32Ref(base + i * 4).value, bits); }

#endif
