#include "TestRawDataFile.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

TestRawDataFile::TestRawDataFile(rv::IData* data, std::shared_ptr<TestDataStats> stats)
    : mData(data), mStats(std::move(stats))
{
    if (mStats)
        ++mStats->rawFilesCreated;
}

TestRawDataFile::~TestRawDataFile()
{
    close();
}

void TestRawDataFile::release()
{
    if (mStats)
        ++mStats->rawFilesReleased;
    delete this;
}

int TestRawDataFile::open(const char* path, u32 mode)
{
    close();
    if (!path || (mode != MODE_READ && mode != MODE_WRITE))
        return -1;
    mFile = std::fopen(path, mode == MODE_READ ? "rb" : "w+b");
    if (!mFile)
        return -1;
    mPath = path;
    mMode = mode;
    if (mode == MODE_READ)
        loadParams();
    return 0;
}

int TestRawDataFile::close()
{
    if (!mFile)
        return 0;
    int rc = 0;
    if (mMode == MODE_WRITE && !saveParams())
        rc = -1;
    if (std::fclose(mFile) != 0)
        rc = -1;
    mFile = nullptr;
    return rc;
}

i64 TestRawDataFile::write(const void* data, u64 bytes, i64 position)
{
    if (!mFile || mMode != MODE_WRITE || (!data && bytes))
        return -1;
    int rc = position < 0 ? fseeko(mFile, 0, SEEK_END) : fseeko(mFile, static_cast<off_t>(position), SEEK_SET);
    if (rc != 0)
        return -1;
    size_t n = bytes ? std::fwrite(data, 1, static_cast<size_t>(bytes), mFile) : 0;
    return n == bytes ? static_cast<i64>(n) : -1;
}

i64 TestRawDataFile::read(void* buffer, u64 bytes, i64 position)
{
    if (!mFile || (!buffer && bytes))
        return -1;
    if (position >= 0 && fseeko(mFile, static_cast<off_t>(position), SEEK_SET) != 0)
        return -1;
    size_t n = bytes ? std::fread(buffer, 1, static_cast<size_t>(bytes), mFile) : 0;
    if (n < bytes && std::ferror(mFile))
        return -1;
    return static_cast<i64>(n);
}

u64 TestRawDataFile::dataSize() const
{
    if (!mFile)
        return 0;
    std::fflush(mFile);
    struct stat st;
    if (fstat(fileno(mFile), &st) != 0)
        return 0;
    return static_cast<u64>(st.st_size);
}

// Side file lines: name, type, item count, flags, value bytes in hex and
// description, separated by tabs.
bool TestRawDataFile::saveParams() const
{
    std::ofstream out(paramsPath(mPath), std::ios::trunc);
    if (!out)
        return false;
    for (rv::IParam* p : mParams.params()) {
        out << p->name() << '\t' << static_cast<unsigned>(p->type()) << '\t' << p->itemCount() << '\t'
            << p->flags() << '\t';
        static const char* hex = "0123456789abcdef";
        const u8* raw = p->getRaw();
        for (u64 i = 0; raw && i < p->byteSize(); i++)
            out << hex[raw[i] >> 4] << hex[raw[i] & 15];
        out << '\t' << p->description() << '\n';
    }
    return static_cast<bool>(out);
}

void TestRawDataFile::loadParams()
{
    mParams.clear();
    std::ifstream in(paramsPath(mPath));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string part;
        while (std::getline(ss, part, '\t'))
            f.push_back(part);
        if (f.size() < 5)
            continue;
        unsigned type = static_cast<unsigned>(std::strtoul(f[1].c_str(), nullptr, 10));
        u32 count = static_cast<u32>(std::strtoul(f[2].c_str(), nullptr, 10));
        u32 flags = static_cast<u32>(std::strtoul(f[3].c_str(), nullptr, 10));
        std::vector<u8> bytes;
        for (size_t i = 0; i + 1 < f[4].size(); i += 2)
            bytes.push_back(static_cast<u8>(std::strtoul(f[4].substr(i, 2).c_str(), nullptr, 16)));
        const std::string desc = f.size() > 5 ? f[5] : std::string();
        if (!rv::isValidDataType(type))
            continue;
        if (type == DT_STRING) {
            bytes.push_back(0); // the stored text keeps its zero; one more does no harm
            mParams.create(f[0].c_str(), desc.c_str(), DT_STRING, 1, bytes.data(), nullptr, 0, flags);
            continue;
        }
        if (bytes.size() != static_cast<size_t>(count) * rv::dataTypeSize(type))
            continue;
        mParams.create(f[0].c_str(), desc.c_str(), static_cast<_DataType>(type), count,
                       bytes.empty() ? nullptr : bytes.data(), nullptr, 0, flags);
    }
}
