// Start-up shared by the ovarin device classes whose board protocol this
// build does not drive yet (Medipix3): initDevice opens the
// device's FTDI transport as those devices do (RTS/CTS flow control, buffers
// purged, synchronous FIFO), reports a device that cannot be opened, and then
// closes it again and refuses the device, so that the library lists none.
#ifndef OVARIN_FTDIPROBEDEV_H
#define OVARIN_FTDIPROBEDEV_H

#include "FtdiDev.h"

#include "rv/IHwDev.h"

#include <memory>
#include <string>

namespace HwOvarin {

template <class Base>
class FtdiProbeDev : public Base {
public:
    FtdiProbeDev(std::string description, ITarvo* host, std::string logDir, std::string iniPath, const char* kind)
        : Base(description, host, std::move(logDir), std::move(iniPath)), mDescription(std::move(description)),
          mKind(kind)
    {
        this->mDevInfo.ifaceName = "Ovarin";
        this->mSerial = mDescription;
    }

    // 0 never: the transport's open error (-1) after "Cannot open device
    // ...", else ERR_NOT_SUPPORTED once the transport was opened and closed
    // again. Log, transport and parameter lists are released either way.
    int initDevice() override
    {
        Base::initDevice();
        mDev.reset(new FtdiDev(mDescription));
        int rc = mDev->openDevice(true);
        if (rc != 0) {
            rc = this->logError(rc, "Cannot open device %s, error=%d (%s)", mDescription.c_str(), rc,
                                mDev->getLastError());
        } else {
            mDev->clearBuffers();
            mDev->setBitMode(FTDI_SYNC_FIFO);
            mDev->setBitMode(FTDI_BITBANG);
            mDev->closeDevice();
            rc = this->logError(rv::ERR_NOT_SUPPORTED, "%s devices are not supported by this build (%s)", mKind,
                                mDescription.c_str());
        }
        mDev.reset();
        this->closeDeviceBase(false);
        return rc;
    }

    int closeDevice() override
    {
        if (mDev)
            mDev->closeDevice();
        mDev.reset();
        return Base::closeDevice();
    }

protected:
    std::string mDescription;
    const char* mKind;
    std::unique_ptr<FtdiDev> mDev;
};

} // namespace HwOvarin

#endif // OVARIN_FTDIPROBEDEV_H
