// Native anchors for bench/figures.py: plain OpenMP loops as a careful C programmer would write
// them, compiled at run time with `cc -O3 -march=native -fopenmp` and called through ctypes.
#include <stdint.h>

// Sum of n float32 values, accumulated in double (the precision the device sum uses where it has
// fp64). The simd clause lets the compiler split the sum over vector lanes.
double anchor_sum(const float* x, int64_t n, int threads) {
    double sum = 0.0;
#pragma omp parallel for simd num_threads(threads) reduction(+ : sum) schedule(static)
    for (int64_t i = 0; i < n; ++i) sum += (double)x[i];
    return sum;
}

// y = alpha * x + y.
void anchor_axpy(const float* x, float* y, int64_t n, float alpha, int threads) {
#pragma omp parallel for simd num_threads(threads) schedule(static)
    for (int64_t i = 0; i < n; ++i) y[i] = alpha * x[i] + y[i];
}
