// BqxMpx3RawDataFormat: the data format "M3KYZF RAW DATA" of the tiled
// Medipix3 detector's frames, registered with the host when the library
// opens: it makes empty multi-frames for the host to load raw-data files
// (file type 13) into.
#ifndef KYZ_BQXMPX3RAWDATAFORMAT_H
#define KYZ_BQXMPX3RAWDATAFORMAT_H

#include "rv/IFileType.h"

class ITarvo;

namespace HwKyz {

const u32 KYZ_MPX3RAW_DATAFORMAT = 0x5DD6B480;
extern const char* const KYZ_MPX3RAW_NAME;

class BqxMpx3RawDataFormat : public rv::IDataFormat {
public:
    explicit BqxMpx3RawDataFormat(ITarvo* host) : mHost(host) {}
    virtual ~BqxMpx3RawDataFormat() = default;

    u32 dataFormatID() const override { return KYZ_MPX3RAW_DATAFORMAT; }
    const char* dataFormatName() const override { return KYZ_MPX3RAW_NAME; }
    // A new, empty multi-frame without log or callback; the caller owns it.
    rv::IData* createData() override;
    bool isSavableInFileType(rv::IFileType* fileType) const override;

private:
    ITarvo* mHost;
};

} // namespace HwKyz

#endif // KYZ_BQXMPX3RAWDATAFORMAT_H
