// rvhost --dromlet: the plug-in's Dromlet table through the C driver.
#include "RvhostDromlet.h"

#include "DromletDriver.h"
#include "RvhostAcq.h"
#include "RvhostFiles.h"
#include "data/MatrixFile.h"
#include "runtime/FileUtils.h"
#include "rv/IHwLib.h"

#include <cerrno>
#include <dlfcn.h>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// runDromlet passes this as onFrame's user pointer. Once failed is set it stays set: later frames
// are still printed but no longer saved, and runDromlet turns it into RVH_ACQUIRE.
struct FrameSink {
    const DromletOptions* o;
    unsigned width;
    bool failed;
};

void onFrame(int frame, const short* data, unsigned size, void* user)
{
    auto* sink = static_cast<FrameSink*>(user);
    size_t nonZero = 0;
    double sum = 0;
    for (unsigned i = 0; i < size; i++) {
        nonZero += data[i] != 0;
        // The pixels arrive as signed shorts; the cast reads them as 16-bit unsigned values, so a
        // stored -1 adds 65535 to the sum instead of lowering it.
        sum += static_cast<unsigned short>(data[i]);
    }
    std::printf("frame %d: %u pixels, %zu non-zero pixels, sum %.15g\n", frame, size, nonZero, sum);
    if (sink->o->saveFrames.empty() || sink->failed)
        return;
    char num[16];
    // Padding to four digits keeps the files in frame order when sorted by name: prefix "run" and
    // frame 7 give "run_0007.txt".
    std::snprintf(num, sizeof num, "_%04d", frame);
    const std::string path = sink->o->saveFrames + num + ".txt";
    // rvhostSaveMatrix takes a non-const pointer while the frame arrives as const, so it gets a
    // copy.
    std::vector<short> copy(data, data + size);
    if (!rvhostSaveMatrix(path, DT_U16, copy.data(), size, sink->width)) {
        sink->failed = true;
    } else {
        std::printf("   saved as %s\n", path.c_str());
    }
}

} // namespace

int runDromlet(const std::string& plugin, const DromletOptions& o)
{
    DromletPlugin p{};
    char err[512] = "";
    if (dromletLoad(plugin.c_str(), &p, err, sizeof err) != 0) {
        std::fprintf(stderr, "rvhost: cannot take the Dromlet table of %s: %s\n", plugin.c_str(), err);
        return RVH_PLUGIN;
    }
    Mpx2Funcs* f = p.funcs;
    int count = 0;
    std::vector<int> idx(1);
    // a first call with no room answers the device count
    int rc = f->hwFindDevices(idx.data(), &count);
    // With three devices the first call answers -1 and a count of 3, so idx grows to three
    // elements before the second call. A failure that gives no count is not tried again.
    if (rc == -1 && count > 0) {
        idx.resize(static_cast<size_t>(count));
        rc = f->hwFindDevices(idx.data(), &count);
    }
    std::printf("hwFindDevices: %d, devices: %d\n", rc, count);
    int exitCode = RVH_OK;
    const int dev = static_cast<int>(o.device);
    if (rc != 0 || dev >= count) {
        std::fprintf(stderr, "rvhost: no Dromlet device %zu\n", o.device);
        // No device at all gives RVH_OPEN; an index past those found, such as device 2 of 2, is a
        // usage error.
        exitCode = count == 0 ? RVH_OPEN : RVH_USAGE;
    } else {
        std::printf("hwInit: %d\n", f->hwInit(dev));
        // Zeroed first: if the call leaves the record untouched, the interface name prints as
        // empty and a pixelCount of 0 skips the acquisition below.
        _DevInfoPix info{};
        f->hwGetDevInfo(dev, &info);
        std::printf("device %d: %s, %u chips, %u pixels, width %u, chip %s\n", dev,
                    info.ifaceName ? info.ifaceName : "", info.chipCount, info.pixelCount, info.width, info.chipID);
        std::printf("   values %u %u %u %u %u %u %u %u %g %g %g %g %g %u %g %g\n", info.value12, info.value16,
                    info.value96, info.value100, info.value104, info.value108, info.value112, info.value116,
                    info.value120, info.value128, info.value136, info.value144, info.value152, info.value160,
                    info.value168, info.value176);
        unsigned size = 0;
        f->hwGetChipIDs(dev, nullptr, &size);
        // The call above only asks for the size. The extra zero byte ends the last ID even if the
        // table wrote no end, so strlen stays inside the buffer. IDs "A1" and "B2", each with its
        // zero byte, take 6 bytes and are read at offsets 0 and 3.
        std::vector<char> ids(size + 1, '\0');
        if (f->hwGetChipIDs(dev, ids.data(), &size) == 0)
            for (unsigned i = 0; i < size; i += static_cast<unsigned>(std::strlen(&ids[i])) + 1)
                std::printf("   chip ID: %s\n", &ids[i]);
        if (o.biasGiven) {
            double v = o.bias;
            std::printf("HV %g V: %d\n", v, f->hwSetHwInfo(dev, 0, &v, sizeof v));
        }
        if (o.frames > 0 && info.pixelCount > 0) {
            std::vector<short> m(info.pixelCount);
            FrameSink sink{&o, info.width, false};
            int taken = 0;
            f->hwSetCallbackData(dev, dev);
            // In milliseconds, with a margin of 10 s over the exposure: a time of 0.5 s gives
            // 10500.
            const unsigned waitMs = static_cast<unsigned>(o.time * 1000) + 10000;
            int arc = dromletAcquire(f, dev, static_cast<int>(o.frames), o.time, m.data(), info.pixelCount, waitMs,
                                     &onFrame, &sink, &taken);
            std::printf("frames: %d of %u, %d%s%s\n", taken, o.frames, arc, arc ? ": " : "",
                        arc ? f->hwGetLastDevError(dev) : "");
            if (arc != 0 || sink.failed)
                exitCode = RVH_ACQUIRE;
        }
        std::printf("hwCloseDevice: %d\n", f->hwCloseDevice(dev));
    }
    // An index out of range equals no i, so every device counted is then closed here.
    for (int i = 0; i < count; i++)
        if (i != dev)
            f->hwCloseDevice(i);
    // The table never closes the library; the devices it made go with its
    // close before the plug-in is unloaded.
    auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(p.handle, "rvGetHwLib"));
    if (entry && entry())
        entry()->close();
    dromletUnload(&p);
    return exitCode;
}
