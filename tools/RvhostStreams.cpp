#include "RvhostStreams.h"

#include "RvhostAcq.h"

#include "rv/IFileType.h"

#include "oldfw/UMpx2DevPar.h"
#include "runtime/FileUtils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr u32 FORMAT_STREAMS = 2; // compressed frame streams

// The parallel older-firmware device behind dev, or null. The private
// interface tells an older-firmware device; of those, only the parallel one
// lists compressed streams among its data formats.
HwOvarin::UMpx2DevPar* parallelOldFwDevice(rv::IHwDevMpx* dev)
{
    rv::IObject* priv = dev->privateInterface();
    if (!priv || priv->getObjectID() != IOvqMpx2Dev::OBJECT_ID ||
        std::strcmp(priv->getObjectName(), "OvarinUMpx2DevPrivateInterface") != 0)
        return nullptr;
    rv::_DevMpxInfo info;
    std::memset(&info, 0, sizeof info);
    if (dev->devMpxInfo(&info) != 0)
        return nullptr;
    bool streams = false;
    for (u32 f : info.dataFormats)
        streams = streams || f == FORMAT_STREAMS;
    if (!streams)
        return nullptr;
    auto* serial = static_cast<HwOvarin::UMpx2Dev*>(static_cast<IOvqMpx2Dev*>(priv));
    return static_cast<HwOvarin::UMpx2DevPar*>(serial);
}

} // namespace

int rvhostEnableFastMode(rv::IHwDevMpx* dev, size_t index)
{
    HwOvarin::UMpx2DevPar* par = parallelOldFwDevice(dev);
    if (!par) {
        std::fprintf(stderr, "rvhost: --mode fast needs a parallel older-firmware Timepix board (--sim-ftdi "
                             "km9:SERIAL); device #%zu is not one\n",
                     index);
        return RVH_USAGE;
    }
    // the device's own virtual operation, called through its slot as a host does
    const int rc = par->enableDataCompression(true);
    if (rc != 0) {
        std::fprintf(stderr, "rvhost: device #%zu refused the fast mode (%d)\n", index, rc);
        return RVH_ACQUIRE;
    }
    return RVH_OK;
}

int rvhostSaveStreams(rv::IHwDev* dev, const std::string& path)
{
    rv::IData* data = dev ? dev->lastData() : nullptr;
    if (!data || !data->canCastToDataFormat(FORMAT_STREAMS)) {
        std::fprintf(stderr, "rvhost: --save-streams: the device holds no compressed frame streams\n");
        return RVH_ACQUIRE;
    }
    auto* streams = static_cast<rv::ICompressedTpxStreams*>(data);
    // the streams append to a file: this run's series makes a new one
    const std::string index = path + ".idx";
    for (const std::string& p : {path, index}) {
        if (std::remove(p.c_str()) != 0 && errno != ENOENT) {
            std::fprintf(stderr, "rvhost: cannot replace %s: %s\n", p.c_str(), std::strerror(errno));
            return RVH_ACQUIRE;
        }
    }
    createFilePath(path.c_str());
    int rc = streams->save(path.c_str(), 0, 0);
    if (rc != 0) {
        std::fprintf(stderr, "rvhost: cannot save %s (%d)\n", path.c_str(), rc);
        return RVH_ACQUIRE;
    }
    const long long inFile = static_cast<long long>(streams->getCountInFile(path.c_str()));
    std::printf("streams: saved %s and %s, %lld frame(s) in the file\n", path.c_str(), index.c_str(), inFile);
    if (inFile <= 0)
        return inFile == 0 && streams->count() == 0 ? RVH_OK : RVH_ACQUIRE;
    const unsigned long long last = static_cast<unsigned long long>(inFile - 1);
    rc = streams->load(path.c_str(), last);
    rv::IMpxFrame* frame = rc == 0 ? streams->loadedMpxFrame() : nullptr;
    std::printf("streams: reloaded frame %llu: %s\n", last, frame ? "yes" : "no");
    if (!frame)
        return RVH_ACQUIRE;
    frame->destroy(); // the loaded frame is the host's
    return RVH_OK;
}
