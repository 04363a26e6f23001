/*
 * Turns pairs of run-time type codes into calls of the element-wise templates in the header, and
 * fills zero pixels of a double image from their neighbours. Each array operation hands a generic
 * lambda to dispatch, which fixes the destination type and passes on to withSource, which fixes
 * the source type; the lambda then runs the typed loop. Scaling by a factor has only one type to
 * resolve and switches on it directly. The zero filling is independent of these and keeps its
 * progress in a mask that lives for one call.
 */
#include "data/MatrixArithmetic.h"

#include <vector>

namespace {

// Calls op(T*, const U*) with the arrays cast to the element types of the two
// codes; unsupported codes do nothing.
template <typename Op, typename T>
void withSource(Op op, T* dst, const void* src, unsigned srcType)
{
    switch (srcType) {
    case DT_I16:
        op(dst, static_cast<const int16_t*>(src));
        break;
    case DT_U32:
        op(dst, static_cast<const uint32_t*>(src));
        break;
    case DT_U64:
        op(dst, static_cast<const uint64_t*>(src));
        break;
    case DT_DOUBLE:
        op(dst, static_cast<const double*>(src));
        break;
    default:
        break;
    }
}

// Resolves the destination type, then the source type through withSource. A null array, or a code
// without a case on either side, leaves the destination unchanged, and the caller gets no sign of
// it.
template <typename Op>
void dispatch(Op op, void* dst, unsigned dstType, const void* src, unsigned srcType)
{
    if (!dst || !src)
        return;
    switch (dstType) {
    case DT_I16:
        withSource(op, static_cast<int16_t*>(dst), src, srcType);
        break;
    case DT_U32:
        withSource(op, static_cast<uint32_t*>(dst), src, srcType);
        break;
    case DT_U64:
        withSource(op, static_cast<uint64_t*>(dst), src, srcType);
        break;
    case DT_DOUBLE:
        withSource(op, static_cast<double*>(dst), src, srcType);
        break;
    default:
        break;
    }
}

} // namespace

// Inside the lambda d and s are typed pointers, so the three-argument call selects the header's
// template and does not come back to this five-argument function.
void addToMatrix(void* dst, _DataType dstType, const void* src, _DataType srcType, u32 count)
{
    dispatch([count](auto* d, const auto* s) { addToMatrix(d, s, count); }, dst, dstType, src, srcType);
}

void substractFromMatrix(void* dst, _DataType dstType, const void* src, _DataType srcType, u32 count)
{
    dispatch([count](auto* d, const auto* s) { substractFromMatrix(d, s, count); }, dst, dstType, src, srcType);
}

void setMatrix(void* dst, _DataType dstType, const void* src, _DataType srcType, u32 count)
{
    dispatch([count](auto* d, const auto* s) { setMatrix(d, s, count); }, dst, dstType, src, srcType);
}

void multiplyMatrix(void* dst, _DataType dstType, const void* src, _DataType srcType, u32 count)
{
    dispatch([count](auto* d, const auto* s) { multiplyMatrix(d, s, count); }, dst, dstType, src, srcType);
}

void divideMatrix(void* dst, _DataType dstType, const void* src, _DataType srcType, u32 count)
{
    dispatch([count](auto* d, const auto* s) { divideMatrix(d, s, count); }, dst, dstType, src, srcType);
}

// The product is formed in double, so u64 elements above 2^53 can lose low bits even with a factor
// of 1: 9007199254740993 becomes 9007199254740992.
void multiplyMatrix(void* dst, _DataType dstType, double factor, u32 count)
{
    if (!dst)
        return;
    switch (dstType) {
    case DT_I16:
        multiplyMatrix(static_cast<int16_t*>(dst), factor, count);
        break;
    case DT_U32:
        multiplyMatrix(static_cast<uint32_t*>(dst), factor, count);
        break;
    case DT_U64:
        multiplyMatrix(static_cast<uint64_t*>(dst), factor, count);
        break;
    case DT_DOUBLE:
        multiplyMatrix(static_cast<double*>(dst), factor, count);
        break;
    default:
        break;
    }
}

void interpolateZeroPixels(double* image, u32 width, u32 height)
{
    if (!image || width == 0 || height == 0)
        return;
    const size_t w = width;
    const size_t h = height;
    // 0 measured, 1 waiting, 2/3 filled in a pass (alternating), 4 settled.
    std::vector<unsigned char> mask(w * h);
    // From here on the mask and not the value tells what is missing, so a filled pixel whose mean
    // happens to be 0.0 is not taken for a gap. A NaN counts as measured and spreads into the
    // means it enters.
    for (size_t i = 0; i < w * h; ++i)
        mask[i] = image[i] == 0.0 ? 1 : 0;

    size_t startRow = 0;
    unsigned changes = 1;
    unsigned char newMark = 3;
    unsigned char oldMark = 2;
    // A pass that neither fills nor settles a pixel ends the loop; an image of zeros only stops
    // after the first one.
    while (startRow < h && changes != 0) {
        changes = 0;
        bool atTop = true;
        // The first swap makes newMark 2 and oldMark 3. A pixel filled in this pass gets newMark,
        // which the neighbour test rejects, so it does not feed other pixels until the next pass,
        // where the same mark is oldMark.
        std::swap(newMark, oldMark);
        for (size_t row = startRow; row < h; ++row) {
            unsigned pending = 0;
            for (size_t col = 0; col < w; ++col) {
                size_t idx = row * w + col;
                unsigned char m = mask[idx];
                if (m == 0 || m == 4)
                    continue;
                // Filled in the pass before: mark 4 keeps it usable however the two pass marks are
                // swapped later.
                if (m == oldMark) {
                    mask[idx] = 4;
                    ++changes;
                    continue;
                }
                ++pending;
                // The window is cut at the image edges, so a corner pixel sees 3 x 3. The
                // comparison comes before the subtraction because size_t would wrap below zero.
                size_t c0 = col >= 2 ? col - 2 : 0;
                size_t c1 = col + 2 < w ? col + 2 : w - 1;
                size_t r0 = row >= 2 ? row - 2 : 0;
                size_t r1 = row + 2 < h ? row + 2 : h - 1;
                unsigned visited = 0;
                unsigned used = 0;
                double weightSum = 0.0;
                double valueSum = 0.0;
                for (size_t r = r0; r <= r1; ++r) {
                    for (size_t c = c0; c <= c1; ++c) {
                        ++visited;
                        unsigned char n = mask[r * w + c];
                        // The centre pixel is rejected here too, its mark being none of the three,
                        // so the distance below is never zero.
                        if (n != 0 && n != 4 && n != oldMark)
                            continue;
                        double dx = static_cast<double>(c) - static_cast<double>(col);
                        double dy = static_cast<double>(r) - static_cast<double>(row);
                        double weight = 1.0 / std::sqrt(dx * dx + dy * dy);
                        weightSum += weight;
                        valueSum += weight * image[r * w + c];
                        ++used;
                    }
                }
                // Integer form of used / visited > 3/8, with the centre counted in visited. A full
                // window of 25 needs 10 usable pixels (80 > 75, but 72 is not), a corner window of
                // 9 needs 4 (32 > 27). Passing also means weightSum is not zero.
                if (used * 8 > visited * 3) {
                    image[idx] = valueSum / weightSum;
                    mask[idx] = newMark;
                    ++changes;
                }
            }
            if (pending == 0) {
                if (atTop || changes == 0)
                    ++startRow;
                else
                    break; // the pass ends here
            } else {
                atTop = false;
            }
            if (changes == 0)
                ++startRow;
        }
    }
}
