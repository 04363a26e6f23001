/*
 * Provides stateless text helpers for formatting, splitting, joining, trimming and searching, plus
 * a nibble reversal and a tolerant float comparison. Results are returned as new strings, so the
 * caller's text is not modified. The pointer overloads of the search functions treat null as an
 * empty text. formatv does the work for format, and trim chains rtrim and ltrim.
 */
#include "runtime/StrUtils.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace str {

namespace {
// Buffer size of the first formatting attempt.
constexpr size_t FORMAT_START_SIZE = 512;
// Attempts allowed to fail with an encoding error before giving up.
constexpr int FORMAT_MAX_ENCODING_ERRORS = 4;
}  // namespace

std::string formatv(std::string fmt, va_list args) {
    size_t size = FORMAT_START_SIZE;
    int encodingErrors = 0;
    std::string result;
    for (;;) {
        result.assign(size, '\0');
        va_list copy;
        // vsnprintf consumes its argument list, so each attempt needs a fresh copy.
        va_copy(copy, args);
        const int n = std::vsnprintf(&result[0], size, fmt.c_str(), copy);
        va_end(copy);
        if (n < 0) {
            // An encoding error does not go away with a larger buffer: give up
            // after a few attempts instead of growing without bound.
            if (++encodingErrors >= FORMAT_MAX_ENCODING_ERRORS)
                return std::string();
            size *= 2;
            continue;
        }
        // The returned length excludes the terminating zero, so a 512-character result does not
        // fit 512 bytes and is retried with 513.
        if (static_cast<size_t>(n) >= size) {
            size = static_cast<size_t>(n) + 1;
            continue;
        }
        // Drops the unused tail. The text ends at its first zero byte, even one produced by a %c
        // argument.
        result.resize(std::strlen(result.c_str()));
        return result;
    }
}

std::string format(std::string fmt, ...) {
    va_list args;
    va_start(args, fmt);
    std::string result = formatv(std::move(fmt), args);
    va_end(args);
    return result;
}

// A separator at the end yields a final empty token unless skipEmpty is set: "a," gives "a" and
// "".
std::vector<std::string> split(const std::string& text, std::string delims, bool skipEmpty, unsigned int maxParts) {
    std::vector<std::string> tokens;
    if (maxParts == 1) {  // one part: the whole text
        if (!(skipEmpty && text.empty()))
            tokens.push_back(text);
        return tokens;
    }
    size_t start = 0;
    for (;;) {
        const size_t sep = text.find_first_of(delims, start);
        std::string token = text.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
        if (!(skipEmpty && token.empty()))
            tokens.push_back(std::move(token));
        if (sep == std::string::npos)
            return tokens;
        start = sep + 1;
        // Only kept tokens count towards the limit: ",,a,b" with skipEmpty and maxParts 2 gives
        // "a" and "b". "a,b,c" with maxParts 2 gives "a" and "b,c".
        if (maxParts != 0 && tokens.size() + 1 >= maxParts) {
            tokens.push_back(text.substr(start));
            return tokens;
        }
    }
}

std::string join(std::vector<std::string> items, std::string sep) {
    std::string result;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            result += sep;
        result += items[i];
    }
    return result;
}

std::string ltrim(std::string s, const char* chars) {
    if (!chars)
        return s;
    // A text made up wholly of trimmed characters finds no position and becomes empty; a null set
    // trims nothing.
    const size_t first = s.find_first_not_of(chars);
    if (first == std::string::npos)
        return std::string();
    return s.substr(first);
}

std::string rtrim(std::string s, const char* chars) {
    if (!chars)
        return s;
    const size_t last = s.find_last_not_of(chars);
    if (last == std::string::npos)
        return std::string();
    s.resize(last + 1);
    return s;
}

std::string trim(std::string s, const char* chars) { return ltrim(rtrim(std::move(s), chars), chars); }

std::string range(std::string s, int start, int len) {
    // The wide signed type keeps from + count from overflowing and lets the count go negative.
    const long long size = static_cast<long long>(s.size());
    long long from = start < 0 ? 0 : start;
    if (from >= size)
        return std::string();
    // For "abcdef" with start 1 and len -2 the count is 6 - 1 - 2 = 3, giving "bcd". A negative
    // start was already raised to 0 without shortening len.
    long long count = len >= 0 ? len : size - from + len;
    if (count <= 0)
        return std::string();
    if (from + count > size)
        count = size - from;
    return s.substr(static_cast<size_t>(from), static_cast<size_t>(count));
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool contains(std::string s, std::string part) { return s.find(part) != std::string::npos; }

bool contains(const char* s, const char* part) {
    // Tested before s, so a null or empty part is found even in a null text.
    if (!part || !*part)
        return true;
    if (!s)
        return false;
    return std::strstr(s, part) != nullptr;
}

bool startsWith(const std::string& s, const std::string& prefix) {
    return prefix.size() <= s.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool startsWith(const char* s, const char* prefix) {
    if (!prefix)
        return true;
    if (!s)
        return !*prefix;
    const size_t n = std::strlen(prefix);
    return std::strncmp(s, prefix, n) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
    // The length test must come first, or the unsigned subtraction would wrap for a suffix longer
    // than the text.
    return suffix.size() <= s.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isNumber(const std::string& text) {
    // Checks characters, not form: "1-2.3" passes, so true does not promise that the text converts
    // as a whole.
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-' && c != '.')
            return false;
    return true;
}

}  // namespace str

unsigned char reverse(unsigned char v) {
    // Bits 0 and 3 trade places, as do 1 and 2: 0x0B (1011) becomes 0x0D (1101).
    return static_cast<unsigned char>(((v & 0x1) << 3) | ((v & 0x2) << 1) | ((v & 0x4) >> 1) | ((v & 0x8) >> 3));
}

bool cmpf(double a, double b, double eps) {
    const double hi = a > b ? a : b;
    const double lo = a > b ? b : a;
    // The comparison is strict, so eps 0 makes even equal values differ; a NaN operand also gives
    // false.
    return eps > hi - lo;
}
