// rvhost: the configuration a device keeps in its own memory. The bytes of a
// file stand for the host's serialised settings: --config-to-device stores
// them in the device (printing the progress the device reports),
// --config-from-device writes what the device holds to a file.
#ifndef RVHOST_CONFIG_H
#define RVHOST_CONFIG_H

#include "rv/IHwDev.h"

#include <cstddef>
#include <string>

// "stored", "none stored" or "not kept in the device" (chip devices only).
const char* rvhostStoredConfig(rv::IHwDev* dev);

// Stores saveFile (when not empty) in device #index, then writes the
// configuration it holds to loadFile (when not empty). RVH_OK when both went
// well; else, after a message, RVH_USAGE (the device keeps no configuration,
// holds none to write, or saveFile is not a regular file) or RVH_ACQUIRE.
int rvhostConfigTransfer(rv::IHwDev* dev, size_t index, const std::string& saveFile, const std::string& loadFile);

#endif // RVHOST_CONFIG_H
