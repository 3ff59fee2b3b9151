// The kernel dialect: the one set of names every engine kernel is written in, over OpenCL C and
// GLSL 4.60. The generator prepends the variant's definitions (T, ACC, ...) and, for GLSL, the
// extensions, buffer reference types and push-constant block of one kernel.
//
// Rows are u32: a column has fewer than 2^32 rows, and SPIR-V indexes arrays with 32-bit values.
// Helper functions take and return values only (GLSL has no pointers); buffers are read and
// written in kernel bodies. Constants are u64 words; floats travel as their bits.
#ifdef __OPENCL_VERSION__
#ifdef HAS_FP64
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
typedef double f64;
#define U64_AS_F64(x) as_double(x)
#define F64_AS_U64(x) as_ulong(x)
#endif
typedef char i8;
typedef uchar u8;
typedef short i16;
typedef ushort u16;
typedef int i32;
typedef uint u32;
typedef long i64;
typedef ulong u64;
typedef float f32;
typedef float2 f32x2;
#define CAST(type, value) ((type)(value))
#define F32X2(high, low) ((float2)((high), (low)))
#define U32_AS_F32(x) as_float(x)
#define F32_AS_U32(x) as_uint(x)
#define LOCAL_ID ((u32)get_local_id(0))
#define GROUP_ID ((u32)get_group_id(0))
#define GROUP_COUNT ((u32)get_num_groups(0))
#define BARRIER() barrier(CLK_LOCAL_MEM_FENCE)
#define ATOMIC_OR(place, value) atomic_or(&(place), (value))
#define ATOMIC_MIN(place, value) atomic_min(&(place), (value))
#define ATOMIC_ADD(place, value) atomic_add(&(place), (value))
// The value held before; `value` is stored only where it held `expected`.
#define ATOMIC_CAS(place, expected, value) atomic_cmpxchg(&(place), (expected), (value))
#define POPCOUNT(x) popcount((u32)(x))
#define IS_NAN(x) isnan(x)
#define PRECISE
#else
#define i32 int
#define u32 uint
#define i64 int64_t
#define u64 uint64_t
#define u8 uint8_t
#define i8 int8_t
#define i16 int16_t
#define u16 uint16_t
#define f32 float
#define f64 double
#define f32x2 vec2
#define CAST(type, value) type(value)
#define F32X2(high, low) vec2((high), (low))
#define U32_AS_F32(x) uintBitsToFloat(x)
#define F32_AS_U32(x) floatBitsToUint(x)
#define U64_AS_F64(x) uint64BitsToDouble(x)
#define F64_AS_U64(x) doubleBitsToUint64(x)
#define LOCAL_ID gl_LocalInvocationID.x
// Grids wider than a dimension allows are folded into two; the group's number counts along x first.
#define GROUP_ID (gl_WorkGroupID.y * gl_NumWorkGroups.x + gl_WorkGroupID.x)
#define GROUP_COUNT (gl_NumWorkGroups.x * gl_NumWorkGroups.y)
#define BARRIER() \
    memoryBarrierShared(); \
    barrier()
#define ATOMIC_OR(place, value) atomicOr(place, value)
#define ATOMIC_MIN(place, value) atomicMin(place, value)
#define ATOMIC_ADD(place, value) atomicAdd(place, value)
#define ATOMIC_CAS(place, expected, value) atomicCompSwap(place, expected, value)
#define POPCOUNT(x) uint(bitCount(uint(x)))
#define IS_NAN(x) isnan(x)
// Float pair arithmetic must be rounded as written.
#define PRECISE precise
#endif

