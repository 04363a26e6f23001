// Matrix arithmetic across element types and zero-pixel interpolation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "data/DataUtils.h"

namespace {

// For an integer destination an add first cuts the double source to an integer: 1.9 becomes 1 and
// 2.5 becomes 2, so 10 turns into 11 and 12. A double destination keeps the fractions.
TEST(MatrixArithmeticTest, DoubleSourcesAreTruncatedBeforeIntegerAdds)
{
    double src[2] = {1.9, 2.5};
    uint32_t u[2] = {10, 10};
    addToMatrix(u, DT_U32, src, DT_DOUBLE, 2);
    EXPECT_EQ((std::vector<uint32_t>{11, 12}), std::vector<uint32_t>(u, u + 2));
    double d[2] = {10.0, 10.0};
    addToMatrix(d, DT_DOUBLE, src, DT_DOUBLE, 2);
    EXPECT_DOUBLE_EQ(11.9, d[0]);
    EXPECT_DOUBLE_EQ(12.5, d[1]);

    uint32_t m[1] = {10};
    double f[1] = {1.5};
    // Multiplication does not cut the factor first: 10 * 1.5 gives 15, where a factor cut to 1
    // would leave 10. The add below with the same 1.5 does cut it and gives 11.
    multiplyMatrix(m, DT_U32, f, DT_DOUBLE, 1);
    EXPECT_EQ(15u, m[0]);
    uint32_t a[1] = {10};
    addToMatrix(a, DT_U32, f, DT_DOUBLE, 1);
    EXPECT_EQ(11u, a[0]);

    double minusOne[1] = {-1.0};
    uint32_t w[1] = {5};
    addToMatrix(w, DT_U32, minusOne, DT_DOUBLE, 1); // wraps like an integer -1
    EXPECT_EQ(4u, w[0]);
}

TEST(MatrixArithmeticTest, DivisionFollowsTheIntegerConversions)
{
    // One division of -8 by srcBits, taken as a value of srcType. The source type decides whether
    // the division is signed: with DT_I16, -8 / 3 is -2, cut toward zero. With DT_U64 the dividend
    // is 2^64 - 8, and the low 16 bits of the quotient are again 21842.
    struct Case {
        _DataType srcType;
        uint64_t srcBits;
        int16_t expected;
    } cases[] = {
        {DT_U32, 3, 21842},  // unsigned in 32 bits: 4294967288 / 3 = 1431655762, low 16 bits
        {DT_I16, 3, -2},     // signed
        {DT_I16, 0, 0},      // zero divisor gives 0
        {DT_U32, 0, 0},
        {DT_U64, 3, static_cast<int16_t>((18446744073709551608ULL / 3) & 0xFFFF)},
    };
    for (const auto& c : cases) {
        int16_t dst[1] = {-8};
        // The divisor is held in a variable of each width, so that src points at an object of
        // exactly the type named by srcType, whatever the byte order of the machine.
        int16_t s16 = static_cast<int16_t>(c.srcBits);
        uint32_t s32 = static_cast<uint32_t>(c.srcBits);
        uint64_t s64 = c.srcBits;
        const void* src = c.srcType == DT_I16 ? static_cast<const void*>(&s16)
                          : c.srcType == DT_U32 ? static_cast<const void*>(&s32)
                                                : static_cast<const void*>(&s64);
        divideMatrix(dst, DT_I16, src, c.srcType, 1);
        EXPECT_EQ(c.expected, dst[0]) << static_cast<int>(c.srcType);
    }
    double dd[2] = {7.0, 7.0};
    // A zero divisor gives 0 for doubles as well, not the infinity of plain floating-point
    // division.
    double zero[2] = {0.0, 2.0};
    divideMatrix(dd, DT_DOUBLE, zero, DT_DOUBLE, 2);
    EXPECT_EQ(0.0, dd[0]);
    EXPECT_DOUBLE_EQ(3.5, dd[1]);
    uint32_t q[1] = {7};
    double two[1] = {2.0};
    divideMatrix(q, DT_U32, two, DT_DOUBLE, 1);
    EXPECT_EQ(3u, q[0]);
}

TEST(MatrixArithmeticTest, IntegerResultsWrapInTheDestinationWidth)
{
    int16_t a[2] = {32767, -32768};
    int16_t one[2] = {1, 1};
    // The count of 1 limits each call to one element: a[0] crosses the upper limit of int16_t, and
    // a + 1 below crosses the lower one.
    addToMatrix(a, DT_I16, one, DT_I16, 1);
    EXPECT_EQ(-32768, a[0]);
    substractFromMatrix(a + 1, DT_I16, one, DT_I16, 1);
    EXPECT_EQ(32767, a[1]);

    uint32_t big[1] = {0x10000};
    uint32_t mul[1] = {0x10001};
    multiplyMatrix(big, DT_U32, mul, DT_U32, 1); // low 32 bits of 0x100010000
    EXPECT_EQ(0x10000u, big[0]);
    int16_t neg[1] = {-3};
    uint64_t by[1] = {5};
    // The unsigned 64-bit factor does not spoil the sign. Modulo 2^64, -3 is 2^64 - 3, the product
    // is 2^64 - 15, and its low 16 bits read as int16_t are -15.
    multiplyMatrix(neg, DT_I16, by, DT_U64, 1);
    EXPECT_EQ(-15, neg[0]);

    uint64_t set[2];
    int16_t src[2] = {-1, 7};
    // Widening keeps the sign: -1 fills all 64 bits and does not become 65535.
    setMatrix(set, DT_U64, src, DT_I16, 2);
    EXPECT_EQ(18446744073709551615ULL, set[0]);
    EXPECT_EQ(7u, set[1]);
    // Converting NaN to an integer is undefined in C++, so the 0 expected here is a rule of
    // setMatrix and not of the language.
    double nan[1] = {std::nan("")};
    setMatrix(set, DT_U64, nan, DT_DOUBLE, 1);
    EXPECT_EQ(0u, set[0]);
}

TEST(MatrixArithmeticTest, FactorMultiplyTruncatesTowardZero)
{
    int16_t i[2] = {-7, 7};
    // This overload takes one factor for all elements. -7 * 0.5 is -3.5 and becomes -3, where
    // rounding down would give -4.
    multiplyMatrix(i, DT_I16, 0.5, 2);
    EXPECT_EQ(-3, i[0]);
    EXPECT_EQ(3, i[1]);
    uint64_t u[1] = {1000};
    // The product is cut, not the factor: 1000 * 1.0015 is 1001.5 and is stored as 1001, while a
    // factor cut to 1 would leave 1000.
    multiplyMatrix(u, DT_U64, 1.0015, 1);
    EXPECT_EQ(1001u, u[0]);
    double d[1] = {2.0};
    multiplyMatrix(d, DT_DOUBLE, -0.25, 1);
    EXPECT_DOUBLE_EQ(-0.5, d[0]);
}

// The arithmetic does nothing when either side has a type it does not handle, here DT_U16,
// DT_FLOAT or an unknown code. The destinations are compared once after all calls, so a write by
// one of them shows up at the end.
TEST(MatrixArithmeticTest, UnsupportedTypesLeaveTheDestination)
{
    uint16_t u16[2] = {1, 2};
    uint32_t u32[2] = {10, 20};
    float f[2] = {1, 2};
    for (int op = 0; op < 6; ++op) {
        switch (op) {
        case 0:
            addToMatrix(u32, DT_U32, u16, DT_U16, 2);
            addToMatrix(u16, DT_U16, u32, DT_U32, 2);
            break;
        case 1:
            substractFromMatrix(u32, DT_U32, f, DT_FLOAT, 2);
            break;
        case 2:
            setMatrix(u32, DT_U32, u16, DT_U16, 2);
            break;
        case 3:
            multiplyMatrix(u32, DT_U32, u16, DT_U16, 2);
            multiplyMatrix(u16, DT_U16, 2.0, 2);
            break;
        case 4:
            divideMatrix(u16, DT_U16, u32, DT_U32, 2);
            break;
        default:
            addToMatrix(u32, DT_U32, u32, static_cast<_DataType>(200), 2);
            break;
        }
    }
    EXPECT_EQ((std::vector<uint32_t>{10, 20}), std::vector<uint32_t>(u32, u32 + 2));
    EXPECT_EQ((std::vector<uint16_t>{1, 2}), std::vector<uint16_t>(u16, u16 + 2));
}

TEST(MatrixArithmeticTest, EveryTypePairIsServed)
{
    const _DataType types[4] = {DT_I16, DT_U32, DT_U64, DT_DOUBLE};
    for (_DataType dt : types) {
        for (_DataType st : types) {
            // Three elements of each type, as raw storage of the largest width.
            uint64_t dst[3] = {};
            uint64_t src[3] = {};
            // Small even numbers keep each step below exact in all four types, including the final
            // halving to 3, 2 and 1.
            double values[3] = {6, 4, 2};
            // setMatrix converts the doubles into the storage format of st, so the raw 64-bit
            // storage is filled without a separate case per type.
            setMatrix(src, st, values, DT_DOUBLE, 3);
            setMatrix(dst, dt, values, DT_DOUBLE, 3);
            addToMatrix(dst, dt, src, st, 3);          // 12 8 4
            substractFromMatrix(dst, dt, src, st, 3);  // 6 4 2
            multiplyMatrix(dst, dt, src, st, 3);       // 36 16 4
            divideMatrix(dst, dt, src, st, 3);         // 6 4 2
            multiplyMatrix(dst, dt, 0.5, 3);           // 3 2 1
            double back[3] = {};
            // Converting back to double lets one comparison serve every destination type.
            setMatrix(back, DT_DOUBLE, dst, dt, 3);
            EXPECT_EQ((std::vector<double>{3, 2, 1}), std::vector<double>(back, back + 3))
                << static_cast<int>(dt) << "/" << static_cast<int>(st);
        }
    }
}

TEST(MatrixArithmeticTest, InterpolationFillsAnIsolatedZero)
{
    std::vector<double> image(9, 4.0);
    // Index 4 is the centre, 1 * 3 + 1. Its neighbours are all 4.0, so their weighted mean is 4.0
    // whatever the weights, and the loop below also checks that measured pixels stay.
    image[4] = 0.0;
    interpolateZeroPixels(image.data(), 3, 3);
    EXPECT_DOUBLE_EQ(4.0, image[4]);
    for (double v : image)
        EXPECT_DOUBLE_EQ(4.0, v);
}

TEST(MatrixArithmeticTest, InterpolationWeighsByInverseDistance)
{
    // 5 x 5, centre zero; left half 0 columns measured as 1.0, others 3.0.
    std::vector<double> image(25);
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c)
            image[r * 5 + c] = c < 2 ? 1.0 : 3.0;
    image[12] = 0.0;
    // The expected value is worked out independently as the sum of weight * pixel over the sum of
    // weights, taken over the 24 other pixels. Direct neighbours weigh 1, diagonal ones about 0.71
    // and the image corners about 0.35, which gives about 2.217.
    double ws = 0, vs = 0;
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c) {
            // The centre is the pixel to be filled, and its distance of 0 would cause a division
            // by zero.
            if (r == 2 && c == 2)
                continue;
            double w = 1.0 / std::sqrt((c - 2.0) * (c - 2.0) + (r - 2.0) * (r - 2.0));
            ws += w;
            vs += w * image[r * 5 + c];
        }
    interpolateZeroPixels(image.data(), 5, 5);
    EXPECT_DOUBLE_EQ(vs / ws, image[12]);
}

