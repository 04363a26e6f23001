// Element-wise arithmetic between pixel matrices held in typed arrays, also
// between matrices of different element types, and the in-place filling of
// zero pixels of a double image from their neighbours.
//
// The dispatchers accept the element types i16 (2), u32 (5), u64 (7) and
// double (9), on either side; any other type code does nothing.
// Conversions (T destination, U source):
// - add, subtract, set: the source is first converted to T (a double is
//   truncated toward zero and wrapped into T's width; NaN gives 0), then
//   combined in T; integer results wrap around in T's width.
// - multiply by an array: with a double on either side the product is formed
//   in double and converted to T; two integer types keep the low bits of the
//   integer product.
// - multiply by a factor: T(double(dst) * factor).
// - divide: a zero source element makes the destination 0. With a double on
//   either side the quotient is formed in double; two integer types divide
//   under the usual arithmetic conversions (signed only for i16 / i16; any
//   pair with u32 or u64 divides unsigned in the wider width).
#ifndef RV_MATRIXARITHMETIC_H
#define RV_MATRIXARITHMETIC_H

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "rv/rvtypes.h"

namespace matrixdetail {

// A double converted to T, truncated toward zero and wrapped into T's width
// like an integer (so -1.0 gives the all-ones pattern of an unsigned T);
// values beyond the 64-bit range are clamped and NaN gives 0, so no
// conversion is undefined.
template <typename T>
T fromDouble(double v)
{
    if constexpr (std::is_floating_point<T>::value) {
        return static_cast<T>(v);
    } else {
        if (std::isnan(v))
            return 0;
        double t = std::trunc(v);
        if (t >= 18446744073709551616.0) // 2^64
            return std::numeric_limits<T>::max();
        if (t < -9223372036854775808.0) // -2^63
            return std::numeric_limits<T>::min();
        if (t >= 9223372036854775808.0) // 2^63
            return static_cast<T>(static_cast<uint64_t>(t));
        return static_cast<T>(static_cast<int64_t>(t));
    }
}

// The source element converted to T.
template <typename T, typename U>
T convert(U v)
{
    if constexpr (std::is_floating_point<U>::value)
        return fromDouble<T>(static_cast<double>(v));
    else
        return static_cast<T>(v);
}

// Integer sum/difference/product in T's width with wrap-around (computed
// unsigned, so signed overflow cannot occur).
template <typename T>
T wrap(uint64_t v)
{
    return static_cast<T>(v);
}

} // namespace matrixdetail

template <typename T, typename U>
void addToMatrix(T* dst, const U* src, u32 count)
{
    for (u32 i = 0; i < count; ++i) {
        if constexpr (std::is_floating_point<T>::value)
            dst[i] = dst[i] + matrixdetail::convert<T>(src[i]);
        else
            dst[i] = matrixdetail::wrap<T>(static_cast<uint64_t>(dst[i]) +
                                           static_cast<uint64_t>(matrixdetail::convert<T>(src[i])));
    }
}

template <typename T, typename U>
void substractFromMatrix(T* dst, const U* src, u32 count)
{
    for (u32 i = 0; i < count; ++i) {
        if constexpr (std::is_floating_point<T>::value)
            dst[i] = dst[i] - matrixdetail::convert<T>(src[i]);
        else
            dst[i] = matrixdetail::wrap<T>(static_cast<uint64_t>(dst[i]) -
                                           static_cast<uint64_t>(matrixdetail::convert<T>(src[i])));
    }
}

template <typename T, typename U>
void setMatrix(T* dst, const U* src, u32 count)
{
    for (u32 i = 0; i < count; ++i)
        dst[i] = matrixdetail::convert<T>(src[i]);
}

template <typename T, typename U>
void multiplyMatrix(T* dst, const U* src, u32 count)
{
    for (u32 i = 0; i < count; ++i) {
        if constexpr (std::is_floating_point<T>::value || std::is_floating_point<U>::value)
            dst[i] = matrixdetail::fromDouble<T>(static_cast<double>(dst[i]) * static_cast<double>(src[i]));
        else
            dst[i] = matrixdetail::wrap<T>(static_cast<uint64_t>(dst[i]) * static_cast<uint64_t>(src[i]));
    }
}

template <typename T>
void multiplyMatrix(T* dst, double factor, u32 count)
{
    for (u32 i = 0; i < count; ++i)
        dst[i] = matrixdetail::fromDouble<T>(static_cast<double>(dst[i]) * factor);
}

template <typename T, typename U>
void divideMatrix(T* dst, const U* src, u32 count)
{
    for (u32 i = 0; i < count; ++i) {
        if (src[i] == 0) {
            dst[i] = 0;
        } else if constexpr (std::is_floating_point<T>::value || std::is_floating_point<U>::value) {
            dst[i] = matrixdetail::fromDouble<T>(static_cast<double>(dst[i]) / static_cast<double>(src[i]));
        } else {
            // The usual arithmetic conversions of the two types.
            dst[i] = static_cast<T>(dst[i] / src[i]);
        }
    }
}

void addToMatrix(void* dst, _DataType dstType, const void* src, _DataType srcType, u32 count);
void substractFromMatrix(void* dst, _DataType dstType, const void* src, _DataType srcType, u32 count);
void setMatrix(void* dst, _DataType dstType, const void* src, _DataType srcType, u32 count);
void multiplyMatrix(void* dst, _DataType dstType, const void* src, _DataType srcType, u32 count);
void multiplyMatrix(void* dst, _DataType dstType, double factor, u32 count);
void divideMatrix(void* dst, _DataType dstType, const void* src, _DataType srcType, u32 count);

// Fills, in place, the pixels of a width x height double image (row by row)
// that are exactly 0.0 with the inverse-distance weighted mean of the usable
// pixels of their 5 x 5 window, pass after pass, when more than three eighths
// of the window is usable. Pixels that never get enough neighbours stay 0.0.
void interpolateZeroPixels(double* image, u32 width, u32 height);

#endif // RV_MATRIXARITHMETIC_H
