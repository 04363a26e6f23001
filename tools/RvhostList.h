// rvhost's listing: what it prints of each device the library offers, and
// of the library's device events (--refresh).
#ifndef RVHOST_LIST_H
#define RVHOST_LIST_H

#include "rv/IHwDev.h"

#include <cstddef>
#include <string>
#include <vector>

// "#INDEX NAME" and the device's information, chips, configuration, state
// and chip layout; with showParams also its parameters with their values.
// serial: the serial the board was given on the command line ("" none),
// shown where the device's serial number differs from it (a serial that is
// not a number, say).
void rvhostPrintDevice(size_t index, rv::IHwDev* dev, bool showParams, const std::string& serial = std::string());

// The order to list the devices in (their numbers stay the library's): the
// devices of the simulated boards first, in the order given (specs as
// --sim takes them), each found by its board's serial, a word of the
// device's name; then the others in the library's order. serials receives
// the serial of each device's board ("" none).
std::vector<size_t> rvhostListingOrder(const std::vector<rv::IHwDev*>& devices, const std::vector<std::string>& specs,
                                       std::vector<std::string>& serials);

// The device of --device: devices[index], or null after the message
// "device number N out of range: the plug-in offers M device(s)".
rv::IHwDev* rvhostChosenDevice(const std::vector<rv::IHwDev*>& devices, size_t index);

// The library's event function: "library event N: device NAME added|removed".
void rvhostLibEvent(u32 event, long arg, void* user);

#endif // RVHOST_LIST_H