TEST(MatrixArithmeticTest, InterpolationLeavesUnreachablePixels)
{
    // With no measured pixel there is nothing to interpolate from; the call must still end and
    // leave the zeros.
    std::vector<double> zeros(16, 0.0);
    interpolateZeroPixels(zeros.data(), 4, 4);
    for (double v : zeros)
        EXPECT_EQ(0.0, v);

    // Corner zero with only two measured neighbours in its 3 x 3 window.
    std::vector<double> corner(9, 0.0);
    corner[1] = 5.0;
    corner[3] = 5.0;
    interpolateZeroPixels(corner.data(), 3, 3);
    EXPECT_EQ(0.0, corner[0]);
    EXPECT_EQ(5.0, corner[1]);

    // A null image and a zero dimension must simply return. These calls have no result to compare
    // and pass by not crashing.
    interpolateZeroPixels(nullptr, 3, 3);
    interpolateZeroPixels(corner.data(), 0, 3);
}

TEST(MatrixArithmeticTest, InterpolationSpreadsOverSeveralPasses)
{
    // A 2 x 2 hole in a 6 x 6 image of 2.0 is filled; measured pixels stay.
    std::vector<double> image(36, 2.0);
    // The indexes are rows 2 and 3 in columns 2 and 3, for example 2 * 6 + 2 = 14. As all measured
    // pixels are equal, the expected 2.0 does not depend on the order in which the hole is filled.
    for (int i : {14, 15, 20, 21})
        image[i] = 0.0;
    interpolateZeroPixels(image.data(), 6, 6);
    for (double v : image)
        EXPECT_DOUBLE_EQ(2.0, v);
}

} // namespace
