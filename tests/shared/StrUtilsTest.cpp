/*
 * Checks the text helpers against fixed results: formatting, splitting, trimming, ranges, reading
 * and writing numbers, and a few small helpers for bits, floats and arrays. Many cases sit on an
 * edge, such as empty text, a range past the end or a number too large for its type. The readers
 * take a leading number, ignore what follows it and otherwise return the caller's default.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cwchar>

#include "runtime/StrUtils.h"

TEST(StrFormat, FormatsAnyLength) {
    EXPECT_EQ(str::format("%d", 5), "5");
    EXPECT_EQ(str::format("%s-%02X", "ab", 0x3c), "ab-3C");
    const std::string longText(600, 'x');
    EXPECT_EQ(str::format("%s", longText.c_str()), longText);
    const std::string huge(100000, 'y');
    // 100000 characters and the two angle brackets: nothing may be cut from a long result.
    EXPECT_EQ(str::format("<%s>", huge.c_str()).size(), huge.size() + 2);
    EXPECT_EQ(str::format("a%cb", '\0'), "a");  // cut at the first zero byte
}

TEST(StrFormat, PersistentEncodingErrorGivesUp) {
    // A wide character that cannot be converted fails whatever the buffer size.
    const wchar_t bad[] = {static_cast<wchar_t>(0xD800), 0};
    // 0xD800 is half of a surrogate pair and no character by itself. A formatter that met each
    // failure with a larger buffer would never finish here.
    EXPECT_EQ(str::format("%ls", bad), "");
}

TEST(StrSplit, Cases) {
    using V = std::vector<std::string>;
    struct Case {
        const char* text;
        const char* delims;
        // Drops empty parts, so an empty text gives no part at all instead of one empty part.
        bool skipEmpty;
        // 0 sets no limit. Otherwise the last part keeps the rest, delimiters included: a limit of
        // 3 leaves "3;4" whole.
        unsigned maxParts;
        V expected;
    } cases[] = {
        {"", " ", false, 0, {""}},
        {"", " ", true, 0, {}},
        {"a b  c", " ", false, 0, {"a", "b", "", "c"}},
        {"a b  c", " ", true, 0, {"a", "b", "c"}},
        {"key=", "=", false, 2, {"key", ""}},
        {"key=a=b", "=", false, 2, {"key", "a=b"}},
        {"key=a=b", "=", true, 1, {"key=a=b"}},
        {"1;2;3;4", ";", false, 3, {"1", "2", "3;4"}},
        {"x\ny\n", "\n", false, 0, {"x", "y", ""}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(str::split(c.text, c.delims, c.skipEmpty, c.maxParts), c.expected) << c.text;
}

TEST(StrText, TrimRangeCaseAndTests) {
    EXPECT_EQ(str::trim("   \r\n ", "\r \n"), "");
    EXPECT_EQ(str::trim("  [Settings] \r\n", "\r \n"), "[Settings]");
    EXPECT_EQ(str::ltrim("xxaxx", "x"), "axx");
    EXPECT_EQ(str::rtrim("xxaxx", "x"), "xxa");
    // First and last index, both included. Negative ones count from the end, so 1 to -1 drops the
    // brackets.
    EXPECT_EQ(str::range("[Settings]", 1, -1), "Settings");
    EXPECT_EQ(str::range("abc", 1, 1), "b");
    EXPECT_EQ(str::range("abc", 5, 2), "");
    EXPECT_EQ(str::range("abc", 1, 10), "bc");
    // Five back from the end of three characters lies before the start, so nothing is left.
    EXPECT_EQ(str::range("abc", 0, -5), "");
    EXPECT_EQ(str::lower("QuorDAQ KQ2"), "quordaq kq2");
    EXPECT_EQ(str::join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(str::join({}, ","), "");

    EXPECT_TRUE(str::contains(std::string("Quorlen KV5"), std::string("KV5")));
    EXPECT_TRUE(str::contains(std::string("abc"), std::string()));
    EXPECT_FALSE(str::contains("abc", "abd"));
    EXPECT_TRUE(str::contains("abc", ""));
    EXPECT_TRUE(str::startsWith(std::string("0x1F"), std::string("0x")));
    EXPECT_FALSE(str::startsWith(std::string("0"), std::string("0x")));
    EXPECT_TRUE(str::startsWith("WA sn:12", "WA"));
    EXPECT_FALSE(str::startsWith("W", "WA"));
    EXPECT_TRUE(str::endsWith("file.t3pa", ""));
    EXPECT_TRUE(str::endsWith("file.t3pa", ".t3pa"));
    // A suffix longer than the text must be refused before any characters are compared.
    EXPECT_FALSE(str::endsWith("a", "ba"));
}

TEST(StrNumbers, ReadersFallBackToTheDefault) {
    EXPECT_EQ(str::toNumDef<int>(" 42abc", -1), 42);
    EXPECT_EQ(str::toNumDef<int>("", -1), -1);
    EXPECT_EQ(str::toNumDef<int>("abc", -1), -1);
    EXPECT_EQ(str::toNumDef<int>("12345678901", -1), -1);  // out of range
    EXPECT_EQ(str::toNumDef<int>("-17", 0), -17);
    EXPECT_DOUBLE_EQ(str::toNumDef<double>("2.5 V", 0.0), 2.5);
    EXPECT_DOUBLE_EQ(str::toDoubleDef("x", 1.25), 1.25);
    EXPECT_EQ(str::toIntDef(" 7", 0), 7);

    // Hex digits are taken as a bit pattern: 32 set bits become -1 in an int, where the decimal
    // reader treats too large a number as unreadable.
    EXPECT_EQ(str::fromHexDef<int>("0xFFFFFFFF", 0), -1);
    EXPECT_EQ(str::fromHexDef<int>("1f", 0), 31);
    EXPECT_EQ(str::fromHexDef<int>("0X10 rest", 0), 16);
    EXPECT_EQ(str::fromHexDef<int>("zz", 9), 9);
    EXPECT_DOUBLE_EQ(str::fromHexDef<double>("0x100", 0.0), 256.0);

    EXPECT_TRUE(str::isNumber("1.25"));
    EXPECT_TRUE(str::isNumber(""));
    // Passing does not mean that the text can be converted; an empty text and this one hold no
    // character that is foreign to a number.
    EXPECT_TRUE(str::isNumber("--."));
    EXPECT_FALSE(str::isNumber("v1.2"));
}

TEST(StrNumbers, WritersUseStreamFormatting) {
    EXPECT_EQ(str::fromNum<int>(-5), "-5");
    EXPECT_EQ(str::fromNum<unsigned int>(4000000000u), "4000000000");
    EXPECT_EQ(str::fromNum<unsigned long long>(18446744073709551615ull), "18446744073709551615");
    EXPECT_EQ(str::fromNum<double>(1.5), "1.5");
    EXPECT_EQ(str::fromNum<double>(0.1), "0.1");
    EXPECT_EQ(str::fromNum<double>(1e6), "1e+06");
    // A stream's default of six significant digits applies, so a written value may not read back
    // exactly.
    EXPECT_EQ(str::fromNum<double>(1.23456789e-5), "1.23457e-05");
    EXPECT_EQ(str::fromNum<float>(2.0f), "2");

    const float f[] = {1.5f, 2.0f};
    EXPECT_EQ(toString(f, 2), "1.5 2");
    const int one[] = {42};
    EXPECT_EQ(toString(one, 1), "42");
    EXPECT_EQ(toString(one, 0), "");
    const unsigned short us[] = {1, 65535};
    EXPECT_EQ(toString(us, 2), "1 65535");
}

TEST(StrHelpers, BitsAndFloats) {
    EXPECT_EQ(reverse(1), 8);
    // The lowest four bits are mirrored and the upper ones dropped: 0xF3 keeps 0011, which becomes
    // 1100.
    EXPECT_EQ(reverse(0xF3), 0xC);
    EXPECT_EQ(reverse(0x6), 0x6);
    EXPECT_TRUE(cmpf(1.0, 1.00001, 1e-4));
    EXPECT_FALSE(cmpf(1.0, 1.1, 1e-4));
    EXPECT_FALSE(cmpf(0.0, 0.0, 0.0));  // differ by less than 0: never
    const char* names[8] = {};
    EXPECT_EQ(sizeOfArray(names), 8u);
}
