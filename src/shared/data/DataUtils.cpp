/*
 * Converts arrays of typed values to text and back, with the element type chosen at run time.
 * Numbers are written in decimal, each followed by a space, and parsed one after another by the C
 * library's conversion functions, which skip that space. Character data is copied without
 * formatting. The caller's storage must match the type; DT_BOOL elements take an int32_t each in
 * both directions.
 */
#include "data/DataUtils.h"

#include <cctype>
#include <cfloat>
#include <cmath>
#include <type_traits>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// Appends one formatted element at *pos within *room bytes (terminator
// included). False when it did not fit (the text is cut there) or failed.
template <typename... Args>
bool append(char** pos, size_t* room, const char* format, Args... args)
{
    // snprintf returns the length the whole text would have had, so a result equal to the room
    // already means a cut, as the terminator needs a byte too. Position and room move only after a
    // complete element.
    int n = snprintf(*pos, *room, format, args...);
    if (n < 0 || static_cast<size_t>(n) >= *room)
        return false;
    *pos += n;
    *room -= static_cast<size_t>(n);
    return true;
}

const char* doubleFormat(double v, bool fixedFormat)
{
    if (!fixedFormat)
        return "%.5g ";
    // Six decimals would lose most digits of a small value: 0.000001234 would print as 0.000001,
    // while %.8g gives 1.234e-06. Zero and negative values also take this branch.
    return v < 1e-5 ? "%.8g " : "%f ";
}

} // namespace

int getStringFromData(_DataType type, const void* data, size_t count, char* text, size_t textSize,
                      bool fixedFormat)
{
    if (textSize == 0 || !text)
        return -1;
    // The last byte is set aside for a terminator, and the text is emptied before data is checked,
    // so a null data pointer leaves an empty string along with the -1.
    size_t room = textSize - 1;
    text[room] = 0;
    text[0] = 0;
    if (!data)
        return -1;
    switch (type) {
    case DT_CHAR: {
        // Exactly the count characters are read: the value need not be
        // terminated within them.
        size_t n = count < room ? count : room;
        memcpy(text, data, n);
        text[n] = 0;
        return 0;
    }
    case DT_STRING: {
        const char* value = static_cast<const char*>(data);
        // count plays no part here: the copy ends at the value's terminator or when the room is
        // used up.
        size_t n = strnlen(value, room);
        memcpy(text, value, n);
        text[n] = 0;
        return 0;
    }
    default:
        break;
    }

    char* pos = text;
    // snprintf gets at most `room` bytes, terminator included.
    size_t left = room;
    // Running out of room ends the loop but still returns 0. With textSize 8, left starts at 7;
    // the DT_U16 values 100 and 200 give "100 ", which leaves 3 bytes, and then the cut "20", so
    // the text is "100 20".
    for (size_t i = 0; i < count; ++i) {
        bool ok = true;
        switch (type) {
        case DT_BYTE:
            ok = append(&pos, &left, "%hhu ", static_cast<const unsigned char*>(data)[i]);
            break;
        case DT_I16:
            ok = append(&pos, &left, "%hd ", static_cast<const int16_t*>(data)[i]);
            break;
        case DT_U16:
            ok = append(&pos, &left, "%hu ", static_cast<const uint16_t*>(data)[i]);
            break;
        case DT_I32:
            ok = append(&pos, &left, "%d ", static_cast<const int32_t*>(data)[i]);
            break;
        case DT_U32:
            ok = append(&pos, &left, "%u ", static_cast<const uint32_t*>(data)[i]);
            break;
        case DT_I64:
            // The cast makes the argument match %lld on platforms where int64_t is long.
            ok = append(&pos, &left, "%lld ", static_cast<long long>(static_cast<const int64_t*>(data)[i]));
            break;
        case DT_U64:
            ok = append(&pos, &left, "%llu ",
                        static_cast<unsigned long long>(static_cast<const uint64_t*>(data)[i]));
            break;
        case DT_FLOAT: {
            double v = static_cast<const float*>(data)[i];
            ok = append(&pos, &left, fixedFormat ? "%f " : "%.5g ", v);
            break;
        }
        case DT_DOUBLE: {
            double v = static_cast<const double*>(data)[i];
            ok = append(&pos, &left, doubleFormat(v, fixedFormat), v);
            break;
        }
        case DT_BOOL:
            ok = append(&pos, &left, "%s ", static_cast<const int32_t*>(data)[i] ? "TRUE" : "FALSE");
            break;
        default: // no text form
            return 0;
        }
        if (!ok)
            break;
    }
    return 0;
}

