// y = alpha * x + y over elements [first, count), one per work-item: for x or y not 16-byte aligned,
// and for the last count % 4 elements after axpy_quads.comp.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(push_constant) uniform Arguments {
    FloatArray x;
    FloatArray y;
    uint64_t first;
    uint64_t count;
    float alpha;
} args;

void main() {
    const uint64_t i = args.first + global_index();
    if (i >= args.count) return;
    store_float(args.y, i, args.alpha * load_float(args.x, i) + load_float(args.y, i));
}
