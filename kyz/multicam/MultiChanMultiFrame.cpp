/*
 * Counting, loading and storing a host frame each build a short-lived Mpx2MultiFrame on the host
 * pointer kept here and let it do the file work, so nothing about a file is remembered between
 * calls. Saving branches on the data format: a multi-frame writes itself, a host frame goes
 * through such a temporary writer.
 */
#include "multicam/MultiChanMultiFrame.h"

#include "multicam/Mpx2MultiFrame.h"

#include "rv/ITarvo.h"

namespace HwKyz {

bool MultiChanMultiFrame::isDataSupported(rv::IData* data) const
{
    return data && isDataFormatSupported(data->dataFormat());
}

bool MultiChanMultiFrame::isDataFormatSupported(u32 format) const
{
    return format == Mpx2MultiFrame::DataFormatId || format == 1;
}

u64 MultiChanMultiFrame::frameCountInFile(const char* path)
{
    Mpx2MultiFrame reader(mHost);
    return reader.getCountInFile(path);
}

int MultiChanMultiFrame::saveData(rv::IData* data, const char* path, u32 flags)
{
    if (!data)
        return -1005;
    const u32 format = data->dataFormat();
    if (format == Mpx2MultiFrame::DataFormatId)
        return data->save(path, mId, flags);
    if (format == 1) {
        rv::IMpxFrame* frame = data->asIMpxFrame(0);
        Mpx2MultiFrame writer(mHost);
        int rc = writer.saveMpxFrame(frame, path, flags);
        // The host frame obtained above belongs to this call, so it is released whether or not the
        // save worked; the result is taken first.
        if (frame)
            frame->destroy();
        return rc;
    }
    if (mHost)
        mHost->logMsg("kyz", 0, "Qmf file does not support saving of this data format (%u).", format);
    return -1033;
}

rv::IData* MultiChanMultiFrame::loadData(const char* path, u64 index)
{
    Mpx2MultiFrame reader(mHost);
    if (reader.load(path, index) != 0)
        return nullptr;
    return reader.asIMpxFrame(index);
}

int MultiChanMultiFrame::destroy()
{
    // the library's own instance lives as long as the library
    if (this != &Mpx2MultiFrame::FILE_TYPE)
        delete this;
    return 0;
}

} // namespace HwKyz
