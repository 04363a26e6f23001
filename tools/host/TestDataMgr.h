// The host's data manager (rv::IDataMgr): makes frames of types 2, 5,
// 7 (and 9), multi-frames and raw-data files, records the file types and
// data formats registered with it and the release notices it was sent, and
// counts the data objects it made and how they were destroyed.
#ifndef RV_TESTHOST_TESTDATAMGR_H
#define RV_TESTHOST_TESTDATAMGR_H

#include "TestData.h"
#include "TestFrame.h"
#include "TestMultiFrame.h"
#include "TestRawDataFile.h"
#include "rv/IFileType.h"
#include "rv/ITarvo.h"
#include "rv/rvtypes.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class TestDataMgr : public rv::IDataMgr {
public:
    TestDataMgr();
    virtual ~TestDataMgr();

    // Records the file type and gives it the next id (from 20 on); 0, or
    // ERR_INVALID_ARG for a null name or object.
    int registerFileType(const char* name, rv::IFileType* fileType) override;
    // Records the data format; 0, or ERR_INVALID_ARG for a null object.
    int registerDataFormat(u32 formatUID, rv::IDataFormat* format) override;
    // A new TestMultiFrame bound to the device; the caller owns it.
    rv::IHostMultiFrame* createMultiFrame(rv::IDev* device) override;
    // Recorded.
    void releaseData(rv::IData* data) override;
    // A new TestFrame (zeroed) the caller owns; null for an unknown frame
    // type or while frame creation is switched off.
    rv::IMpxFrame* createMpxFrame(u32 width, u32 height, u8 frameType) override;
    // A new TestRawDataFile bound to data; released with its release().
    rv::ITarvoRawDataFile* createRawDataFile(rv::IData* data) override;

    // Registrations.
    std::vector<std::pair<std::string, rv::IFileType*>> fileTypes() const;
    rv::IFileType* fileType(const std::string& name) const;
    std::vector<std::pair<u32, rv::IDataFormat*>> dataFormats() const;
    rv::IDataFormat* dataFormat(u32 uid) const;
    std::vector<rv::IData*> releaseNotices() const;

    // Counters (shared with the objects, so they stay right after the manager is gone).
    const TestDataStats& stats() const { return *mStats; }
    u64 framesCreated() const { return mStats->framesCreated; }
    u64 framesAlive() const { return mStats->framesCreated - mStats->framesDeleted; }
    u64 destroyCalls() const { return mStats->destroyCalls; }
    u64 multiFramesAlive() const { return mStats->multiFramesCreated - mStats->multiFramesDeleted; }
    // The last frame made (it may have been destroyed since: compare only).
    rv::IMpxFrame* lastFrame() const { return mLastFrame; }
    // While off, createMpxFrame returns null (a host out of frames).
    void setFrameCreation(bool on) { mFramesOn = on; }
    // Largest storage the multi-frames made from now on accept (0: no limit).
    void setMultiFrameAllocateLimit(u64 bytes) { mMultiLimit = bytes; }

private:
    std::shared_ptr<TestDataStats> mStats;
    mutable std::mutex mMutex;
    std::vector<std::pair<std::string, rv::IFileType*>> mFileTypes;
    std::vector<std::pair<u32, rv::IDataFormat*>> mDataFormats;
    std::vector<rv::IData*> mReleased;
    u32 mNextFileTypeId = 20;
    std::atomic<rv::IMpxFrame*> mLastFrame{nullptr};
    std::atomic<bool> mFramesOn{true};
    std::atomic<u64> mMultiLimit{0};
};

#endif // RV_TESTHOST_TESTDATAMGR_H
