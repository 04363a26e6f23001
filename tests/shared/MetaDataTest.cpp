// Metadata items and the text forms of typed values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "data/metadata.h"

namespace {

// Returns the text that getStringFromData writes for count values. The buffer is prefilled with
// 'X', so the result is right only if the function sets the terminator itself. textSize includes
// that terminator, and fixed selects the long number format.
std::string toText(_DataType type, const void* data, size_t count, size_t textSize = 256, bool fixed = false)
{
    std::vector<char> text(textSize, 'X');
    EXPECT_EQ(0, getStringFromData(type, data, count, text.data(), text.size(), fixed));
    return std::string(text.data());
}

TEST(MetaDataTest, TypeTablesNameAndSizeEveryCode)
{
    // There are thirteen names but only twelve sizes: the last name stands for unknown codes, so
    // the loop stops at 12 and the name is checked on its own. A bool value takes 4 bytes, which
    // is why bool data is held in int32_t in these tests.
    const char* names[] = {"char", "byte", "i16",    "u16",  "i32",    "u32",   "i64",
                           "u64",  "float", "double", "bool", "string", "uknown"};
    const size_t sizes[] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 4, 8};
    for (unsigned t = 0; t < 12; ++t) {
        EXPECT_STREQ(names[t], typeNames[t]) << t;
        EXPECT_EQ(sizes[t], sizeofType[t]) << t;
        EXPECT_STREQ(rv::dataTypeName(t), typeNames[t]) << t;
    }
    EXPECT_STREQ("uknown", typeNames[12]);
}

TEST(MetaDataTest, ItemOwnsACopyOfItsValue)
{
    uint32_t values[3] = {1, 2, 3};
    MetaData item("Threshold", "THL per chip", DT_U32, values, sizeof values);
    // Changing the source after construction shows that the item holds a copy: its first value is
    // still 1 below.
    values[0] = 99;
    EXPECT_STREQ("Threshold", item.name());
    EXPECT_STREQ("THL per chip", item.desc());
    EXPECT_EQ(DT_U32, item.type());
    EXPECT_EQ(12u, item.size());
    // The count follows from the size in bytes and the type: 12 / 4 = 3.
    EXPECT_EQ(3u, item.count());
    EXPECT_EQ(1u, static_cast<uint32_t*>(item.data())[0]);
    // Each number is followed by a blank, the last one included.
    EXPECT_EQ("1 2 3 ", item.toString());

    // A null source with a size gives a zeroed buffer of that size, here two doubles.
    MetaData empty("n", "d", DT_DOUBLE, nullptr, 16);
    EXPECT_EQ(16u, empty.size());
    EXPECT_EQ(0.0, static_cast<double*>(empty.data())[1]);

    char* adopted = static_cast<char*>(malloc(6));
    memcpy(adopted, "hello", 6);
    // The last argument hands the malloc block over to the item instead of copying it, so the
    // pointers are equal and the test does not free the block.
    MetaData kept("s", "", DT_STRING, adopted, 6, true);
    EXPECT_EQ(adopted, kept.data());
    EXPECT_EQ("hello", kept.toString());
}

TEST(MetaDataTest, ReplaceAndCopy)
{
    uint16_t a[2] = {5, 6};
    MetaData item("x", "first", DT_U16, a, sizeof a);
    uint16_t longer[4] = {1, 2, 3, 4};
    item.replaceData(longer, sizeof longer);
    EXPECT_EQ(8u, item.size());
    EXPECT_EQ("1 2 3 4 ", item.toString());
    // A value taken from the item's own buffer.
    item.replaceData(static_cast<uint16_t*>(item.data()) + 2, 4);
    EXPECT_EQ("3 4 ", item.toString());

    double d = 2.5;
    MetaData other("y", "second", DT_DOUBLE, &d, sizeof d);
    // copy() takes over name, description, type and value, but into a buffer of its own, so the
    // two data pointers must differ.
    item.copy(&other);
    EXPECT_STREQ("y", item.name());
    EXPECT_STREQ("second", item.desc());
    EXPECT_EQ(DT_DOUBLE, item.type());
    EXPECT_NE(other.data(), item.data());
    EXPECT_EQ(2.5, *static_cast<double*>(item.data()));

    item.copy(&item); // onto itself: unchanged, nothing freed
    EXPECT_STREQ("y", item.name());
    EXPECT_EQ(2.5, *static_cast<double*>(item.data()));

    MetaData dup(item);
    // The target starts with another type and size, so the assignment has to replace the type and
    // the buffer as well.
    MetaData assigned("z", "", DT_BYTE, nullptr, 1);
    assigned = item;
    // Assigning an item to itself must keep the value; releasing the old buffer first would
    // destroy the source.
    assigned = assigned;
    EXPECT_EQ(2.5, *static_cast<double*>(dup.data()));
    EXPECT_EQ(2.5, *static_cast<double*>(assigned.data()));
    EXPECT_NE(dup.data(), item.data());
}

