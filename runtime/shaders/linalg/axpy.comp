// y = alpha * x + y over `count` elements.
#version 460
#extension GL_GOOGLE_include_directive : require
#include "common.glsl"

layout(push_constant) uniform Arguments {
    FloatArray x;
    FloatArray y;
    uint64_t count;
    float alpha;
} args;

void main() {
    const uint64_t i = global_index();
    if (i >= args.count) return;
    store_float(args.y, i, args.alpha * load_float(args.x, i) + load_float(args.y, i));
}
