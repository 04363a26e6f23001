// The host's raw-data file (rv::ITarvoRawDataFile, file type 13): the
// data bytes in the file itself and its parameter list in a side file
// (path + ".params", one parameter per line), written when a file opened
// for writing is closed and read back when it is opened for reading.
#ifndef RV_TESTHOST_TESTRAWDATAFILE_H
#define RV_TESTHOST_TESTRAWDATAFILE_H

#include "runtime/ParamMgr.h"
#include "TestData.h"
#include "rv/ITarvo.h"
#include "rv/rvtypes.h"

#include <cstdio>
#include <memory>
#include <string>

constexpr u32 TEST_RAW_FILE_TYPE_ID = 13;

class TestRawDataFile : public rv::ITarvoRawDataFile {
public:
    TestRawDataFile(rv::IData* data, std::shared_ptr<TestDataStats> stats);
    virtual ~TestRawDataFile();

    // Mode 0 reads an existing file, mode 1 creates it anew; 0, or -1 when
    // the file cannot be opened (or the mode is unknown).
    int open(const char* path, u32 mode) override;
    int close() override;
    // Bytes written, or -1; position -1 appends.
    i64 write(const void* data, u64 bytes, i64 position) override;
    // Bytes read (fewer at the end), or -1; position -1 reads on from the last read.
    i64 read(void* buffer, u64 bytes, i64 position) override;
    u64 dataSize() const override;
    rv::IParamMgr* parameters() override { return &mParams; }
    void release() override;

    rv::IData* boundData() const { return mData; }
    static std::string paramsPath(const std::string& path) { return path + ".params"; }

private:
    bool saveParams() const;
    void loadParams();

    rv::IData* mData;
    std::shared_ptr<TestDataStats> mStats;
    rv::ParamMgr mParams;
    std::string mPath;
    FILE* mFile = nullptr;
    u32 mMode = 0;
};

#endif // RV_TESTHOST_TESTRAWDATAFILE_H
