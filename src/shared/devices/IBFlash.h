// Reader of the parameter block that interface boards keep at address 0 of
// their SPI flash: named, typed calibration values published as host
// parameters (information values) in the device's in-device configuration
// list. A quick load reads the header and the entry table only; the first
// host read of a value larger than 10 bytes loads the whole block.
//
// Block: header "IBMD", version 1, total size (bytes after the header) and
// table size, all unsigned 32-bit big-endian; entries of a 25-byte name, a
// type byte, a big-endian value size, and the value inline (up to 10 bytes)
// or a big-endian offset into the data area behind the table.
//
// T is the board's command manager; a subclass supplies the SPI transfer.
#ifndef RV_IBFLASH_H
#define RV_IBFLASH_H

#include "rv/IParam.h"
#include "rv/rvtypes.h"

#include "runtime/StrUtils.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

template <typename T>
class IBFlash
{
public:
    enum Result {
        OK = 0,
        ERR_READ = -1,    // the flash cannot be read
        ERR_MAGIC = -2,   // no "IBMD" header (a blank flash, for example)
        ERR_VERSION = -3, // a version other than 1
        ERR_BLOCK = -4,   // sizes, offsets or types of the block are not valid
        ERR_ARG = -1005,  // no parameter list
    };
    static constexpr size_t HEADER_SIZE = 16;
    static constexpr size_t FIRST_READ = 1020;
    static constexpr size_t CHUNK = 1024;
    static constexpr size_t NAME_SIZE = 25;
    static constexpr size_t MAX_INLINE = 10;
    // Largest block accepted: the flash area below the configuration kept at 0x300000.
    static constexpr size_t MAX_BLOCK = 0x300000;

    explicit IBFlash(T* commandManager) : mCmdMgr(commandManager) {}
    virtual ~IBFlash() {}

    IBFlash(const IBFlash&) = delete;
    IBFlash& operator=(const IBFlash&) = delete;

    // Full-duplex SPI transfer of length bytes with the flash; 0 or a
    // negative code; *transferred (when given) receives length on success.
    virtual int flashReadWrite(const unsigned char* out, unsigned char* in, size_t length, size_t* transferred) = 0;

    // Reads the block and creates (or updates) one host parameter per entry;
    // without whole the values in the data area stay zero until loaded.
    // A block that is not valid creates and changes nothing.
    int loadParameters(rv::IParamMgr* list, bool whole)
    {
        mParams = list;
        if (!list)
            return ERR_ARG;
        std::vector<unsigned char> first(FIRST_READ, 0);
        if (flashReadData(first.data(), first.size(), 0) != 0)
            return ERR_READ;
        static const unsigned char MAGIC[4] = {0x49, 0x42, 0x4D, 0x44};
        for (int i = 0; i < 4; i++)
            if (first[i] != MAGIC[i])
                return ERR_MAGIC;
        u32 version = be32(&first[4]);
        if (version != 1)
            return ERR_VERSION;
        mVersion = version;
        u64 total = be32(&first[8]);
        u64 table = be32(&first[12]);
        if (table > total || HEADER_SIZE + total > MAX_BLOCK)
            return ERR_BLOCK;

        std::vector<unsigned char> block(HEADER_SIZE + total, 0);
        if (whole) {
            if (flashReadData(block.data(), block.size(), 0) != 0)
                return ERR_READ;
        } else if (HEADER_SIZE + table <= FIRST_READ) {
            std::copy(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(HEADER_SIZE + table), block.begin());
        } else if (flashReadData(block.data(), HEADER_SIZE + table, 0) != 0) {
            return ERR_READ;
        }

        std::vector<Entry> entries;
        if (!parseTable(block, table, entries))
            return ERR_BLOCK;
        for (const Entry& e : entries) {
            const unsigned char* value = block.data() + e.valuePos;
            if (e.type == DT_STRING) {
                // A text parameter reads its value up to the terminating
                // zero: hand it a terminated copy, never the flash bytes.
                const char* raw = reinterpret_cast<const char*>(value);
                std::string text(raw, strnlen(raw, e.size));
                if (rv::IParam* p = list->get(e.name.c_str()))
                    p->setString(text.c_str());
                else
                    list->create(e.name.c_str(), e.name.c_str(), DT_STRING, 1, text.c_str(),
                                 &IBFlash::paramReadSetFuncWrapper, reinterpret_cast<long>(this), 1);
                continue;
            }
            if (list->hasParam(e.name.c_str())) {
                rv::IParam* p = list->get(e.name.c_str());
                if (p)
                    p->setRaw(value, e.size);
            } else {
                size_t elem = rv::dataTypeSize(e.type);
                u32 count = elem ? static_cast<u32>(e.size / elem) : 0;
                list->create(e.name.c_str(), e.name.c_str(), static_cast<_DataType>(e.type), count, value,
                             &IBFlash::paramReadSetFuncWrapper, reinterpret_cast<long>(this), 1);
            }
        }
        // A quick load leaves the values of the data area at zero: the next
        // host read of one loads them again.
        mLoaded = whole;
        return OK;
    }

