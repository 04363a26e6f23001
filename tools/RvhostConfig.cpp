#include "RvhostConfig.h"

#include "RvhostFiles.h"

#include "TestSettings.h"
#include "TestTarvo.h"

#include <cstdio>
#include <vector>

namespace {

rv::IHwDevMpx* chipDevice(rv::IHwDev* dev)
{
    const u32 type = dev ? dev->deviceType() : 0;
    if (type < rv::DEVTYPE_MPX2 || type > rv::DEVTYPE_TPX2)
        return nullptr;
    return static_cast<rv::IHwDevMpx*>(dev);
}

// Event 10: progress of a save, in percent.
void saveProgress(u32 event, long arg, void*)
{
    if (event == 10)
        std::printf("config save progress: %ld%%\n", arg);
}

} // namespace

const char* rvhostStoredConfig(rv::IHwDev* dev)
{
    rv::IHwDevMpx* mpx = chipDevice(dev);
    if (!mpx || !mpx->isConfigurationInDeviceSupported())
        return "not kept in the device";
    return mpx->hasConfigurationInDevice() ? "stored" : "none stored";
}

int rvhostConfigTransfer(rv::IHwDev* dev, const std::string& saveFile, const std::string& loadFile)
{
    rv::IHwDevMpx* mpx = chipDevice(dev);
    if (!mpx || !mpx->isConfigurationInDeviceSupported()) {
        std::fprintf(stderr, "rvhost: the device keeps no configuration of its own\n");
        return 1;
    }
    if (!saveFile.empty()) {
        std::string bytes;
        // a folder would read as no bytes at all: an empty configuration stored
        if (!rvhostRegularFile(saveFile, "--config-to-device", false))
            return 1;
        bytes = TestTarvo::readFile(saveFile);
        TestSettingsBin settings(std::vector<u8>(bytes.begin(), bytes.end()));
        dev->setEventFunc(&saveProgress, nullptr);
        const int rc = mpx->saveConfigurationToDevice(&settings);
        dev->setEventFunc(nullptr, nullptr);
        std::printf("config save: %d (%zu bytes)%s%s\n", rc, bytes.size(), rc ? " " : "", rc ? dev->lastError() : "");
        if (rc != 0)
            return 1;
        std::printf("config in device: %s\n", rvhostStoredConfig(dev));
    }
    if (!loadFile.empty()) {
        TestSettingsBin settings;
        const int rc = mpx->loadConfigurationFromDevice(&settings);
        const std::vector<u8> image = settings.image();
        std::printf("config load: %d (%zu bytes)%s%s\n", rc, rc ? 0 : image.size(), rc ? " " : "",
                    rc ? dev->lastError() : "");
        if (rc != 0)
            return 1;
        if (!rvhostSaveText(loadFile, "--config-from-device", std::string(image.begin(), image.end())))
            return 1;
    }
    return 0;
}
