// Units shared by the four corrections of the match table: angles in whole
// tenths of a degree, the split of one relative value between the views, and
// the guarded integer conversions of the fixed-point steps.
#pragma once

#include <cmath>
#include <cstdint>

// Tenths of a degree to radians. Pi is the fifteen-digit double below, not the
// full-precision constant, and the product comes before the division: the
// estimation's results depend on both.
inline double tenthsToRadians(int tenths) {
    return ((double)tenths * 3.14159265358979) / 1800.0;
}

// Splits a relative rotation or scale change t between the views so that
// left - right == t: left t/2 (truncated toward zero), right t/2 - t. With
// correctRightOnly == 1 the left view keeps still (0) and the right gets -t.
inline void splitRelative(int t, int correctRightOnly, int* leftShare, int* rightShare) {
    if (correctRightOnly == 1) {
        *leftShare = 0;
        *rightShare = -t;
    } else {
        *leftShare = t / 2;
        *rightShare = t / 2 - t;
    }
}

// Truncation toward zero of a double into a signed 32-bit integer. Returns
// false (and leaves *out alone) for NaN and for values outside the 32-bit
// range, where a plain conversion would be undefined; for every other value
// the result is exactly the plain conversion.
inline bool truncToInt32(double value, int32_t* out) {
    if (!(value > -2147483649.0 && value < 2147483648.0)) {
        return false;
    }
    *out = (int32_t)value;
    return true;
}

// Stores a 64-bit intermediate into a 32-bit integer when it fits. The
// fixed-point expressions are evaluated in 64 bits and checked here, so an
// in-range result equals the 32-bit one and an overflow is detected instead
// of being undefined.
inline bool narrowToInt32(int64_t value, int32_t* out) {
    if (value < INT32_MIN || value > INT32_MAX) {
        return false;
    }
    *out = (int32_t)value;
    return true;
}
