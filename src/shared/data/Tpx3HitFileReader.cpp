/*
 * Loads Timepix3 hit files and their info files into vectors, checking the input as it goes. The
 * text formats are read line by line through readLine, and numbers pass through parseField; the
 * binary formats are read in blocks, and the raw stream is decoded by a Tpx3RawDecoder that hands
 * its pixels to RawSink. Each loader empties its output first, and on an error returns through
 * fail, which keeps the message for lastError. Entries read before the error can remain in the
 * output, so callers must go by the return code.
 */
#include "data/Tpx3HitFileReader.h"

#include "runtime/StrUtils.h"
#include "data/Tpx3HitWriter.h"
#include "data/Tpx3PixelsRing.h"
#include "data/Tpx3RawDecoder.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

struct ReaderFileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, ReaderFileCloser>;

// Reads one line (without its line feed) of at most maxLen characters;
// false at the end of the file. *tooLong is set for a longer line.
bool readLine(FILE* f, std::string& line, size_t maxLen, bool* tooLong)
{
    // A line of exactly maxLen characters is accepted. The rest of a longer one is read and
    // dropped up to its line feed, so the next call starts on a fresh line and memory use stays
    // bounded.
    line.clear();
    *tooLong = false;
    int c;
    bool any = false;
    while ((c = std::fgetc(f)) != EOF) {
        any = true;
        if (c == '\n')
            return true;
        if (line.size() >= maxLen) {
            *tooLong = true;
            continue;
        }
        line.push_back(static_cast<char>(c));
    }
    // A last line without a line feed still counts as a line; false comes only when not one
    // character was left.
    return any;
}

// Parses an unsigned decimal field ending at `end` (a tab, or the line end).
bool parseField(const char*& p, char end, u64 max, u64& value)
{
    // At least one digit is required, so an empty field, a sign or a leading blank is refused.
    if (*p < '0' || *p > '9')
        return false;
    u64 v = 0;
    while (*p >= '0' && *p <= '9') {
        const unsigned d = static_cast<unsigned>(*p - '0');
        // Tests for overflow before multiplying. With max 4294967295 and v 429496729, the digit 5
        // passes because 4294967290 / 10 is 429496729, while 6 fails because 4294967289 / 10 is
        // 429496728.
        if (v > (max - d) / 10)
            return false;
        v = v * 10 + d;
        ++p;
    }
    if (*p != end)
        return false;
    // Steps over the separator to the next field, but never past the terminating zero of the line.
    // value is written only on success.
    if (end)
        ++p;
    value = v;
    return true;
}

} // namespace

int Tpx3HitFileReader::fail(int code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    // The new text is complete before it is assigned, so an argument may point into the old
    // mError, as loadT3r does to put the path in front.
    mError = str::formatv(format, args);
    va_end(args);
    return code;
}

