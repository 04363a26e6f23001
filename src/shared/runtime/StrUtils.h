// Small text toolkit (namespace str), number/text conversion and a few bit
// and float helpers.
#ifndef RV_STRUTILS_H
#define RV_STRUTILS_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace str {

// printf-style formatting into a new string of any length. Gives "" when the
// arguments cannot be formatted at all (an encoding error that persists).
std::string format(std::string fmt, ...);
// The same with an argument list (copied for every formatting attempt).
std::string formatv(std::string fmt, va_list args);

// Tokens of `text` separated by any one character of `delims`. skipEmpty drops
// empty tokens; maxParts > 0 makes the last token hold the rest of the text.
std::vector<std::string> split(const std::string& text, std::string delims, bool skipEmpty = false,
                               unsigned int maxParts = 0);
// The items with `sep` between neighbours.
std::string join(std::vector<std::string> items, std::string sep);

std::string ltrim(std::string s, const char* chars = " \t\r\n");
std::string rtrim(std::string s, const char* chars = " \t\r\n");
std::string trim(std::string s, const char* chars = " \t\r\n");

// Substring from `start`: len characters when len >= 0, else up to len
// characters before the end. Out-of-range values are cut to the text.
std::string range(std::string s, int start, int len);
// Copy with each byte lower-cased by the C library.
std::string lower(std::string s);

bool contains(std::string s, std::string part);
bool contains(const char* s, const char* part);
bool startsWith(const std::string& s, const std::string& prefix);
bool startsWith(const char* s, const char* prefix);
bool endsWith(const std::string& s, const std::string& suffix);

// True when every character is a digit, '-' or '.' (also for "").
bool isNumber(const std::string& text);

// One T read from the start of the text by stream extraction (leading blanks
// skipped, trailing text ignored); `def` when nothing can be read or the value
// does not fit T.
template <typename T>
T toNumDef(const std::string& text, T def) {
    std::istringstream in(text);
    T value{};
    if (!(in >> value))
        return def;
    return value;
}
inline double toDoubleDef(const std::string& text, double def) { return toNumDef<double>(text, def); }
inline int toIntDef(const std::string& text, int def) { return toNumDef<int>(text, def); }

// An unsigned 64-bit hexadecimal number ("0x"/"0X" prefix optional) read
// from the start of the text, converted to T (int keeps the low 32 bits);
// `def` when nothing can be read.
template <typename T>
T fromHexDef(const std::string& text, T def) {
    std::istringstream in(text);
    unsigned long long value = 0;
    if (!(in >> std::hex >> value))
        return def;
    if constexpr (std::is_integral<T>::value)
        return static_cast<T>(static_cast<typename std::make_unsigned<T>::type>(value));
    else
        return static_cast<T>(value);
}

// The value as written by a default-formatted output string stream
// (integers in decimal; floating values as printf %g: 1.5, 1e+06).
template <typename T>
std::string fromNum(const T& value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

}  // namespace str

// The values written by str::fromNum, separated by single blanks.
template <typename T>
std::string toString(const T* values, size_t count) {
    std::string result;
    for (size_t i = 0; i < count; ++i) {
        if (i)
            result += ' ';
        result += str::fromNum<T>(values[i]);
    }
    return result;
}

// Reverses the order of the low four bits; the high four bits become 0.
unsigned char reverse(unsigned char v);
// True when a and b differ by less than eps.
bool cmpf(double a, double b, double eps = 1e-6);

template <typename T, size_t N>
constexpr size_t sizeOfArray(T (&)[N]) {
    return N;
}

#endif
