// rvhost's listing: what it prints of each device the library offers, and
// of the library's device events (--refresh).
#ifndef RVHOST_LIST_H
#define RVHOST_LIST_H

#include "rv/IHwDev.h"

#include <cstddef>
#include <vector>

// "#INDEX NAME" and the device's information, chips, configuration, state
// and chip layout; with showParams also its parameters with their values.
void rvhostPrintDevice(size_t index, rv::IHwDev* dev, bool showParams);

// The device of --device: devices[index], or null after the message
// "device number N out of range: the plug-in offers M device(s)".
rv::IHwDev* rvhostChosenDevice(const std::vector<rv::IHwDev*>& devices, size_t index);

// The library's event function: "library event N: device NAME added|removed".
void rvhostLibEvent(u32 event, long arg, void* user);

#endif // RVHOST_LIST_H
