// Sums and products of byte counts that stop at the largest value instead
// of wrapping: a header may announce sizes whose product no memory holds,
// and such a figure must stay the largest, never become a small one.
#pragma once

#include <cstdint>

inline unsigned long long saturatedProduct(unsigned long long a, unsigned long long b) {
    if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
    return a * b;
}

inline unsigned long long saturatedSum(unsigned long long a, unsigned long long b) {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}