TEST(MetaDataTest, NumbersToText)
{
    uint8_t bytes[2] = {0, 255};
    int16_t i16[2] = {-32768, 7};
    uint16_t u16[1] = {65535};
    int32_t i32[2] = {-1, 2147483647};
    uint32_t u32[3] = {1, 2, 3};
    int64_t i64[2] = {-9000000000LL, 5};
    uint64_t u64[1] = {18446744073709551615ULL};
    // The float nearest to 123456.7 is 123456.703125, which the fixed form shows in full. The
    // short form keeps five significant digits, 1.2346e+05.
    float f[2] = {1.5f, 123456.7f};
    double d[3] = {0.5, 0.0, 1234567.0};
    // Any nonzero value counts as true, so 7 is printed as TRUE.
    int32_t b[2] = {0, 7};
    EXPECT_EQ("0 255 ", toText(DT_BYTE, bytes, 2));
    EXPECT_EQ("-32768 7 ", toText(DT_I16, i16, 2));
    EXPECT_EQ("65535 ", toText(DT_U16, u16, 1));
    EXPECT_EQ("-1 2147483647 ", toText(DT_I32, i32, 2));
    EXPECT_EQ("1 2 3 ", toText(DT_U32, u32, 3));
    EXPECT_EQ("-9000000000 5 ", toText(DT_I64, i64, 2));
    EXPECT_EQ("18446744073709551615 ", toText(DT_U64, u64, 1));
    EXPECT_EQ("1.5 1.2346e+05 ", toText(DT_FLOAT, f, 2));
    EXPECT_EQ("1.500000 123456.703125 ", toText(DT_FLOAT, f, 2, 256, true));
    EXPECT_EQ("0.5 0 1.2346e+06 ", toText(DT_DOUBLE, d, 3));
    // The 0.0 in the middle falls below the 1e-5 limit too, so it appears as "0" even in the fixed
    // form.
    EXPECT_EQ("0.500000 0 1234567.000000 ", toText(DT_DOUBLE, d, 3, 256, true));
    double negative = -2.5;
    EXPECT_EQ("-2.5 ", toText(DT_DOUBLE, &negative, 1, 256, true)); // below 1e-5: short form
    EXPECT_EQ("FALSE TRUE ", toText(DT_BOOL, b, 2));
    // An unknown type code is no error here: toText expects the return value 0, and the text is
    // empty.
    EXPECT_EQ("", toText(static_cast<_DataType>(12), u32, 3));
}

TEST(MetaDataTest, TextIsCutAtTheBufferEnd)
{
    uint32_t v[2] = {12345, 6};
    char text[8];
    memset(text, 'X', sizeof text);
    // A buffer of 4 leaves only two digits of a cut number, while the DT_CHAR case at the end of
    // this test fits three characters and the terminator into the same size.
    EXPECT_EQ(0, getStringFromData(DT_U32, v, 2, text, 4, false));
    EXPECT_STREQ("12", text);
    EXPECT_EQ('X', text[4]); // nothing written past the buffer
    // With size 0 there is no room even for the terminator, so the call reports -1.
    EXPECT_EQ(-1, getStringFromData(DT_U32, v, 2, text, 0, false));
    EXPECT_EQ('X', text[4]);
    EXPECT_EQ("123", toText(DT_CHAR, "12345", 5, 4));
}

TEST(MetaDataTest, CharValuesReadOnlyTheirOwnBytes)
{
    // Exactly three characters, not terminated: nothing beyond them is read
    // (the address sanitizer checks the heap block).
    char* value = static_cast<char*>(malloc(3));
    memcpy(value, "abc", 3);
    EXPECT_EQ("abc", toText(DT_CHAR, value, 3, 16));
    MetaData item("id", "", DT_CHAR, value, 3);
    EXPECT_EQ("abc", item.toString());
    free(value);
    EXPECT_EQ("", toText(DT_CHAR, "", 0, 16));
    // DT_STRING ignores the count of 0 and reads up to the terminator, so its source must be
    // terminated. Only the buffer size limits it, as the next line shows.
    EXPECT_EQ("longer", toText(DT_STRING, "longer", 0, 16));
    EXPECT_EQ("lon", toText(DT_STRING, "longer", 0, 4));
}