// Variants: T is the stored value type, TC the type it is computed in (8- and 16-bit values are
// computed in 32 bits), T_FROM_BITS(word) a value of T from the u64 constant word holding its bits.
#if defined(T_u8) || defined(T_u16)
#define TC u32
#elif defined(T_i8) || defined(T_i16)
#define TC i32
#elif defined(T)
#define TC T
#endif
#if defined(T_f32)
#define T_FROM_BITS(word) U32_AS_F32(CAST(u32, word))
#elif defined(T_f64)
#define T_FROM_BITS(word) U64_AS_F64(word)
#elif defined(T_i64) || defined(T_u64)
#define T_FROM_BITS(word) CAST(T, word)
#elif defined(T)
#define T_FROM_BITS(word) CAST(TC, CAST(u32, word))
#endif
// LOAD(buffer, i) reads element i of a buffer of T as TC; STORE(buffer, i, value) writes a TC value
// as T. In SPIR-V, 16-bit values are held in byte buffers and moved as byte pairs (T_AS_BYTE_PAIRS,
// set by the generator), so that their kernels need only the 8-bit storage every column kernel
// needs; each row owns its two bytes, so no two work-items write one element.
#if defined(T_AS_BYTE_PAIRS)
#define LOAD_BITS(buffer, i) (CAST(u32, buffer[2u * (i)]) | (CAST(u32, buffer[2u * (i) + 1u]) << 8u))
#if defined(T_i16)
#define LOAD(buffer, i) (CAST(i32, LOAD_BITS(buffer, i) << 16u) >> 16)
#else
#define LOAD(buffer, i) LOAD_BITS(buffer, i)
#endif
#define STORE(buffer, i, value)                                        \
    {                                                                  \
        const u32 bits_ = CAST(u32, value);                            \
        buffer[2u * (i)] = CAST(u8, bits_ & 0xffu);                    \
        buffer[2u * (i) + 1u] = CAST(u8, (bits_ >> 8u) & 0xffu);       \
    }
#else
#define LOAD(buffer, i) CAST(TC, buffer[i])
#define STORE(buffer, i, value) buffer[i] = CAST(T, value)
#endif

// Work-items per group of every engine kernel: 256, except on CPU devices, which run a group's
// items in turn on one core: there each group is one work-item walking its run with vector code.
#ifdef CPU_LAYOUT
#define WG 1u
#else
#define WG 256u
#endif
#define F32_INFINITY U32_AS_F32(0x7f800000u)
#define F32_NAN U32_AS_F32(0x7fc00000u)
#define U32_MAX 0xffffffffu

// The rows of a work-group's run [first, end) that this work-item takes are ITEM_BASE + j * ITEM_STEP
// for j < ITEM_ROWS. On CPU devices (CPU_LAYOUT, which the engine defines for OpenCL C on devices
// whose memory is the host's) each work-item takes a contiguous share, so that the compiler turns
// the loop over it into vector code; elsewhere neighbouring work-items take neighbouring rows.
#ifdef CPU_LAYOUT
#define ITEM_STEP CAST(u64, 1u)
#define ITEM_SHARE(first, end) (((end) - (first) + CAST(u64, WG - 1u)) / CAST(u64, WG))
#define ITEM_BASE(first, end) ((first) + CAST(u64, LOCAL_ID) * ITEM_SHARE(first, end))
#define ITEM_ROWS(first, end) \
    (ITEM_BASE(first, end) < (end) ? min(ITEM_SHARE(first, end), (end) - ITEM_BASE(first, end)) : CAST(u64, 0u))
#else
#define ITEM_STEP CAST(u64, WG)
#define ITEM_BASE(first, end) ((first) + CAST(u64, LOCAL_ID))
#define ITEM_ROWS(first, end) \
    (ITEM_BASE(first, end) < (end) ? ((end) - ITEM_BASE(first, end) + ITEM_STEP - CAST(u64, 1u)) / ITEM_STEP \
                                   : CAST(u64, 0u))
#endif
// The run of rows of this work-group: [RUN_FIRST, RUN_END).
#define RUN_FIRST(rows_per_group) (CAST(u64, GROUP_ID) * (rows_per_group))
#define RUN_END(rows, rows_per_group) min(RUN_FIRST(rows_per_group) + (rows_per_group), (rows))

// Validity bitmaps: row r is bit r % 32 of word r / 32, least significant first.
#define WORDS(rows) CAST(u32, (CAST(u64, rows) + CAST(u64, 31u)) / CAST(u64, 32u))
#define BIT(word, row) (((word) >> ((row) & 31u)) & 1u)
// 1 when a filter mask's row is valid and true, else 0: arithmetic rather than a branch, which a
// CPU would mispredict on half the rows of a random mask.
u32 kept(u32 mask_word, u32 mask_byte, u32 row) { return BIT(mask_word, row) & CAST(u32, mask_byte != 0u); }
// The bits of the rows [first, first + 32) of a word that lie below `rows`.
u32 word_mask(u32 first, u32 rows) {
    if (rows <= first) return 0u;
    return rows - first >= 32u ? U32_MAX : ((1u << (rows - first)) - 1u);
}
