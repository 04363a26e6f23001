// The usb library object: every FTDI device whose description begins with
// "Medipix2" is one Medipix2/Timepix chip behind the USB interface and
// becomes one device. The list is built once, at open; refreshDevices
// changes nothing. The library keeps no log of its own.
#ifndef USB_HWLIB_H
#define USB_HWLIB_H

#include "devices/AHwLib.h"

namespace HwUsb {

class HwLib : public AHwLib {
public:
    HwLib() = default;
    ~HwLib() override;

    // Creates and initialises one device per listed description; a device
    // whose initialisation fails is deleted and left out. Always 0.
    int open(ITarvo* host) override;
};

extern HwLib hwLib;

} // namespace HwUsb

#endif // USB_HWLIB_H
