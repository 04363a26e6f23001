/*
 * Renders a metadata item as text according to its type code. metaDataText chooses the form:
 * character data becomes a string, integers wider than a byte, bool and float go through
 * valuesText, doubles through doublesText, and bytes are joined on the spot. A missing item, a
 * null value or an unlisted type gives an empty string.
 */
#include "data/MetaText.h"

#include "runtime/StrUtils.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Copies into a vector of T first, as the raw bytes need not be aligned for T. Bytes left over
// after the last whole element are ignored.
template <typename T>
std::string valuesText(const void* data, size_t bytes)
{
    std::vector<T> v(bytes / sizeof(T));
    if (!v.empty())
        std::memcpy(v.data(), data, v.size() * sizeof(T));
    return toString<T>(v.data(), v.size());
}

} // namespace

std::string doublesText(const double* values, size_t count)
{
    std::string s;
    char buf[64];
    for (size_t i = 0; i < count; ++i) {
        if (i)
            s += ' ';
        // 15 significant digits print 0.1 as "0.1", where 17 would give 0.10000000000000001;
        // doubles that differ only beyond that share one text.
        std::snprintf(buf, sizeof(buf), "%.15g", values[i]);
        s += buf;
    }
    return s;
}

std::string metaDataText(const rv::IMetaData* item)
{
    const size_t size = item ? static_cast<size_t>(item->size()) : 0;
    const char* bytes = item ? static_cast<const char*>(item->data()) : nullptr;
    if (!bytes)
        return std::string();
    switch (item->type()) {
    case DT_CHAR:
    // The search for the terminator is bounded by size, so a value without one is taken whole.
    case DT_STRING: return std::string(bytes, strnlen(bytes, size));
    case DT_BYTE: {
        std::string s;
        for (size_t i = 0; i < size; ++i) {
            if (i)
                s += ' ';
            // The cast to u8 comes first because char may be signed: byte 200 would otherwise
            // print as 4294967240.
            s += std::to_string(static_cast<unsigned>(static_cast<u8>(bytes[i])));
        }
        return s;
    }
    case DT_I16: return valuesText<short>(bytes, size);
    case DT_U16: return valuesText<unsigned short>(bytes, size);
    case DT_I32:
    case DT_BOOL: return valuesText<int>(bytes, size);
    case DT_U32: return valuesText<unsigned int>(bytes, size);
    case DT_I64: return valuesText<long long>(bytes, size);
    case DT_U64: return valuesText<unsigned long long>(bytes, size);
    case DT_FLOAT: return valuesText<float>(bytes, size);
    case DT_DOUBLE: {
        std::vector<double> v(size / sizeof(double));
        if (!v.empty())
            std::memcpy(v.data(), bytes, v.size() * sizeof(double));
        return doublesText(v.data(), v.size());
    }
    default: return std::string();
    }
}
