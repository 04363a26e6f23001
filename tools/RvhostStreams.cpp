#include "RvhostStreams.h"

#include "RvhostAcq.h"
#include "RvhostFiles.h"

#include "rv/IFileType.h"

#include "oldfw/UMpx2DevPar.h"
#include "runtime/FileUtils.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr u32 RVHOST_STREAMS_FORMAT_STREAMS = 2; // compressed frame streams

// The parallel older-firmware device behind dev, or null. The private
// interface tells an older-firmware device and leads to its class; of
// those, only the parallel one lists compressed streams among its data
// formats.
HwOvarin::UMpx2DevPar* parallelOldFwDevice(rv::IHwDevMpx* dev)
{
    rv::IObject* priv = dev->privateInterface();
    if (!priv || priv->getObjectID() != IOvqMpx2Dev::OBJECT_ID ||
        std::strcmp(priv->getObjectName(), "OvarinUMpx2DevPrivateInterface") != 0)
        return nullptr;
    // the older-firmware device whose private interface this is: it must be
    // dev itself
    auto* device = static_cast<HwOvarin::UMpx2Dev*>(static_cast<IOvqMpx2Dev*>(priv));
    if (static_cast<rv::IHwDevMpx*>(device) != dev)
        return nullptr;
    rv::_DevMpxInfo info;
    std::memset(&info, 0, sizeof info);
    if (dev->devMpxInfo(&info) != 0)
        return nullptr;
    for (u32 f : info.dataFormats)
        if (f == RVHOST_STREAMS_FORMAT_STREAMS)
            return static_cast<HwOvarin::UMpx2DevPar*>(device);
    return nullptr;
}

} // namespace

int rvhostEnableFastMode(rv::IHwDevMpx* dev, size_t index)
{
    HwOvarin::UMpx2DevPar* parallel = parallelOldFwDevice(dev);
    if (!parallel) {
        std::fprintf(stderr, "rvhost: --mode fast needs a parallel older-firmware Timepix board (--sim "
                             "km9:SERIAL); device #%zu is not one\n",
                     index);
        return RVH_USAGE;
    }
    const int rc = parallel->enableDataCompression(true);
    if (rc != 0) {
        std::fprintf(stderr, "rvhost: device #%zu refused the fast mode (%d)\n", index, rc);
        return RVH_ACQUIRE;
    }
    return RVH_OK;
}

int rvhostSaveStreams(rv::IHwDev* dev, const std::string& path)
{
    rv::IData* data = dev ? dev->lastData() : nullptr;
    if (!data || !data->canCastToDataFormat(RVHOST_STREAMS_FORMAT_STREAMS)) {
        std::fprintf(stderr, "rvhost: --save-streams: the device holds no compressed frame streams\n");
        return RVH_ACQUIRE;
    }
    auto* streams = static_cast<rv::ICompressedTpxStreams*>(data);
    // the streams append to a file: this run's series makes new ones,
    // renamed over the old ones when whole
    RvhostSaveFile file(path, "--save-streams", {".idx"});
    if (!file.begin())
        return RVH_ACQUIRE;
    const std::string index = path + ".idx";
    int rc = streams->save(file.staged().c_str(), 0, 0);
    if (rc != 0) {
        std::fprintf(stderr, "rvhost: cannot save %s (%d)\n", path.c_str(), rc);
        file.abandon();
        return RVH_ACQUIRE;
    }
    if (!file.commit())
        return RVH_ACQUIRE;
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