TEST(MetaDataTest, TextToNumbers)
{
    uint16_t u16[2] = {9, 9};
    // Conversion stops at the first word that is no number: the 5 before it is stored, the failing
    // element becomes 0 and the result is -1.
    EXPECT_EQ(-1, getDataFromString(DT_U16, u16, 2, "5 x"));
    EXPECT_EQ(5, u16[0]);
    EXPECT_EQ(0, u16[1]);

    int32_t b[3] = {9, 9, 9};
    EXPECT_EQ(0, getDataFromString(DT_BOOL, b, 3, "TRUE FALSE true"));
    EXPECT_EQ((std::vector<int32_t>{1, 0, 1}), std::vector<int32_t>(b, b + 3));
    // Numbers are accepted for bools and stored as they are, so 2 stays 2 and is not reduced to 1.
    EXPECT_EQ(0, getDataFromString(DT_BOOL, b, 3, "1 0 2"));
    EXPECT_EQ((std::vector<int32_t>{1, 0, 2}), std::vector<int32_t>(b, b + 3));
    EXPECT_EQ(-1, getDataFromString(DT_BOOL, b, 1, "yes"));
    b[2] = 42;
    // Text with fewer words than elements is not an error, unlike the unreadable word above.
    EXPECT_EQ(0, getDataFromString(DT_BOOL, b, 3, "false true"));
    EXPECT_EQ(42, b[2]); // the end of the text leaves the rest untouched

    uint8_t bytes[2];
    // Values too large for the type wrap without an error: 256 becomes 0 in a byte, and 70000
    // below becomes 70000 - 65536 = 4464.
    EXPECT_EQ(0, getDataFromString(DT_BYTE, bytes, 2, "255 256"));
    EXPECT_EQ(255, bytes[0]);
    EXPECT_EQ(0, bytes[1]);
    int16_t i16[2];
    // Leading blanks and newlines separate numbers. The word after the second number is never
    // reached, as only two elements are asked for.
    EXPECT_EQ(0, getDataFromString(DT_I16, i16, 2, "  -3\n70000 trailing"));
    EXPECT_EQ(-3, i16[0]);
    EXPECT_EQ(4464, i16[1]);
    float f[1];
    // 1e300 is beyond the range of a float and becomes infinity, again with the result 0.
    EXPECT_EQ(0, getDataFromString(DT_FLOAT, f, 1, "1e300"));
    EXPECT_TRUE(std::isinf(f[0]));
    EXPECT_EQ(-1, getDataFromString(static_cast<_DataType>(12), bytes, 1, "1"));

    char name[4];
    memset(name, 'X', sizeof name);
    // Shorter text is padded with zero bytes up to the count. Longer text is cut without a
    // terminator, so the result is compared with memcmp and not as a C string.
    EXPECT_EQ(0, getDataFromString(DT_CHAR, name, 4, "ab"));
    EXPECT_EQ(0, memcmp(name, "ab\0\0", 4));
    EXPECT_EQ(0, getDataFromString(DT_STRING, name, 4, "abcdef"));
    EXPECT_EQ(0, memcmp(name, "abcd", 4));
}

TEST(MetaDataTest, EveryTypeRoundTripsThroughText)
{
    uint8_t bytes[3] = {0, 1, 255};
    int16_t i16[3] = {-32768, 0, 32767};
    uint16_t u16[3] = {0, 1, 65535};
    int32_t i32[3] = {-2147483647 - 1, 0, 2147483647};
    uint32_t u32[3] = {0, 1, 4294967295u};
    // The minimum is written as a subtraction because the minus sign is not part of a literal, and
    // 9223372036854775808 alone does not fit a signed 64-bit type.
    int64_t i64[3] = {-9223372036854775807LL - 1, 0, 9223372036854775807LL};
    uint64_t u64[3] = {0, 1, 18446744073709551615ULL};
    float f[3] = {-1.5f, 0.0f, 0.25f};
    // The fractions are exact in binary and have at most five significant digits, such as 1024.5,
    // so even the short text form loses nothing.
    double d[3] = {-2.5, 0.0, 1024.5};
    int32_t b[3] = {1, 0, 1};
    struct Case {
        _DataType type;
        void* data;
        size_t bytes;
    } cases[] = {
        {DT_BYTE, bytes, sizeof bytes}, {DT_I16, i16, sizeof i16}, {DT_U16, u16, sizeof u16},
        {DT_I32, i32, sizeof i32},      {DT_U32, u32, sizeof u32}, {DT_I64, i64, sizeof i64},
        {DT_U64, u64, sizeof u64},      {DT_FLOAT, f, sizeof f},   {DT_DOUBLE, d, sizeof d},
        {DT_BOOL, b, sizeof b},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rv::dataTypeName(c.type));
        for (bool fixed : {false, true}) {
            std::string text = toText(c.type, c.data, 3, 256, fixed);
            // The fill of 0xAA makes an element that was never written differ from the expected
            // bytes, also where the expected value is 0.
            std::vector<unsigned char> back(c.bytes, 0xAA);
            EXPECT_EQ(0, getDataFromString(c.type, back.data(), 3, text.c_str())) << text;
            EXPECT_EQ(0, memcmp(c.data, back.data(), c.bytes)) << text;
        }
    }
    char chars[6] = {'h', 'e', 'l', 'l', 'o', 0};
    char back[6] = {};
    std::string text = toText(DT_CHAR, chars, 5);
    // Five characters are turned into text but six are read back, so the zero padding supplies the
    // terminator that EXPECT_STREQ needs.
    EXPECT_EQ(0, getDataFromString(DT_CHAR, back, 6, text.c_str()));
    EXPECT_STREQ("hello", back);
}

} // namespace