namespace {

// Reads count integers separated by white space. At the first one missing it stores 0 and returns
// -1; earlier elements keep their new values and later ones are not touched. "1 2" with count 3
// stores 1, 2, 0 and returns -1.
template <typename T>
int parseSigned(void* data, size_t count, const char* text)
{
    const char* cursor = text;
    for (size_t i = 0; i < count; ++i) {
        char* end = nullptr;
        errno = 0;
        long long v = strtoll(cursor, &end, 10);
        if (end == cursor) {
            static_cast<T*>(data)[i] = 0;
            return -1;
        }
        // The value is narrowed without a range check: "300" read as uint8_t is stored as 44.
        static_cast<T*>(data)[i] = static_cast<T>(v);
        cursor = end;
    }
    return 0;
}

template <typename T>
int parseUnsigned(void* data, size_t count, const char* text)
{
    const char* cursor = text;
    for (size_t i = 0; i < count; ++i) {
        char* end = nullptr;
        // strtoull accepts a minus sign and negates in unsigned arithmetic, so "-1" read as
        // uint16_t is stored as 65535.
        unsigned long long v = strtoull(cursor, &end, 10);
        if (end == cursor) {
            static_cast<T*>(data)[i] = 0;
            return -1;
        }
        static_cast<T*>(data)[i] = static_cast<T>(v);
        cursor = end;
    }
    return 0;
}

template <typename T>
int parseFloating(void* data, size_t count, const char* text)
{
    const char* cursor = text;
    for (size_t i = 0; i < count; ++i) {
        char* end = nullptr;
        double v = strtod(cursor, &end);
        if (end == cursor) {
            static_cast<T*>(data)[i] = 0;
            return -1;
        }
        // For example, "1e39" fits a double but not a float and becomes infinity. A NaN fails the
        // comparison and passes through unchanged.
        if (std::is_same<T, float>::value && std::fabs(v) > FLT_MAX && !std::isinf(v))
            v = v > 0 ? HUGE_VAL : -HUGE_VAL; // out of float range: infinity, not undefined
        static_cast<T*>(data)[i] = static_cast<T>(v);
        cursor = end;
    }
    return 0;
}

int parseBool(void* data, size_t count, const char* text)
{
    int32_t* out = static_cast<int32_t*>(data);
    char* end = nullptr;
    // This trial read settles the form of the whole list: a leading number selects integers,
    // anything else the words.
    strtol(text, &end, 10);
    if (end != text) {
        // Integers: each stored as read, missing ones as 0.
        const char* cursor = text;
        for (size_t i = 0; i < count; ++i) {
            // Once no number is left, strtol returns 0 and sets end to cursor, so the cursor stays
            // put and the remaining elements become 0: "1 true" with count 2 gives 1, 0.
            out[i] = static_cast<int32_t>(strtol(cursor, &end, 10));
            cursor = end;
        }
        return 0;
    }
    const char* cursor = text;
    while (isspace(static_cast<unsigned char>(*cursor)))
        ++cursor;
    size_t stored = 0;
    // Words match by prefix in either case and need no space between them: "TRUEfalse" gives 1, 0.
    // Running out of words is no error; the elements left over keep their old values.
    while (stored < count && *cursor) {
        if (strncasecmp(cursor, "false", 5) == 0) {
            out[stored++] = 0;
            cursor += 5;
        } else if (strncasecmp(cursor, "true", 4) == 0) {
            out[stored++] = 1;
            cursor += 4;
        } else {
            return -1;
        }
        while (isspace(static_cast<unsigned char>(*cursor)))
            ++cursor;
    }
    return 0;
}

} // namespace

int getDataFromString(_DataType type, void* data, size_t count, const char* text)
{
    if (!data || !text)
        return -1;
    switch (type) {
    case DT_CHAR:
    case DT_STRING:
        // count is a number of bytes here; a shorter text is padded with zeros up to it.
        strncpy(static_cast<char*>(data), text, count);
        return 0;
    case DT_BYTE:
        // The signed parser also serves bytes, so "-1" is stored as 255.
        return parseSigned<uint8_t>(data, count, text);
    case DT_I16:
        return parseSigned<int16_t>(data, count, text);
    case DT_I32:
        return parseSigned<int32_t>(data, count, text);
    case DT_I64:
        return parseSigned<int64_t>(data, count, text);
    case DT_U16:
        return parseUnsigned<uint16_t>(data, count, text);
    case DT_U32:
        return parseUnsigned<uint32_t>(data, count, text);
    case DT_U64:
        return parseUnsigned<uint64_t>(data, count, text);
    case DT_FLOAT:
        return parseFloating<float>(data, count, text);
    case DT_DOUBLE:
        return parseFloating<double>(data, count, text);
    case DT_BOOL:
        return parseBool(data, count, text);
    default:
        return -1;
    }
}
