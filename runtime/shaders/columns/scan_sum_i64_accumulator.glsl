// The int32 running sum widened to int64, added in unsigned arithmetic (wrapping, never undefined);
// null rows are skipped and output_valid is input_valid.
#define ACC_T uint64_t
#define ACC_ZERO uint64_t(0)
#define ACC_ADD(a, b) ((a) + (b))
#define WIDEN(bits) uint64_t(int64_t(int(bits)))
#define STORE_ROW(output, row, acc) store_uint64(output, row, acc)
#define OUTPUT_ARRAY Uint64Array
#define ACC_ARRAY Uint64Array
#define LOAD_ACC(base, i) load_uint64(base, i)
#define STORE_ACC(base, i, acc) store_uint64(base, i, acc)
#define PREFIX_VALIDITY 0