    // Reads size bytes from flash address into buffer in transfers of at
    // most 1024 data bytes; 0 or the failing transfer's result.
    int flashReadData(unsigned char* buffer, size_t size, size_t address)
    {
        if (size == 0)
            return 0;
        if (!buffer || address + size > 0x1000000) // 24-bit flash addresses
            return ERR_READ;
        size_t chunkMax = std::min(size, CHUNK);
        std::vector<unsigned char> out(chunkMax + 4, 0), in(chunkMax + 4, 0);
        for (size_t p = address; p < address + size;) {
            size_t n = std::min(CHUNK, address + size - p);
            out[0] = 0x03; // SPI flash read
            out[1] = static_cast<unsigned char>(p >> 16);
            out[2] = static_cast<unsigned char>(p >> 8);
            out[3] = static_cast<unsigned char>(p);
            mStatus = str::format("Reading %04X...", static_cast<unsigned>(p));
            int rc = flashReadWrite(out.data(), in.data(), n + 4, nullptr);
            if (rc != 0) {
                mStatus = "Read";
                return rc;
            }
            std::memcpy(buffer + (p - address), in.data() + 4, n);
            p += n;
        }
        mStatus = "Read";
        return 0;
    }

    // Host parameter callback: a read of a value larger than 10 bytes before
    // the whole block was loaded loads it (refreshing every parameter).
    int paramReadSetFunc(rv::IParam* parameter, bool read)
    {
        if (read && !mLoaded && parameter && parameter->byteSize() > MAX_INLINE)
            loadParameters(mParams, true);
        return 0;
    }
    static int paramReadSetFuncWrapper(rv::IParam* parameter, bool read, long user)
    {
        IBFlash* self = reinterpret_cast<IBFlash*>(user);
        return self ? self->paramReadSetFunc(parameter, read) : 0;
    }

    T* commandManager() const { return mCmdMgr; }
    bool isLoaded() const { return mLoaded; }
    u32 version() const { return mVersion; }
    const std::string& status() const { return mStatus; }

protected:
    struct Entry {
        std::string name;
        u8 type;
        u32 size;
        size_t valuePos; // in the block buffer
    };

    static u32 be32(const unsigned char* p)
    {
        return (static_cast<u32>(p[0]) << 24) | (static_cast<u32>(p[1]) << 16) | (static_cast<u32>(p[2]) << 8) | p[3];
    }

    // Walks the entry table; false when an entry runs past the table, has
    // an unknown type or a value outside the block.
    static bool parseTable(const std::vector<unsigned char>& block, u64 table, std::vector<Entry>& entries)
    {
        const u64 tableEnd = HEADER_SIZE + table;
        const u64 dataStart = tableEnd;
        const u64 dataSize = block.size() - dataStart;
        u64 pos = HEADER_SIZE;
        while (pos < tableEnd) {
            if (pos + NAME_SIZE + 5 > tableEnd)
                return false;
            Entry e;
            const char* name = reinterpret_cast<const char*>(&block[pos]);
            e.name.assign(name, strnlen(name, NAME_SIZE));
            e.type = block[pos + NAME_SIZE];
            e.size = be32(&block[pos + NAME_SIZE + 1]);
            if (!rv::isValidDataType(e.type))
                return false;
            u64 at = pos + NAME_SIZE + 5;
            if (e.size <= MAX_INLINE) {
                if (at + e.size > tableEnd)
                    return false;
                e.valuePos = at;
                pos = at + e.size;
            } else {
                if (at + 4 > tableEnd)
                    return false;
                u64 offset = be32(&block[at]);
                if (offset + e.size > dataSize)
                    return false;
                e.valuePos = dataStart + offset;
                pos = at + 4;
            }
            entries.push_back(e);
        }
        return true;
    }

    T* mCmdMgr = nullptr;
    rv::IParamMgr* mParams = nullptr;
    bool mLoaded = false;
    u32 mVersion = 0;
    std::string mStatus;
};

// The debug lines that list the parameters read from the flash: "Param[name]
// = value" for values below 11 bytes, "Param[name] = <BIGDATA>" otherwise.
inline std::vector<std::string> flashParameterLines(rv::IParamMgr* list)
{
    std::vector<std::string> lines;
    if (!list)
        return lines;
    for (rv::IParam* p : list->params()) {
        if (!p)
            continue;
        std::string line = std::string("Param[") + p->name() + "] = ";
        if (p->byteSize() < 11) {
            rv::String text;
            p->getIString(&text);
            line += text.get() ? text.get() : "";
        } else {
            line += "<BIGDATA>";
        }
        lines.push_back(line);
    }
    return lines;
}

#endif // RV_IBFLASH_H
