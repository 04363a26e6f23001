// Reads back the Timepix3 hit files the hit containers write:
//   "t3pa"  text lines "Index, Matrix Index, ToA, ToT, FToA, last column"
//           after the header line (marker lines of 0x44/0x55 packets carry
//           10 or 20 in the last column)
//   "t3p"   16-byte records: u32 index, u64 ToA, u8 last column, u8 fine
//           ToA, u16 ToT (little-endian)
//   "t3r"   the FPGA boards' raw stream after its 16-byte header, decoded
//           into hit records
//   ".info" the metadata items written beside each file
// Every loader checks its input: a file that cannot be read gives -1010, a
// truncated or malformed one -1012, each with a message in lastError().
#ifndef RV_TPX3HITFILEREADER_H
#define RV_TPX3HITFILEREADER_H

#include "rv/IPixels.h"
#include "rv/rvtypes.h"

#include <string>
#include <vector>

// One hit (or marker line) of a "t3pa" or "t3p" file.
struct Tpx3FileHit {
    u64 line;  // first column of the text form (0 for records)
    u32 index;
    u64 toa;
    u32 tot;
    u32 ftoa;
    u32 last;  // overflow flag, chip position, or marker 10 / 20
};

// Header of a raw "t3r" file.
struct Tpx3RawFileHeader {
    u8 kind = 0;           // 1 single chip, 2 four-chip board
    std::string tag;       // "USB3" or "QUAD"
    u8 colShiftIndex = 0;  // 0-4
    u32 channelMask = 0;   // four-chip: bit n for data channel n
};

// One metadata item of a ".info" file.
struct Tpx3InfoItem {
    std::string name;
    std::string desc;
    std::string typeName; // "u32", "double", ...
    u8 type = 0;          // its type code
    u32 count = 0;        // element count in brackets
    std::string text;     // the value line
};

class Tpx3HitFileReader {
public:
    int loadT3pa(const char* path, std::vector<Tpx3FileHit>& hits);
    int loadT3p(const char* path, std::vector<Tpx3FileHit>& hits);
    // Decodes the raw stream; overflow flags are 0 (the file does not keep them).
    int loadT3r(const char* path, Tpx3RawFileHeader& header, std::vector<rv::_RawTpx3Pixel>& hits);
    // path is the ".info" file itself. Sections other than "[FileInfo]"
    // (for example per-save entries) are read as well.
    int loadInfo(const char* path, std::vector<Tpx3InfoItem>& items);

    // Parses a raw file header; 0 or -1012.
    int parseRawHeader(const unsigned char* bytes, size_t size, Tpx3RawFileHeader& header);

    const std::string& lastError() const { return mError; }

private:
    int fail(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

    std::string mError;
};

#endif // RV_TPX3HITFILEREADER_H
