// MultiChanMultiFrame: the file type "qmf" of the multi-frames (series of
// frames of several Timepix boards) through which the host saves data
// objects, counts frames in a file and loads single frames.
#ifndef KYZ_MULTICHANMULTIFRAME_H
#define KYZ_MULTICHANMULTIFRAME_H

#include "rv/IFileType.h"
#include "rv/rvtypes.h"

class ITarvo;

namespace HwKyz {

class MultiChanMultiFrame : public rv::IFileType {
public:
    MultiChanMultiFrame() = default;
    virtual ~MultiChanMultiFrame() = default;

    bool isDataSupported(rv::IData* data) const override;
    bool isDataFormatSupported(u32 format) const override;
    bool isMultiDataInSingleFileSupported() const override { return true; }
    u64 dataCountInFile(const char* path) override { return frameCountInFile(path); }
    u64 frameCountInFile(const char* path) override;
    // A multi-frame saves itself; a host frame (format 1) is stored as one
    // frame; any other format: -1033 and a line in the host's log.
    int saveData(rv::IData* data, const char* path, u32 flags) override;
    // Frame `index` of the file as a new host frame (the caller owns it), or null.
    rv::IData* loadData(const char* path, u64 index) override;
    u32 id() const override { return mId; }
    void setID(u32 id) override { mId = id; }
    const char* name() const override { return "Quorlen Multi Frame"; }
    const char* extension() const override { return "qmf"; }
    rv::IParamMgr* parameters() override { return nullptr; }
    virtual int destroy();

    void setTarvo(ITarvo* host) { mHost = host; }

private:
    ITarvo* mHost = nullptr;
    u32 mId = 0;
};

} // namespace HwKyz

#endif
