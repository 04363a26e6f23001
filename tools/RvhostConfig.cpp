/*
 * Moves a chip device's configuration between a host file and the device's own storage, and
 * reports whether one is stored there. Both entry points first narrow the device to the chip
 * interface and ask whether it can keep a configuration. A store runs before a load, and the first
 * failure ends the call with an exit code.
 */
#include "RvhostConfig.h"

#include "RvhostAcq.h"
#include "RvhostFiles.h"

#include "TestSettings.h"
#include "TestTarvo.h"

#include <cstdio>
#include <vector>

namespace {

rv::IHwDevMpx* chipDevice(rv::IHwDev* dev)
{
    // A null device counts as type 0. The cast below has no run-time check, so this range, both
    // ends included, is what decides it; a chip type numbered outside it gets null.
    const u32 type = dev ? dev->deviceType() : 0;
    if (type < rv::DEVTYPE_MPX2 || type > rv::DEVTYPE_TPX2)
        return nullptr;
    return static_cast<rv::IHwDevMpx*>(dev);
}

// Event 10: progress of a store, in percent.
void storeProgress(u32 event, long arg, void*)
{
    if (event == 10)
        std::printf("config to device progress: %ld%%\n", arg);
}

} // namespace

const char* rvhostStoredConfig(rv::IHwDev* dev)
{
    rv::IHwDevMpx* mpx = chipDevice(dev);
    if (!mpx || !mpx->isConfigurationInDeviceSupported())
        return "not kept in the device";
    return mpx->hasConfigurationInDevice() ? "stored" : "none stored";
}

int rvhostConfigTransfer(rv::IHwDev* dev, size_t index, const std::string& saveFile, const std::string& loadFile)
{
    rv::IHwDevMpx* mpx = chipDevice(dev);
    if (!mpx || !mpx->isConfigurationInDeviceSupported()) {
        std::fprintf(stderr, "rvhost: device #%zu keeps no configuration of its own\n", index);
        return RVH_USAGE;
    }
    if (!saveFile.empty()) {
        std::string bytes;
        // a folder would read as no bytes at all: an empty configuration stored
        if (!rvhostRegularFile(saveFile, "--config-to-device", false))
            return RVH_USAGE;
        bytes = TestTarvo::readFile(saveFile);
        TestSettingsBin settings(std::vector<u8>(bytes.begin(), bytes.end()));
        dev->setEventFunc(&storeProgress, nullptr);
        const int rc = mpx->saveConfigurationToDevice(&settings);
        // Unhooked at once, so that later events of the device do not reach the progress printer.
        dev->setEventFunc(nullptr, nullptr);
        std::printf("config to device: %d (%zu bytes)%s%s\n", rc, bytes.size(), rc ? " " : "",
                    rc ? dev->lastError() : "");
        if (rc != 0)
            return RVH_ACQUIRE;
        std::printf("config in device: %s\n", rvhostStoredConfig(dev));
    }
    // With both file names given, this reads back what was just stored, since a failed store has
    // already returned.
    if (!loadFile.empty()) {
        // nothing stored is no failure of the device: there is nothing to write
        if (!mpx->hasConfigurationInDevice()) {
            std::fprintf(stderr, "rvhost: --config-from-device: device #%zu holds no settings (none stored; "
                                 "--config-to-device FILE stores some): %s not written\n",
                         index, loadFile.c_str());
            return RVH_USAGE;
        }
        TestSettingsBin settings;
        const int rc = mpx->loadConfigurationFromDevice(&settings);
        const std::vector<u8> image = settings.image();
        // On failure the size prints as 0, whatever the image holds, followed by the device's
        // error text.
        std::printf("config from device: %d (%zu bytes)%s%s\n", rc, rc ? 0 : image.size(), rc ? " " : "",
                    rc ? dev->lastError() : "");
        if (rc != 0)
            return RVH_ACQUIRE;
        // Building the string from the iterator range keeps zero bytes, which a C string would cut
        // at.
        if (!rvhostSaveText(loadFile, "--config-from-device", std::string(image.begin(), image.end())))
            return RVH_ACQUIRE;
    }
    return RVH_OK;
}
