#include "RvhostStreams.h"

#include "RvhostAcq.h"
#include "RvhostFiles.h"

#include "rv/IFileType.h"

#include "oldfw/UMpx2DevPar.h"
#include "runtime/FileUtils.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr u32 RVHOST_STREAMS_FORMAT_STREAMS = 2; // compressed frame streams

// Whether dev is the parallel older-firmware device. The private interface
// tells an older-firmware device; of those, only the parallel one lists
// compressed streams among its data formats.
bool isParallelOldFwDevice(rv::IHwDevMpx* dev)
{
    rv::IObject* priv = dev->privateInterface();
    if (!priv || priv->getObjectID() != IOvqMpx2Dev::OBJECT_ID ||
        std::strcmp(priv->getObjectName(), "OvarinUMpx2DevPrivateInterface") != 0)
        return false;
    rv::_DevMpxInfo info;
    std::memset(&info, 0, sizeof info);
    if (dev->devMpxInfo(&info) != 0)
        return false;
    for (u32 f : info.dataFormats)
        if (f == RVHOST_STREAMS_FORMAT_STREAMS)
            return true;
    return false;
}

// Calls the device's enableDataCompression through its slot in the device
// object's vtable, as a host that knows the device class's slots does: the
// host holds no type information of the plug-in's classes. The slot comes
// from the pointer to the operation (Itanium C++ ABI: a pointer to a
// virtual operation holds 1 + the slot's byte offset in the vtable of the
// class, and no this-adjustment for an operation of its primary chain).
int callEnableDataCompression(rv::IHwDevMpx* dev, bool on)
{
    int (HwOvarin::UMpx2DevPar::*op)(bool) = &HwOvarin::UMpx2DevPar::enableDataCompression;
    struct {
        uintptr_t ptr;
        ptrdiff_t adj;
    } rep;
    static_assert(sizeof op == sizeof rep, "a pointer to a member operation is two words");
    std::memcpy(&rep, &op, sizeof rep);
    if ((rep.ptr & 1) == 0 || rep.adj != 0)
        return -1;
    // the device object itself, whose first word points to that vtable
    void* self = dynamic_cast<void*>(static_cast<rv::IHwDev*>(dev));
    void* const* vtable = *static_cast<void* const* const*>(self);
    using Slot = int (*)(void*, bool);
    Slot slot = reinterpret_cast<Slot>(vtable[(rep.ptr - 1) / sizeof(void*)]);
    return slot(self, on);
}

} // namespace

int rvhostEnableFastMode(rv::IHwDevMpx* dev, size_t index)
{
    if (!isParallelOldFwDevice(dev)) {
        std::fprintf(stderr, "rvhost: --mode fast needs a parallel older-firmware Timepix board (--sim "
                             "km9:SERIAL); device #%zu is not one\n",
                     index);
        return RVH_USAGE;
    }
    const int rc = callEnableDataCompression(dev, true);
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
