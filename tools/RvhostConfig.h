// rvhost: the configuration a device keeps in its own memory. The bytes of a
// file stand for the host's serialised settings: --config-to-device stores
// them in the device (printing the progress the device reports),
// --config-from-device writes what the device holds to a file.
#ifndef RVHOST_CONFIG_H
#define RVHOST_CONFIG_H

#include "rv/IHwDev.h"

#include <string>

// "stored", "none stored" or "not kept in the device" (chip devices only).
const char* rvhostStoredConfig(rv::IHwDev* dev);

// Saves saveFile (when not empty) into the device, then loads the device's
// configuration into loadFile (when not empty). 0 when both went well, else
// a message was printed and non-zero is returned.
int rvhostConfigTransfer(rv::IHwDev* dev, const std::string& saveFile, const std::string& loadFile);

#endif // RVHOST_CONFIG_H
