// File types, data formats and the multi-frame data interfaces that the
// libraries register with or hand to the host.
#ifndef RV_IFILETYPE_H
#define RV_IFILETYPE_H

#include "rv/rvtypes.h"
#include "rv/Values.h"
#include "rv/IData.h"

namespace rv {

class IMpxFrame;
class IParamMgr;

// A file type through which the host saves data objects and loads frames:
// 12 slots, in this order.
class IFileType
{
public:
    virtual bool isDataSupported(IData* data) const = 0;
    virtual bool isDataFormatSupported(u32 format) const = 0;
    virtual bool isMultiDataInSingleFileSupported() const = 0;
    virtual u64 dataCountInFile(const char* path) = 0;
    virtual u64 frameCountInFile(const char* path) = 0;
    virtual int saveData(IData* data, const char* path, u32 flags) = 0;
    // A data object (frame) loaded from the file; the caller owns it.
    virtual IData* loadData(const char* path, u64 index) = 0;
    virtual u32 id() const = 0;
    virtual void setID(u32 id) = 0;
    virtual const char* name() const = 0;
    virtual const char* extension() const = 0;
    virtual IParamMgr* parameters() = 0;
};

// A data format the host can create empty data objects of: 4 slots.
class IDataFormat
{
public:
    virtual u32 dataFormatID() const = 0;
    virtual const char* dataFormatName() const = 0;
    // A new, empty data object; the caller owns it.
    virtual IData* createData() = 0;
    virtual bool isSavableInFileType(IFileType* fileType) const = 0;
};

// A series of frames in one object: the 28 IData slots, then 9 slots.
class IMultiMpxFrame : public IData
{
public:
    virtual u32 multiFrameFormat() const = 0;
    virtual u32 width() const = 0;
    virtual u32 height() const = 0;
    virtual u32 frameType() const = 0;
    // Raw bytes of frame index, or null.
    virtual u8* frameData(u64 index) = 0;
    virtual int clear() = 0;
    virtual u64 getCountInFile(const char* path) = 0;
    virtual u64 savedFrameCount() const = 0;
    virtual void setSavedFrameCount(u64 count) = 0;
};

// Compressed frame streams of a fast acquisition: the 28 IData slots, then 6.
class ICompressedTpxStreams : public IData
{
public:
    // Points out (its setByte) at the compressed bytes of frame index.
    virtual int stream(u64 index, IRefByteBuff* out) = 0;
    // Frame index decoded into a new host frame; the caller owns it.
    virtual IMpxFrame* streamAsMpxFrame(u64 index) = 0;
    // The frame made by the last load.
    virtual IMpxFrame* loadedMpxFrame() = 0;
    virtual u64 count() const = 0;
    virtual u64 getCountInFile(const char* path) = 0;
    virtual int lastErrorString(IString* out) const = 0;
};

} // namespace rv

#endif // RV_IFILETYPE_H
