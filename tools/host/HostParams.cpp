/*
 * Converts between the raw bytes of a parameter and text or numbers, choosing the conversion by
 * the parameter's type. Reads refresh the parameter and then decode its bytes item by item, while
 * paramText decodes without a refresh. Writes parse and check the whole text before any setter is
 * called, so rejected text leaves the parameter untouched.
 */
#include "HostParams.h"

#include "runtime/Param.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Only rv::Param offers callChangeFunction; null or another implementation of the interface fails
// the cast and gives 0. The read functions here ignore the result, so after a failed refresh they
// still return the stored value.
int hostRefresh(rv::IParam* param)
{
    rv::Param* p = dynamic_cast<rv::Param*>(param);
    return p ? p->callChangeFunction(true) : 0;
}

namespace {
// Copies the bytes because raw need not be aligned for T, and reading it through a cast pointer
// would break the aliasing rules.
template <typename T>
T item(const u8* raw, size_t index)
{
    T v;
    std::memcpy(&v, raw + index * sizeof(T), sizeof(T));
    return v;
}

// 17 significant digits bring any double back exactly. A float is widened first, so 0.1f reads
// 0.10000000149011612.
std::string real(double v)
{
    char buf[64];
    std::snprintf(buf, sizeof(buf), "%.17g", v);
    return buf;
}

std::string itemText(_DataType type, const u8* raw, size_t i)
{
    switch (type) {
    case DT_CHAR: return std::string(1, item<char>(raw, i));
    case DT_BYTE: return std::to_string(item<u8>(raw, i));
    case DT_I16: return std::to_string(item<i16>(raw, i));
    case DT_U16: return std::to_string(item<u16>(raw, i));
    case DT_I32: return std::to_string(item<i32>(raw, i));
    case DT_U32: return std::to_string(item<u32>(raw, i));
    case DT_I64: return std::to_string(item<i64>(raw, i));
    case DT_U64: return std::to_string(item<u64>(raw, i));
    case DT_FLOAT: return real(item<float>(raw, i));
    case DT_DOUBLE: return real(item<double>(raw, i));
    // A bool item takes four bytes, and any nonzero value reads as 1.
    case DT_BOOL: return item<u32>(raw, i) ? "1" : "0";
    default: return std::string();
    }
}
} // namespace

std::string paramText(const rv::IParam* param)
{
    if (!param || !param->getRaw())
        return std::string();
    const u8* raw = param->getRaw();
    const size_t bytes = static_cast<size_t>(param->byteSize());
    if (param->type() == DT_STRING) {
        const char* text = reinterpret_cast<const char*>(raw);
        // Bounded by the byte size, so a string that fills its storage without a terminator is not
        // read past the end.
        return std::string(text, strnlen(text, bytes));
    }
    const size_t size = rv::dataTypeSize(param->type());
    if (!size)
        return std::string();
    std::string out;
    // Stops at the item count or at the last item that fits whole: with three 2-byte items claimed
    // in 5 bytes, only two are printed.
    for (size_t i = 0; i < param->itemCount() && (i + 1) * size <= bytes; i++) {
        if (i)
            out += ' ';
        out += itemText(param->type(), raw, i);
    }
    return out;
}

std::string hostRead(rv::IParam* param)
{
    if (!param)
        return std::string();
    hostRefresh(param);
    return paramText(param);
}

std::string hostRead(rv::IParamMgr* params, const char* name)
{
    return params ? hostRead(params->get(name)) : std::string();
}

double hostReadNumber(rv::IParam* param)
{
    if (!param)
        return 0.0;
    hostRefresh(param);
    // Fetched after the refresh, because the change function may have updated the value.
    const u8* raw = param->getRaw();
    if (!raw || param->itemCount() != 1 || param->byteSize() < rv::dataTypeSize(param->type()))
        return 0.0;
    switch (param->type()) {
    case DT_CHAR: return item<char>(raw, 0);
    case DT_BYTE: return item<u8>(raw, 0);
    case DT_I16: return item<i16>(raw, 0);
    case DT_U16: return item<u16>(raw, 0);
    case DT_I32: return item<i32>(raw, 0);
    case DT_U32: return item<u32>(raw, 0);
    // A double holds integers exactly only up to 2^53, so larger 64-bit values may be rounded.
    case DT_I64: return static_cast<double>(item<i64>(raw, 0));
    case DT_U64: return static_cast<double>(item<u64>(raw, 0));
    case DT_FLOAT: return item<float>(raw, 0);
    case DT_DOUBLE: return item<double>(raw, 0);
    case DT_BOOL: return item<u32>(raw, 0) ? 1.0 : 0.0;
    default: return 0.0;
    }
}

int hostWrite(rv::IParam* param, const std::string& text)
{
    if (!param)
        return -1;
    if (param->type() == DT_STRING)
        return param->setString(text.c_str());
    // The text is the character itself: "7" sets the character '7', not code 7. Empty or longer
    // text is refused.
    if (param->type() == DT_CHAR)
        return text.size() == 1 ? param->setChar(text[0]) : -1;
    const char* s = text.c_str();
    char* end = nullptr;
    // The strto functions set errno on a range error but never clear it, so an old error would
    // make good text fail.
    errno = 0;
    if (param->type() == DT_FLOAT || param->type() == DT_DOUBLE) {
        double d = std::strtod(s, &end);
        // Refuses text without a number, anything left after it as in "1.5x", and values out of
        // range.
        if (end == s || *end || errno)
            return -1;
        return param->type() == DT_FLOAT ? param->setFloat(static_cast<float>(d)) : param->setDouble(d);
    }
    // Other bool text goes on to the integer parser, so "2" sets true and "yes" is refused.
    if (param->type() == DT_BOOL && (text == "true" || text == "false"))
        return param->setBOOL(text == "true");
    // Split by sign because strtoull would accept "-1" and wrap it, while strtoll cannot hold the
    // upper half of the u64 range. Base 0 also takes "0x10" as 16 and "010" as 8.
    bool negative = !text.empty() && text[0] == '-';
    long long sv = 0;
    unsigned long long uv = 0;
    if (negative)
        sv = std::strtoll(s, &end, 0);
    else
        uv = std::strtoull(s, &end, 0);
    if (end == s || *end || errno)
        return -1;
    const long long v = negative ? sv : static_cast<long long>(uv);
    switch (param->type()) {
    case DT_BYTE: return param->setByte(static_cast<u8>(v));
    case DT_I16: return param->setI16(static_cast<i16>(v));
    case DT_U16: return param->setU16(static_cast<u16>(v));
    case DT_I32: return param->setI32(static_cast<i32>(v));
    case DT_U32: return param->setU32(static_cast<u32>(v));
    case DT_I64: return param->setI64(static_cast<i64>(v));
    // Takes uv directly, as a value above the signed maximum has turned negative in v.
    case DT_U64: return param->setU64(negative ? static_cast<u64>(sv) : uv);
    case DT_BOOL: return param->setBOOL(v != 0);
    default: return -1;
    }
}
