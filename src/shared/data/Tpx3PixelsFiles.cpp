// Saving of the Timepix3 hit container: "t3pa", "t3p", "t3r" and ".info".
#include "data/Tpx3Pixels.h"

#include "data/DataUtils.h"
#include "runtime/FileUtils.h"
#include "data/MetaData.h"
#include "runtime/StrUtils.h"
#include "data/Tpx3HitWriter.h"

#include <cstring>
#include <vector>

namespace {

// Closes the stream; false when the close (a pending write) failed.
bool closeStream(FILE* f) { return std::fclose(f) == 0; }

} // namespace

int Tpx3Pixels::hitFileKind(const char* path)
{
    const std::string p(path ? path : "");
    // The endings are compared without a dot, so "run.t3pa" and "runt3pa" both give 2. "t3pa" does
    // not end in "t3p", so the order of the tests does not matter. A null path counts as empty and
    // gives 0.
    if (str::endsWith(p, "t3r"))
        return 1;
    if (str::endsWith(p, "t3pa"))
        return 2;
    if (str::endsWith(p, "t3p"))
        return 3;
    return 0;
}

int Tpx3Pixels::save(const char* path, u32, u32 flags)
{
    if (!path || !*path)
        return logError(-1010, "Cannot save data to file %s", path ? path : "(null)");
    createFilePath(path);
    const std::string p(path);
    const int kind = hitFileKind(path);
    if (kind == 0)
        return 0;

    saveMode = kind == 1 ? 1 : 2;
    // Existence has to be sampled before fopen, which creates the file. The answer later decides
    // whether the header and the info file are written.
    const bool exists = fileExists(path);
    // Only the hit text is opened in text mode. The raw stream and the hit records are binary, and
    // newline translation would corrupt them where the platform does it.
    const char* mode = kind == 2 ? (exists ? "a" : "w") : (exists ? "ab" : "wb");
    FILE* f = std::fopen(path, mode);
    if (!f)
        return logError(-1010, "Cannot save data to file %s", path);
    mSavePath = p;

    int rc = 0;
    if (kind == 1) {
        if (!exists) {
            rc = saveRawDataHeader(f);
            createInfoFile(path);
        }
        if (rc == 0)
            rc = saveRawDataToFile(f, (flags & 1) != 0);
    } else {
        if (!exists) {
            if (kind == 2 && std::fputs(TPX3_T3PA_HEADER, f) < 0)
                rc = -1010;
            createInfoFile(path);
        }
        if (rc == 0)
            rc = saveRawDataToPixelFile(f, kind == 2);
    }
    // Buffered data may reach the disk only at the close, so a full disk can show up first here.
    // An earlier error code is kept in preference to this one.
    const bool closed = closeStream(f);
    if (rc == 0 && !closed)
        rc = -1010;
    if (rc != 0)
        return logError(rc, "Cannot write data to file %s", path);
    return 0;
}

int Tpx3Pixels::createInfoFile(const char* path)
{
    const std::string infoPath = std::string(path ? path : "") + ".info";
    FILE* f = std::fopen(infoPath.c_str(), "w");
    if (!f)
        return logError(-1010, "Cannot save data to info file %s", infoPath.c_str());
    bool ok = std::fputs("[FileInfo]\n", f) >= 0;
    {
        // Held over the whole loop because the text is formatted straight from each item's own
        // data.
        ThreadLock lk(&mMetaLock);
        std::vector<char> text(16384);
        for (auto it = mMetaData.begin(); ok && it != mMetaData.end(); ++it) {
            const MetaData* item = it->second;
            const unsigned type = item->type();
            const size_t elem = rv::dataTypeSize(type);
            // Element count from the byte size: 20 bytes of a 4-byte type give 5. A type of
            // unknown size gives 0 instead of a division by zero.
            const u32 count = elem ? static_cast<u32>(item->size() / elem) : 0;
            // The buffer is shared by all items, so it is emptied first; otherwise an item without
            // a text form would be written with the previous item's text.
            text[0] = 0;
            getStringFromData(static_cast<_DataType>(type), item->data(), count, text.data(), text.size(), true);
            if (text[0] == 0)
                continue; // no text form (e.g. i64 values)
            ok = std::fprintf(f, "\"%s\" (\"%s\"):\n%s[%u]\n%s\n\n", item->name(), item->desc(),
                              rv::dataTypeName(type), count, text.data()) >= 0;
        }
    }
    if (!closeStream(f))
        ok = false;
    if (!ok)
        return logError(-1012, "Cannot save to info file %s", infoPath.c_str());
    return 0;
}

int Tpx3Pixels::writeHits(FILE* file, bool text, u64 from, u64 to)
{
    Tpx3HitWriter w(file, text);
    const rv::_RawTpx3Pixel* rec = hits.data();
    for (u64 i = from; i < to; ++i) {
        const Tpx3RecordFields h = tpx3LoadRecord(rec[i]);
        // With chipInLastColumn, index 131077 gives 131077 >> 16 = 2 in the last column.
        w.hit(lineIndex, h.index, h.toa, h.tot, h.ftoa, chipInLastColumn ? h.index >> 16 : h.overflow);
        // The line number is a member, so numbering runs on across calls. Binary records leave it
        // unchanged.
        if (text)
            ++lineIndex;
    }
    return w.flush() ? 0 : -1010;
}

int Tpx3Pixels::saveRawDataToPixelFile(FILE* file, bool text)
{
    const u64 to = hitCount < hits.size() ? hitCount : hits.size();
    int rc = 0;
    // With savedCount 100 and 150 hits held, records 100 to 149 are written. A second call without
    // new hits writes nothing.
    if (savedCount < to)
        rc = writeHits(file, text, savedCount, to);
    savedCount = hitCount;
    return rc;
}

int Tpx3Pixels::savePixelDataToPixelFile(FILE* file, bool text)
{
    const u64 to = hitCount < hits.size() ? hitCount : hits.size();
    return writeHits(file, text, 0, to);
}

int Tpx3Pixels::saveRawDataToFile(FILE*, bool) { return 0; }

int Tpx3Pixels::saveRawDataHeader(FILE*) { return 0; }
