/*
 * Reads and writes matrices as white-space separated text and measures the shape of such a file.
 * The two public writers differ only in a hex flag and share writeMatrix, which sends each element
 * through writeValue and adds the separator itself. The reader parses integers into a 64-bit type
 * and narrows them to the element type. Reader and writers report failures as negative codes,
 * whereas measuring gives 0 by 0 for a file it cannot open. A caller that does not know the size
 * can measure first and pass width times height as the count.
 */
#include "data/MatrixFile.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "runtime/FileUtils.h"

// DT_FLOAT can be written but not read, so a file of float values has to be read as DT_DOUBLE.
static bool readableType(unsigned type)
{
    switch (type) {
    case DT_BYTE:
    case DT_I16:
    case DT_U16:
    case DT_I32:
    case DT_U32:
    case DT_DOUBLE:
        return true;
    default:
        return false;
    }
}

int readAsciiMatrix(const char* path, _DataType type, size_t count, void* out)
{
    File f(path, "r");
    if (!f)
        return -1;
    if (!readableType(type))
        return -4;
    size_t read = 0;
    // Stops at the first text that is not a number as well as at the end of the file; both leave
    // read below count and give -2. `out` must have room for count elements.
    for (; read < count; ++read) {
        if (type == DT_DOUBLE) {
            double v;
            if (fscanf(f, "%lf", &v) != 1)
                break;
            static_cast<double*>(out)[read] = v;
        } else if (type == DT_I16 || type == DT_I32) {
            long long v;
            if (fscanf(f, "%lld", &v) != 1)
                break;
            if (type == DT_I16)
                static_cast<int16_t*>(out)[read] = static_cast<int16_t>(v);
            else
                static_cast<int32_t*>(out)[read] = static_cast<int32_t>(v);
        } else {
            unsigned long long v;
            if (fscanf(f, "%llu", &v) != 1)
                break;
            // Larger values keep only their low bits: 300 read as DT_BYTE is stored as 44. "%llu"
            // also accepts a minus sign, so -1 becomes 255.
            if (type == DT_BYTE)
                static_cast<uint8_t*>(out)[read] = static_cast<uint8_t>(v);
            else if (type == DT_U16)
                static_cast<uint16_t*>(out)[read] = static_cast<uint16_t>(v);
            else
                static_cast<uint32_t*>(out)[read] = static_cast<uint32_t>(v);
        }
    }
    return read == count ? 0 : -2;
}

// Writes one value of the type at index i; the result of fprintf.
static int writeValue(FILE* f, unsigned type, const void* data, size_t i, bool hex)
{
    switch (type) {
    case DT_BYTE: {
        unsigned v = static_cast<const uint8_t*>(data)[i];
        return fprintf(f, hex ? "%02X" : "%u", v);
    }
    case DT_I16: {
        int16_t v = static_cast<const int16_t*>(data)[i];
        // Goes through uint16_t so that a negative value is not sign-extended: -1 prints as FFFF,
        // not FFFFFFFF.
        if (hex)
            return fprintf(f, "%04X", static_cast<unsigned>(static_cast<uint16_t>(v)));
        return fprintf(f, "%hd", v);
    }
    case DT_U16: {
        unsigned v = static_cast<const uint16_t*>(data)[i];
        return fprintf(f, hex ? "%04X" : "%u", v);
    }
    case DT_I32: {
        int32_t v = static_cast<const int32_t*>(data)[i];
        if (hex)
            return fprintf(f, "%08X", static_cast<uint32_t>(v));
        return fprintf(f, "%d", v);
    }
    case DT_U32: {
        uint32_t v = static_cast<const uint32_t*>(data)[i];
        return fprintf(f, hex ? "%08X" : "%u", v);
    }
    case DT_FLOAT:
        return fprintf(f, "%lf", static_cast<double>(static_cast<const float*>(data)[i]));
    case DT_DOUBLE:
        return fprintf(f, "%lf", static_cast<const double*>(data)[i]);
    default:
        return -1;
    }
}

static int writeMatrix(const char* path, unsigned type, const void* data, size_t count, size_t rowLength,
                       bool append, bool hex)
{
    bool supported = type == DT_BYTE || type == DT_I16 || type == DT_U16 || type == DT_I32 || type == DT_U32 ||
                     (!hex && (type == DT_FLOAT || type == DT_DOUBLE));
    // The type is checked before the file is opened: a refused call must not
    // empty an existing file.
    if (!supported)
        return -4;
    File f(path, append ? "a+" : "w");
    if (!f)
        return -1;
    for (size_t i = 0; i < count; ++i) {
        if (writeValue(f, type, data, i, hex) < 0)
            return -3;
        // The separator follows every value, the last one included. With rowLength 3, six values
        // end in a line feed, but four end in a blank, so a later append continues that row.
        char sep = rowLength > 0 && (i + 1) % rowLength == 0 ? '\n' : ' ';
        if (fputc(sep, f) == EOF)
            return -3;
    }
    // Output is buffered, so a full disk may show up only when the file is closed.
    if (f.close() != 0)
        return -3;
    return 0;
}

int writeAsciiMatrix(const char* path, _DataType type, void* data, size_t count, size_t rowLength, bool append)
{
    return writeMatrix(path, type, data, count, rowLength, append, false);
}

int writeAsciiMatrixHex(const char* path, _DataType type, void* data, size_t count, size_t rowLength,
                        bool append)
{
    return writeMatrix(path, type, data, count, rowLength, append, true);
}

int getAsciiMatrixDimensions(const char* path, size_t* width, size_t* height)
{
    size_t w = 0;
    size_t h = 0;
    File f(path, "r");
    if (f) {
        char* line = nullptr;
        size_t size = 0;
        std::string first;
        bool haveFirst = false;
        int n;
        // getline reuses and grows one buffer over all lines and leaves it allocated at the end of
        // the file, hence the single free after the loop.
        while ((n = getline(f, &line, &size)) >= 0) {
            // Only a bare line feed counts as empty. A line of blanks, or one ending in "\r\n",
            // adds to the height.
            bool empty = n == 0 || (n == 1 && line[0] == '\n');
            if (!empty) {
                ++h;
                if (!haveFirst) {
                    first.assign(line, static_cast<size_t>(n));
                    haveFirst = true;
                }
            } else if (!haveFirst) {
                first.assign(line, static_cast<size_t>(n));
            }
        }
        free(line);
        // strtod reads what "%lf" reads, but without measuring the rest of
        // the line at every number: a matrix written as one line of a
        // million values is counted in linear time.
        const char* p = first.c_str();
        // strtod leaves end at p when it finds no number, so "1 2 x 3" gives a width of 2.
        // Hexadecimal files are not measured this way: "00FF 0001" gives 1, since reading stops at
        // the F.
        for (;;) {
            char* end = nullptr;
            strtod(p, &end);
            if (end == p)
                break;
            ++w;
            p = end;
        }
    }
    if (width)
        *width = w;
    if (height)
        *height = h;
    return 0;
}
