/*
 * Gives the host empty multi-frames to load into, and accepts a file type only if it is non-null
 * and carries RAW_FILE_TYPE.
 */
#include "tiledmpx3/BqxMpx3RawDataFormat.h"

#include "tiledmpx3/BqxMpx3MultiFrame.h"

namespace HwKyz {

const char* const KYZ_MPX3RAW_NAME = "M3KYZF RAW DATA";

rv::IData* BqxMpx3RawDataFormat::createData() { return new BqxMpx3MultiFrame(mHost, nullptr, {}); }

bool BqxMpx3RawDataFormat::isSavableInFileType(rv::IFileType* fileType) const
{
    return fileType && fileType->id() == BqxMpx3MultiFrame::RAW_FILE_TYPE;
}

} // namespace HwKyz