int Tpx3HitFileReader::loadT3pa(const char* path, std::vector<Tpx3FileHit>& hits)
{
    hits.clear();
    FilePtr f(path ? std::fopen(path, "rb") : nullptr);
    if (!f)
        return fail(-1010, "Cannot open file %s", path ? path : "(null)");
    std::string line;
    bool tooLong;
    // The constant ends in a line feed, which readLine strips, so its last character is cut off
    // for the comparison. A carriage return is not stripped, so a header line ending in one does
    // not match.
    const std::string header = std::string(TPX3_T3PA_HEADER).substr(0, std::strlen(TPX3_T3PA_HEADER) - 1);
    if (!readLine(f.get(), line, 256, &tooLong) || tooLong || line != header)
        return fail(-1012, "Bad hit file %s: the header line is missing", path);
    u64 lineNo = 1;
    while (readLine(f.get(), line, 256, &tooLong)) {
        ++lineNo;
        if (tooLong)
            return fail(-1012, "Bad hit file %s: line %llu is too long", path, static_cast<unsigned long long>(lineNo));
        const char* p = line.c_str();
        u64 v[6];
        // marker lines carry 32-bit values in the ToT and FToA columns
        const u64 max[6] = {~0ull, 0xFFFFFF, ~0ull, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
        bool ok = true;
        // Five fields must end in a tab and the sixth at the end of the line, so missing, extra
        // and blank columns all fail, and so does an empty line.
        for (int i = 0; ok && i < 6; ++i)
            ok = parseField(p, i < 5 ? '\t' : '\0', max[i], v[i]);
        if (!ok)
            return fail(-1012, "Bad hit file %s: line %llu is not a hit line", path,
                        static_cast<unsigned long long>(lineNo));
        hits.push_back(Tpx3FileHit{v[0], static_cast<u32>(v[1]), v[2], static_cast<u32>(v[3]),
                                   static_cast<u32>(v[4]), static_cast<u32>(v[5])});
    }
    if (std::ferror(f.get()))
        return fail(-1010, "Cannot read file %s", path);
    return 0;
}

int Tpx3HitFileReader::loadT3p(const char* path, std::vector<Tpx3FileHit>& hits)
{
    hits.clear();
    FilePtr f(path ? std::fopen(path, "rb") : nullptr);
    if (!f)
        return fail(-1010, "Cannot open file %s", path ? path : "(null)");
    unsigned char rec[TPX3_T3P_RECORD_BYTES * 4096];
    size_t n;
    while ((n = std::fread(rec, 1, sizeof rec, f.get())) > 0) {
        // fread comes back short only at the end of the file or on an error, so a remainder means
        // a cut record. A file of 40 bytes holds two records and 8 stray bytes; the message then
        // says 2, and that last block is not stored.
        if (n % TPX3_T3P_RECORD_BYTES)
            return fail(-1012, "Bad hit file %s: truncated record after %llu records", path,
                        static_cast<unsigned long long>(hits.size() + n / TPX3_T3P_RECORD_BYTES));
        for (size_t i = 0; i < n; i += TPX3_T3P_RECORD_BYTES) {
            // The record form has no line number, so line keeps the 0 from this initialisation.
            Tpx3FileHit h{};
            u16 tot;
            // Copied with memcpy because the 8-byte ToA sits at offset 4 of a byte buffer without
            // alignment. The host's byte order must be the file's little-endian one.
            std::memcpy(&h.index, rec + i, 4);
            std::memcpy(&h.toa, rec + i + 4, 8);
            h.last = rec[i + 12];
            h.ftoa = rec[i + 13];
            std::memcpy(&tot, rec + i + 14, 2);
            h.tot = tot;
            hits.push_back(h);
        }
    }
    if (std::ferror(f.get()))
        return fail(-1010, "Cannot read file %s", path);
    return 0;
}

// The length is tested before a byte is used. The fields are filled as they are checked, so after
// an error header can hold part of the new values.
int Tpx3HitFileReader::parseRawHeader(const unsigned char* b, size_t size, Tpx3RawFileHeader& header)
{
    if (size < TPX3_T3R_HEADER_BYTES)
        return fail(-1012, "Raw file header truncated (%u bytes)", static_cast<unsigned>(size));
    if (b[0] != 0xDA || b[2] != 1)
        return fail(-1012, "Not a raw hit file (header %02X %02X %02X)", b[0], b[1], b[2]);
    header.kind = b[1];
    header.tag.assign(reinterpret_cast<const char*>(b + 3), 4);
    const bool quad = header.tag == "QUAD";
    // Tag and kind must agree: "QUAD" goes with 2 and "USB3" with 1; every other pair is refused.
    if (!(quad && header.kind == 2) && !(header.tag == "USB3" && header.kind == 1))
        return fail(-1012, "Unsupported raw file kind %u (%02X %02X %02X %02X)", header.kind, b[3], b[4], b[5], b[6]);
    header.colShiftIndex = b[7];
    // loadT3r picks the column shift table with this index, so it has to be in range before it
    // leaves here.
    if (header.colShiftIndex >= TPX3_COLSHIFT_COUNT)
        return fail(-1012, "Bad raw file header: column shift index %u", header.colShiftIndex);
    std::memcpy(&header.channelMask, b + 8, 4);
    // A four-chip board has data channels 0 to 3, so higher mask bits mark a bad header. The mask
    // of a "USB3" file is not tested.
    if (quad && (header.channelMask & ~0xFu))
        return fail(-1012, "Bad raw file header: channel mask %08X", header.channelMask);
    return 0;
}

namespace {

// Receives the decoder's output. It appends to the caller's vector through a reference and drops
// the two marker packets, which have no place among the hit records.
struct RawSink {
    std::vector<rv::_RawTpx3Pixel>& out;
    Tpx3DecodeSetup setup;
    bool pixel(u64 w)
    {
        rv::_RawTpx3Pixel rec;
        tpx3StoreRecord(&rec, tpx3DecodePixel(w, setup), 0);
        out.push_back(rec);
        return true;
    }
    void tag44(u64) {}
    void tag55(u64) {}
};

} // namespace

int Tpx3HitFileReader::loadT3r(const char* path, Tpx3RawFileHeader& header, std::vector<rv::_RawTpx3Pixel>& hits)
{
    hits.clear();
    FilePtr f(path ? std::fopen(path, "rb") : nullptr);
    if (!f)
        return fail(-1010, "Cannot open file %s", path ? path : "(null)");
    unsigned char head[TPX3_T3R_HEADER_BYTES];
    const size_t got = std::fread(head, 1, sizeof head, f.get());
    if (int rc = parseRawHeader(head, got, header))
        return fail(rc, "%s: %s", path, mError.c_str());

    Tpx3DecodeSetup setup;
    setup.colShift = tpx3ColShiftTable(header.colShiftIndex);
    setup.quad = header.kind == 2;
    u8 chip = 0;
    // Chips are numbered in the order of the enabled channels, without gaps: mask 1010 in binary
    // gives channel 1 chip 0 and channel 3 chip 1.
    for (unsigned ch = 0; ch < 4; ++ch)
        if (header.channelMask & (1u << ch))
            setup.channelChip[ch] = chip++;
    // The sink copies setup, so the channel map must be complete before this line.
    RawSink sink{hits, setup};
    Tpx3RawDecoder dec;
    std::vector<unsigned char> block(1 << 20);
    size_t n;
    u64 total = 0;
    while ((n = std::fread(block.data(), 1, block.size(), f.get())) > 0) {
        dec.scan(block.data(), n, sink);
        // Counts stream bytes only, as the header was read before. A stream of 10 bytes leaves 2
        // after division by 4 and is reported as truncated, though its hits are already in the
        // vector.
        total += n;
    }
    if (std::ferror(f.get()))
        return fail(-1010, "Cannot read file %s", path);
    // The stream is made of 4-byte words. Its last packet may lack its second
    // half when the acquisition ended in the middle of it; that half packet
    // is left out.
    if (total % TPX3_WORD_BYTES)
        return fail(-1012, "Raw file %s is truncated (%llu bytes of stream)", path,
                    static_cast<unsigned long long>(total));
    return 0;
}

int Tpx3HitFileReader::loadInfo(const char* path, std::vector<Tpx3InfoItem>& items)
{
    items.clear();
    FilePtr f(path ? std::fopen(path, "rb") : nullptr);
    if (!f)
        return fail(-1010, "Cannot open file %s", path ? path : "(null)");
    std::string line;
    bool tooLong;
    const size_t maxLen = 1 << 16;
    if (!readLine(f.get(), line, maxLen, &tooLong) || line != "[FileInfo]")
        return fail(-1012, "Bad info file %s: \"[FileInfo]\" missing", path);
    u64 lineNo = 1;
    while (readLine(f.get(), line, maxLen, &tooLong)) {
        ++lineNo;
        if (tooLong)
            return fail(-1012, "Bad info file %s: line %llu is too long", path,
                        static_cast<unsigned long long>(lineNo));
        // The empty test comes first because line[0] and back() need at least one character.
        if (line.empty() || (line[0] == '[' && line.back() == ']'))
            continue; // separator or section header
        // "name" ("desc"):
        const size_t sep = line.find("\" (\"");
        // Eight characters are the shortest possible item line, with both name and description
        // empty.
        if (line.size() < 8 || line[0] != '"' || sep == std::string::npos || line.compare(line.size() - 3, 3, "\"):"))
            return fail(-1012, "Bad info file %s: line %llu is not an item name", path,
                        static_cast<unsigned long long>(lineNo));
        Tpx3InfoItem item;
        // For "A" ("b"): the separator is found at 2 and the length is 10, so the name is one
        // character from 1 and the description one character from 6.
        item.name = line.substr(1, sep - 1);
        item.desc = line.substr(sep + 4, line.size() - 3 - (sep + 4));
        // type[count]
        std::string typeLine;
        if (!readLine(f.get(), typeLine, 64, &tooLong) || tooLong)
            return fail(-1012, "Bad info file %s: item \"%s\" truncated", path, item.name.c_str());
        const size_t br = typeLine.find('[');
        // A found bracket proves the line is not empty, which back() relies on.
        if (br == std::string::npos || typeLine.back() != ']')
            return fail(-1012, "Bad info file %s: bad type line of \"%s\"", path, item.name.c_str());
        item.typeName = typeLine.substr(0, br);
        bool known = false;
        for (unsigned t = 0; t < DT_LAST; ++t)
            if (item.typeName == rv::dataTypeName(t)) {
                item.type = static_cast<u8>(t);
                known = true;
            }
        const char* cp = typeLine.c_str() + br + 1;
        u64 count;
        // The count must be a decimal number that fits in 32 bits and is followed by the closing
        // bracket.
        if (!known || !parseField(cp, ']', 0xFFFFFFFFu, count))
            return fail(-1012, "Bad info file %s: bad type line of \"%s\"", path, item.name.c_str());
        item.count = static_cast<u32>(count);
        if (!readLine(f.get(), item.text, maxLen, &tooLong) || tooLong)
            return fail(-1012, "Bad info file %s: value of \"%s\" truncated", path, item.name.c_str());
        // The type and value lines were read inside the loop body, so the counter catches up here
        // for later messages.
        lineNo += 2;
        items.push_back(item);
    }
    if (std::ferror(f.get()))
        return fail(-1010, "Cannot read file %s", path);
    return 0;
}
