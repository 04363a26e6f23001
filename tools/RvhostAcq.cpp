#include "RvhostAcq.h"
#include "RvhostFiles.h"
#include "RvhostHitCounter.h"
#include "RvhostSignals.h"
#include "RvhostStreams.h"

#include "HostParams.h"
#include "TestRawDataFile.h"
#include "TestTarvo.h"

#include "rv/IFileType.h"

#include "runtime/FileUtils.h"
#include "rv/IData.h"
#include "rv/IHwDevMpx3.h"
#include "rv/IHwDevTpx2.h"
#include "rv/IHwDevTpx3.h"
#include "rv/IParam.h"
#include "rv/IPixels.h"
#include "rv/ITarvo.h"
#include "rv/Values.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Data formats of the objects lastData returns.
constexpr u32 FORMAT_FRAME = 1;
constexpr u32 FORMAT_STREAMS = 2;
constexpr u32 FORMAT_TPX3_PIXELS = 3;
// Flag of a hit container's save: a raw stream file without the board's
// filler words (the stream bytes that came, not the blocks they filled).
constexpr u32 SAVE_FILTERED = 1;

// Device events.
enum : u32 {
    EV_FRAME_DONE = 1,
    EV_ACQ_DONE = 2,
    EV_NEW_BLOCK = 3,
    EV_ERROR = 4,
    EV_ACQ_STOPPED = 6,
    EV_STATUS = 8,
};

// The three counters packed into each 64-bit pixel of a Timepix3 frame.
struct Tpx3Field {
    unsigned shift;
    u64 mask;
};
const Tpx3Field TPX3_FIELDS[3] = {{0, 0x3FFF}, {14, 0x3FF}, {24, 0x1F}};

// How a Timepix2 device packs its four counters A, B, C, D into a frame's
// 32-bit pixel by the chip's operation mode: each counter's first bit and
// bit count (0: not read in that mode).
struct Tpx2Packing {
    unsigned shift[4];
    unsigned bits[4];
};
const Tpx2Packing& tpx2Packing(int opMode)
{
    static const Tpx2Packing abcd = {{0, 10, 20, 24}, {10, 10, 4, 4}};  // modes 0, 8
    static const Tpx2Packing adbc = {{0, 14, 24, 10}, {10, 10, 4, 4}};  // modes 1, 9
    static const Tpx2Packing ad = {{0, 0, 0, 10}, {10, 0, 0, 4}};       // 2, 3, 5, 7, 10, 11
    static const Tpx2Packing a = {{0, 0, 0, 0}, {10, 0, 0, 0}};         // 4, 6
    static const Tpx2Packing none = {{0, 0, 0, 0}, {0, 0, 0, 0}};       // 12 to 15
    switch (opMode) {
    case 0: case 8: return abcd;
    case 1: case 9: return adbc;
    case 4: case 6: return a;
    case 2: case 3: case 5: case 7: case 10: case 11: return ad;
    default: return none;
    }
}

const char* tpx3FieldName(u8 opMode, int field)
{
    static const char* const toa[3] = {"ToA", "ToT", "FToA"};
    static const char* const event[3] = {"iToT", "EventCount", "HitCount"};
    return (opMode == 2 ? event : toa)[field];
}

std::string framePath(const std::string& prefix, u32 index, const char* field)
{
    char num[16];
    std::snprintf(num, sizeof num, "_%04u", index);
    return prefix + num + (field ? std::string("_") + field : std::string()) + ".txt";
}


constexpr int NOT_A_VALUE = INT_MIN;

// Sets a single-valued parameter from its text; 0, NOT_A_VALUE for a text
// that is not a value of the parameter's type (message printed), or the
// parameter's own result.
int setParamText(rv::IParam* p, const std::string& text)
{
    const _DataType t = p->type();
    errno = 0;
    char* end = nullptr;
    const char* c = text.c_str();
    bool ok = !text.empty() && p->itemCount() == 1;
    long long i = 0;
    unsigned long long u = 0;
    double d = 0;
    if (ok && (t == DT_I16 || t == DT_I32 || t == DT_I64)) {
        i = std::strtoll(c, &end, 0);
        const long long lo = t == DT_I16 ? -32768 : t == DT_I32 ? INT_MIN : LLONG_MIN;
        const long long hi = t == DT_I16 ? 32767 : t == DT_I32 ? INT_MAX : LLONG_MAX;
        ok = *end == 0 && errno == 0 && i >= lo && i <= hi;
    } else if (ok && (t == DT_BYTE || t == DT_U16 || t == DT_U32 || t == DT_U64)) {
        u = std::strtoull(c, &end, 0);
        const unsigned long long max =
            t == DT_BYTE ? 0xFF : t == DT_U16 ? 0xFFFF : t == DT_U32 ? 0xFFFFFFFFull : ULLONG_MAX;
        ok = text[0] != '-' && *end == 0 && errno == 0 && u <= max;
    } else if (ok && (t == DT_FLOAT || t == DT_DOUBLE)) {
        d = std::strtod(c, &end);
        ok = *end == 0 && std::isfinite(d);
    } else if (ok && t == DT_BOOL) {
        ok = text == "0" || text == "1" || text == "true" || text == "false";
    } else if (ok && t == DT_CHAR) {
        ok = text.size() == 1;
    } else if (t != DT_STRING) {
        ok = false;
    }
    if (!ok) {
        std::fprintf(stderr, "rvhost: \"%s\" is not a value of parameter %s (type %u, %u item(s))\n", c, p->name(),
                     static_cast<unsigned>(t), p->itemCount());
        return NOT_A_VALUE;
    }
    switch (t) {
    case DT_CHAR: return p->setChar(text[0]);
    case DT_BYTE: return p->setByte(static_cast<u8>(u));
    case DT_I16: return p->setI16(static_cast<i16>(i));
    case DT_U16: return p->setU16(static_cast<u16>(u));
    case DT_I32: return p->setI32(static_cast<i32>(i));
    case DT_U32: return p->setU32(static_cast<u32>(u));
    case DT_I64: return p->setI64(i);
    case DT_U64: return p->setU64(u);
    case DT_FLOAT: return p->setFloat(static_cast<float>(d));
    case DT_DOUBLE: return p->setDouble(d);
    case DT_BOOL: return p->setBOOL(text == "1" || text == "true");
    default: return p->setString(c);
    }
}

// ": " and the system's reason for a write that failed, after err (errno
// as a save left it); "" when err is no reason a write fails for.
std::string writeFailure(int err)
{
    switch (err) {
    case ENOSPC: case EFBIG: case EDQUOT: case EIO: case EROFS: case EACCES: case EPERM: case ENOENT:
        return std::string(": ") + std::strerror(err);
    default:
        return std::string();
    }
}

// A burst comes in whole batches of the device's "BurstFrameCount" frames:
// says so when more frames came than were asked for.
void explainExtraFrames(rv::IHwDevMpx* dev)
{
    rv::IParamMgr* pm = dev->parameters();
    rv::IParam* p = pm ? pm->get("BurstFrameCount") : nullptr;
    if (p)
        std::printf("   (a burst is read in whole batches of BurstFrameCount = %s frames: the count asked for is "
                    "raised to the next whole batch, and a whole number of batches gains one more)\n",
                    paramText(p).c_str());
    else
        std::printf("   (the device reads its series in whole batches: more frames came than were asked for)\n");
}

} // namespace

long long countHitsInRawFile(const std::string& path)
{
    File f(path.c_str(), "rb");
    if (!f)
        return -1;
    std::vector<u8> bytes;
    u8 buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        bytes.insert(bytes.end(), buf, buf + n);
    // the FrontPanel boards' stream: a 16-byte header beginning with 0xDA,
    // then 8-byte packets, 0xB in the first byte's high nibble for a hit,
    // and 4-byte filler words (bytes 0, 1 and 3 0xFF) where not filtered out
    if (bytes.size() < 16 || bytes[0] != 0xDA)
        return -2;
    long long hits = 0;
    for (size_t pos = 16; pos + 4 <= bytes.size();) {
        const u8* w = bytes.data() + pos;
        if (w[0] == 0xFF && w[1] == 0xFF && w[3] == 0xFF) {
            pos += 4;
        } else if ((w[0] >> 4) == 0xB || w[0] == 0x44 || w[0] == 0x55) {
            hits += (w[0] >> 4) == 0xB && pos + 8 <= bytes.size();
            pos += 8;
        } else {
            pos++;
        }
    }
    return hits;
}

struct HostAcquisition::State {
    rv::IHwDevMpx* dev; // null: not a chip device
    AcqOptions opt;
    bool tpx3;
    rv::ITpx3Pixels* pixels = nullptr; // the device's container (not ours)
    // The series object (burst multi-frame, sparse frames) of this
    // measurement: taken once with the first frame, released once at the end.
    rv::IData* series = nullptr;

    // The event callback runs in the device's threads. What it does with
    // the data (decoding and saving hits, showing and saving frames) is done
    // under work; the outcome is kept under mutex, which is held only for
    // moments, so that the wait for the end sees Ctrl-C at once however
    // long the data takes.
    std::mutex work;
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;     // event 2 or 6
    bool stopped = false;   // event 6
    bool stopAsked = false; // stopAcquisition called (a stop signal, an overrun)
    bool overran = false;   // stopped because the device did not end on time
    double allowed = 0;     // s the device was given to end
    bool failed = false;    // event 4, or a frame without data
    std::string failure;
    unsigned long long events = 0; // events received
    unsigned busy = 0;             // events being handled
    bool saveFailed = false;
    // --save-hits: the file the hits are streamed to, renamed over the
    // file asked for at the end
    std::unique_ptr<RvhostSaveFile> hitFile;
    std::unique_ptr<RvhostHitCounter> hitCount; // the hits in it, counted as they are written
    int counterShift = 0; // Medipix3 with both counters: counter 1 starts at this bit (0: one counter)
    u32 frames = 0;        // frames received (shown), each once
    u32 missing = 0;       // frame events whose frame the device did not hand over

    // A frame series stopped by rvhost: which frame the stop cut short, by
    // rvhost's clock (the devices say nothing of it). A frame of a series of
    // single frames is exposed after the previous frame's event has been
    // handled (the first after the start); the first frame that comes after
    // the stop, begun less than its time before the stop, was exposed only
    // until then. A device whose full frames came sooner than their time
    // (exposures that overlap the handling, or a board whose time runs
    // faster) is not judged.
    using Clock = std::chrono::steady_clock;
    Clock::time_point frameStart; // the frame to come began (about)
    Clock::time_point stopAt;     // stopAcquisition called (with stopAsked)
    bool frameAfterStop = false;  // a frame came after the stop
    bool clockJudges = true;      // rvhost's clock measures the device's exposures
    std::vector<rv::_Tpx3Pixel> firstHits;

    static void eventFunc(u32 event, long arg, void* user)
    {
        static_cast<State*>(user)->onEvent(event, arg);
    }

    void fail(const std::string& text)
    {
        std::lock_guard<std::mutex> lk(mutex);
        if (!failed)
            failure = text;
        failed = true;
    }

    bool hasFailed()
    {
        std::lock_guard<std::mutex> lk(mutex);
        return failed;
    }

    std::string devError() const
    {
        const char* e = dev->lastError();
        return e && *e ? e : "no error text from the device";
    }

    void onEvent(u32 event, long arg)
    {
        bool cutShort = false;
        double exposed = 0;
        {
            std::lock_guard<std::mutex> lk(mutex);
            events++;
            busy++;
            if (event == EV_FRAME_DONE && !opt.dataDriven) {
                const Clock::time_point now = Clock::now();
                const double sinceStart = std::chrono::duration<double>(now - frameStart).count();
                if (stopAsked && !frameAfterStop && now >= stopAt) {
                    frameAfterStop = true;
                    exposed = std::chrono::duration<double>(stopAt - frameStart).count();
                    // (a frame whose time was over by the stop is whole)
                    cutShort = clockJudges && stopAt >= frameStart && exposed < opt.time * 0.99;
                } else if (!stopAsked && sinceStart < opt.time * 0.9) {
                    clockJudges = false; // came sooner than its time allows
                }
            }
        }
        onData(event, arg, cutShort ? std::max(exposed, 0.0) : -1.0);
        const std::string text = event == EV_ERROR ? devError() : std::string();
        std::lock_guard<std::mutex> lk(mutex);
        busy--;
        if (event == EV_FRAME_DONE)
            frameStart = Clock::now(); // the next frame's exposure begins
        switch (event) {
        case EV_ERROR:
            if (!failed)
                failure = text;
            failed = true;
            if (opt.dataDriven) // no end event follows
                changed.notify_all();
            break;
        case EV_ACQ_STOPPED:
        case EV_ACQ_DONE:
            stopped = stopped || event == EV_ACQ_STOPPED;
            ended = true;
            changed.notify_all();
            break;
        default:
            break;
        }
    }

    // What an event brings: hits, a frame, a status. cutExposure: s a frame
    // cut short by the stop was exposed (negative: a whole frame).
    void onData(u32 event, long arg, double cutExposure)
    {
        std::lock_guard<std::mutex> lk(work);
        if (opt.dataDriven && !pixels) { // a container made by the start
            rv::IData* data = dev->lastData();
            if (data && data->dataFormat() == FORMAT_TPX3_PIXELS)
                pixels = static_cast<rv::ITpx3Pixels*>(data);
        }
        if (opt.dataDriven && pixels) {
            if (event == EV_NEW_BLOCK && !opt.saveHits.empty()) {
                // While saving, each save consumes the new blocks into the
                // file; the event passed on below then decodes nothing.
                errno = 0;
                const bool saved = pixels->save(hitFile->staged().c_str(), 0, SAVE_FILTERED) == 0;
                if (!saved && !saveFailed) {
                    std::fprintf(stderr, "rvhost: cannot save hits to %s%s\n", opt.saveHits.c_str(),
                                 writeFailure(errno).c_str());
                    saveFailed = true;
                }
                // the hits are counted as they are written, in the file written
                // (which a save that succeeded has made)
                if (hitCount && !saveFailed && !hitCount->update(saved)) {
                    std::fprintf(stderr, "rvhost: cannot save hits to %s: %s\n", opt.saveHits.c_str(),
                                 hitCount->problem().c_str());
                    saveFailed = true;
                }
                if (firstHits.empty())
                    takeFirstHits();
            }
            pixels->onEvent(static_cast<int>(event));
        }
        if (event == EV_FRAME_DONE && !opt.dataDriven)
            onFrame(static_cast<u32>(arg), cutExposure);
        if (event == EV_STATUS) {
            const char* text = dev->deviceStatusText();
            if (arg != 0 && text && *text)
                std::printf("device status: %ld %s\n", arg, text);
        }
    }

    void releaseSeries()
    {
        std::lock_guard<std::mutex> lk(work);
        if (series)
            series->destroy();
        series = nullptr;
    }

    void takeFirstHits()
    {
        u64 n = std::min<u64>(pixels->pixelCount(), opt.showHits);
        firstHits.resize(n);
        if (n && pixels->pixels(firstHits.data(), n) != 0)
            firstHits.clear();
    }

    // A frame event: the frame shown (and saved), counted once it is; a
    // frame the device does not hand over fails the run.
    void onFrame(u32 index, double cutExposure)
    {
        rv::IData* data = series ? series : dev->lastData();
        if (!data) {
            std::printf("frame %u: no data\n", index);
            missingFrame(index, devError());
            return;
        }
        if (opt.fast && data->dataFormat() == FORMAT_STREAMS) {
            // compressed frame streams of a fast series (the host's multi-frames share
            // the format number, so only a fast series is taken for them): the frame
            // decoded from its stream
            rv::IMpxFrame* frame = static_cast<rv::ICompressedTpxStreams*>(data)->streamAsMpxFrame(index);
            if (!frame) {
                std::printf("frame %u: no stream\n", index);
                missingFrame(index, devError());
                return;
            }
            showFrame(frame, index, cutExposure);
            frame->destroy();
            return;
        }
        if (data->dataFormat() != FORMAT_FRAME) {
            // a series object (burst multi-frame, sparse frames): frame by frame
            series = data;
            rv::IMpxFrame* frame = series->asIMpxFrame(index);
            if (!frame) {
                // The device may have moved its frames into a larger object
                // (a burst's storage grows as the frames come): the one it
                // holds now is taken in place of the one held so far.
                rv::IData* now = dev->lastData();
                rv::IMpxFrame* fromNow = now && now != series && now->dataFormat() == series->dataFormat()
                                             ? now->asIMpxFrame(index)
                                             : nullptr;
                if (fromNow) {
                    series->destroy();
                    series = now;
                    frame = fromNow;
                } else if (now) {
                    now->destroy(); // (the same object again, or one without the frame)
                }
            }
            if (!frame) {
                std::printf("frame %u: data object of format %u without frame %u\n", index, data->dataFormat(),
                            index);
                missingFrame(index, "the device's data holds no frame " + std::to_string(index));
                return;
            }
            // (the series' frames are not judged as cut short: rvhost's clock
            // does not see their exposures)
            showFrame(frame, index, -1.0);
            frame->destroy();
            return;
        }
        auto* frame = static_cast<rv::IMpxFrame*>(data);
        showFrame(frame, index, cutExposure);
        frame->destroy();
    }

    void missingFrame(u32 index, const std::string& why)
    {
        missing++;
        fail("frame " + std::to_string(index) + " was not received: " + why);
    }

    // What is said of a frame cut short (printed under it and saved beside it).
    std::string cutShortText(double exposed) const
    {
        char text[200];
        std::snprintf(text, sizeof text, "cut short by the stop: exposed about %.1f s of %g s (by rvhost's clock)",
                      exposed, opt.time);
        return text;
    }

    // The .info saved beside a frame cut short; "" for a whole frame.
    std::string frameInfo(u32 index, double cutExposure) const
    {
        if (cutExposure < 0)
            return std::string();
        char text[400];
        std::snprintf(text, sizeof text,
                      "[FrameInfo]\nFrame=%u\nAcqTime=%g\nExposure=%.1f\nCutShort=1\nNote=%s\n", index, opt.time,
                      cutExposure, cutShortText(cutExposure).c_str());
        return text;
    }

    void showFrame(rv::IMpxFrame* frame, u32 index, double cutExposure)
    {
        frames++;
        const std::string info = frameInfo(index, cutExposure);
        // said under the frame's line, whatever else follows it
        const std::string cutLine = cutExposure < 0 ? std::string() : "   " + cutShortText(cutExposure) + "\n";
        rv::RefDataBuff<u8> buf;
        frame->pixelBuffer(&buf, 0.0);
        const u8 type = frame->frameType();
        const size_t count = static_cast<size_t>(frame->pixelCount());
        const size_t width = frame->width();
        const size_t size = type == 2 ? 2 : type == 5 ? 4 : type == 7 || type == 9 ? 8 : 0;
        std::printf("frame %u: %u x %u", index, frame->width(), frame->height());
        if (!size || !buf.data() || buf.byteSize() < count * size) {
            std::printf(", pixel data of type %u not shown\n%s", type, cutLine.c_str());
            return;
        }
        const u8* bytes = buf.data();
        size_t nonZero = 0;
        if (type == 7) { // Timepix3: three counters per pixel
            std::vector<u32> fields[3];
            u64 sums[3] = {0, 0, 0};
            for (int k = 0; k < 3; k++)
                fields[k].resize(count);
            for (size_t i = 0; i < count; i++) {
                u64 v;
                std::memcpy(&v, bytes + i * 8, 8);
                nonZero += v != 0;
                for (int k = 0; k < 3; k++) {
                    fields[k][i] = static_cast<u32>((v >> TPX3_FIELDS[k].shift) & TPX3_FIELDS[k].mask);
                    sums[k] += fields[k][i];
                }
            }
            std::printf(", %zu non-zero pixels; sums: %s %llu, %s %llu, %s %llu\n", nonZero,
                        tpx3FieldName(opt.opMode, 0), static_cast<unsigned long long>(sums[0]),
                        tpx3FieldName(opt.opMode, 1), static_cast<unsigned long long>(sums[1]),
                        tpx3FieldName(opt.opMode, 2), static_cast<unsigned long long>(sums[2]));
            std::fputs(cutLine.c_str(), stdout);
            if (!opt.saveFrames.empty() && !saveFailed) { // one failure is reported, not every file
                for (int k = 0; k < 3 && !saveFailed; k++) {
                    const char* name = tpx3FieldName(opt.opMode, k);
                    if (!rvhostSaveMatrix(framePath(opt.saveFrames, index, name), DT_U32, fields[k].data(), count,
                                          width, info))
                        saveFailed = true;
                }
                if (!saveFailed)
                    std::printf("   saved as %s\n", framePath(opt.saveFrames, index, "*").c_str());
            }
            return;
        }
        if (type == 5 && dev->deviceType() == rv::DEVTYPE_TPX2) { // Timepix2: the counters packed by the mode
            const Tpx2Packing& pk = tpx2Packing(opt.tpx2OpMode < 0 ? 0 : opt.tpx2OpMode);
            u64 sums[4] = {0, 0, 0, 0};
            for (size_t i = 0; i < count; i++) {
                u32 v;
                std::memcpy(&v, bytes + i * 4, 4);
                nonZero += v != 0;
                for (int k = 0; k < 4; k++)
                    if (pk.bits[k])
                        sums[k] += (v >> pk.shift[k]) & ((1u << pk.bits[k]) - 1);
            }
            std::printf(", %zu non-zero pixels; sums:", nonZero);
            const char* names = "ABCD";
            for (int k = 0, n = 0; k < 4; k++)
                if (pk.bits[k])
                    std::printf("%s %c %llu", n++ ? "," : "", names[k], static_cast<unsigned long long>(sums[k]));
            std::printf("\n%s", cutLine.c_str());
            if (!opt.saveFrames.empty() && !saveFailed) {
                const std::string path = framePath(opt.saveFrames, index, nullptr);
                if (rvhostSaveMatrix(path, DT_U32, const_cast<u8*>(bytes), count, width, info))
                    std::printf("   saved as %s\n", path.c_str());
                else
                    saveFailed = true;
            }
            return;
        }
        if (type == 5 && counterShift) { // Medipix3, both counters: one file per counter
            std::vector<u32> counters[2];
            u64 sums[2] = {0, 0};
            const u32 mask = (1u << counterShift) - 1;
            for (int k = 0; k < 2; k++)
                counters[k].resize(count);
            for (size_t i = 0; i < count; i++) {
                u32 v;
                std::memcpy(&v, bytes + i * 4, 4);
                nonZero += v != 0;
                counters[0][i] = v & mask;
                counters[1][i] = v >> counterShift;
                sums[0] += counters[0][i];
                sums[1] += counters[1][i];
            }
            std::printf(", %zu non-zero pixels; sums: counter0 %llu, counter1 %llu\n", nonZero,
                        static_cast<unsigned long long>(sums[0]), static_cast<unsigned long long>(sums[1]));
            std::fputs(cutLine.c_str(), stdout);
            if (!opt.saveFrames.empty() && !saveFailed) {
                const char* names[2] = {"counter0", "counter1"};
                for (int k = 0; k < 2 && !saveFailed; k++)
                    if (!rvhostSaveMatrix(framePath(opt.saveFrames, index, names[k]), DT_U32, counters[k].data(), count,
                                          width, info))
                        saveFailed = true;
                if (!saveFailed)
                    std::printf("   saved as %s\n", framePath(opt.saveFrames, index, "counter*").c_str());
            }
            return;
        }
        double sum = 0;
        for (size_t i = 0; i < count; i++) {
            double v;
            if (type == 2) {
                u16 x;
                std::memcpy(&x, bytes + i * 2, 2);
                v = x;
            } else if (type == 5) {
                u32 x;
                std::memcpy(&x, bytes + i * 4, 4);
                v = x;
            } else {
                std::memcpy(&v, bytes + i * 8, 8);
            }
            nonZero += v != 0;
            sum += v;
        }
        std::printf(", %zu non-zero pixels, sum %.15g\n%s", nonZero, sum, cutLine.c_str());
        double rowAcq[256], rowStart[256];
        if (frame->metaDataRaw("RowAcqTimes", rowAcq, sizeof rowAcq) == 0 &&
            frame->metaDataRaw("RowStartTimes", rowStart, sizeof rowStart) == 0)
            std::printf("   row times: exposure %g .. %g s, start %g .. %g s\n", rowAcq[0], rowAcq[255], rowStart[0],
                        rowStart[255]);
        if (!opt.saveFrames.empty() && !saveFailed) { // one failure is reported, not every file
            std::string path = framePath(opt.saveFrames, index, nullptr);
            _DataType dt = type == 2 ? DT_U16 : type == 5 ? DT_U32 : DT_DOUBLE;
            if (rvhostSaveMatrix(path, dt, const_cast<u8*>(bytes), count, width, info))
                std::printf("   saved as %s\n", path.c_str());
            else
                saveFailed = true;
        }
    }

    // Waits for the end; stops the acquisition on Ctrl-C or when it overruns.
    // False when it did not end.
    bool waitForEnd()
    {
        using clock = std::chrono::steady_clock;
        // The measurement's own time and a generous margin: setting up (a
        // data ring of hundreds of MiB, say) takes seconds on a loaded machine.
        allowed = (opt.dataDriven ? opt.time : opt.time * opt.frames) + 30.0 + 0.5 * opt.frames;
        // After a stop, how long a device may stay silent before it counts as
        // stuck: winding a run down (closing the shutter, reading what the
        // board still holds) takes seconds of its own on a loaded machine.
        const auto STOP_WAIT = std::chrono::seconds(30);
        clock::time_point deadline = clock::now() + std::chrono::duration_cast<clock::duration>(
                                                        std::chrono::duration<double>(allowed));
        bool stopSent = false;
        unsigned long long seen = 0; // events, when last looked at after the stop
        std::unique_lock<std::mutex> lk(mutex);
        while (!ended && !(failed && opt.dataDriven)) {
            changed.wait_for(lk, std::chrono::milliseconds(50));
            const int sig = rvhostStopSignal();
            bool late = clock::now() > deadline;
            if (stopSent) {
                // a device still delivering what came before the stop (and
                // the decoding of it) is not stuck
                if (events != seen || busy) {
                    seen = events;
                    deadline = clock::now() + STOP_WAIT;
                } else if (late) {
                    return false;
                }
            } else if (sig || late) {
                if (sig)
                    std::printf("stopping (%s)...\n", rvhostSignalName(sig));
                else
                    std::printf("acquisition overran its time (%g s), stopping...\n", allowed);
                stopAsked = true;
                stopAt = Clock::now();
                overran = !sig;
                lk.unlock();
                dev->stopAcquisition();
                lk.lock();
                stopSent = true;
                seen = events;
                deadline = clock::now() + STOP_WAIT;
            }
        }
        return true;
    }

    // The hits of the file streamed to, which then replaces the file asked
    // for; -1 after a message. A run without hits saves a file without hits.
    // The file must be the one written, whole: a save that failed, or a file
    // removed, replaced, cut short or changed meanwhile, leaves the file
    // asked for as it was and what was written beside it (.partial).
    long long finishHitFile()
    {
        const std::string& staged = hitFile->staged();
        if (!saveFailed && !hitCount->seen() && !TestTarvo::fileExists(staged)) {
            // a run that sent no block: the container's empty file, else an empty one
            errno = 0;
            if (pixels->save(staged.c_str(), 0, SAVE_FILTERED) != 0) {
                std::fprintf(stderr, "rvhost: cannot save hits to %s%s\n", opt.saveHits.c_str(),
                             writeFailure(errno).c_str());
                saveFailed = true;
            } else if (!TestTarvo::fileExists(staged) && !TestTarvo::writeFile(staged, "")) {
                std::fprintf(stderr, "rvhost: cannot write %s\n", opt.saveHits.c_str());
                saveFailed = true;
            }
        }
        if (!saveFailed && !hitCount->verify()) {
            std::fprintf(stderr, "rvhost: cannot save hits to %s: %s\n", opt.saveHits.c_str(),
                         hitCount->problem().c_str());
            saveFailed = true;
        }
        if (saveFailed) {
            hitFile->abandon();
            return -1;
        }
        const bool raw = getFileExt(staged.c_str()) == std::string("t3r");
        long long hits = raw ? static_cast<long long>(pixels->totalPixelCount()) : hitCount->hits();
        if (raw && hits == 0) {
            // a container that copies the stream into the file without
            // decoding it: the hits are counted in the file
            const long long inFile = countHitsInRawFile(staged);
            hits = inFile == -2 ? 0 : inFile;
        }
        if (hits < 0) {
            std::fprintf(stderr, "rvhost: cannot read %s back\n", opt.saveHits.c_str());
            hitFile->abandon();
            return -1;
        }
        return hitFile->commit() ? hits : -1;
    }

    int summary()
    {
        std::lock_guard<std::mutex> lk(work);
        bool stopped;
        {
            // a run ended by a stop of ours is a stopped run, whichever end event came
            std::lock_guard<std::mutex> state(mutex);
            stopped = this->stopped || stopAsked;
        }
        // a device that had to be stopped because it did not end on time has failed
        const char* mark = overran ? " (stopped: the device did not end on time)" : stopped ? " (stopped)" : "";
        if (overran) {
            char text[160];
            std::snprintf(text, sizeof text, "the device did not end within %g s; rvhost stopped it", allowed);
            fail(text);
        }
        if (!opt.dataDriven) {
            std::printf("frames received: %u of %u%s\n", frames, opt.frames, mark);
            if (missing)
                std::printf("frames not received: %u (their events came without their data)\n", missing);
            if (!hasFailed() && frames < opt.frames && !stopped)
                fail(devError());
        } else if (pixels) {
            long long hits;
            if (opt.saveHits.empty()) {
                hits = static_cast<long long>(pixels->pixelCount());
                takeFirstHits();
            } else {
                hits = finishHitFile();
            }
            if (hits < 0) {
                saveFailed = true;
            } else {
                std::printf("hits received: %lld%s\n", hits, mark);
            }
            if (!firstHits.empty()) {
                std::printf("first hits (x, y: time of arrival, time over threshold):\n");
                for (const rv::_Tpx3Pixel& h : firstHits) {
                    u32 chip = h.index / 65536, pos = h.index % 65536;
                    std::printf("   x %3u, y %3u%s: ToA %.4f ns, ToT %g\n", pos % 256, pos / 256,
                                chip ? (" (chip " + std::to_string(chip) + ")").c_str() : "", h.toa,
                                static_cast<double>(h.tot));
                }
            }
            if (!opt.saveHits.empty() && !saveFailed)
                std::printf("hits saved to %s\n", opt.saveHits.c_str());
        }
        if (hasFailed()) {
            std::string text;
            {
                std::lock_guard<std::mutex> state(mutex);
                text = failure;
            }
            std::fprintf(stderr, "rvhost: acquisition failed: %s\n", text.c_str());
            if (opt.dataDriven && opt.saveHits.empty())
                std::fprintf(stderr, "rvhost: (long measurements: --save-hits streams the hits to a file)\n");
            return RVH_ACQUIRE;
        }
        return saveFailed ? RVH_ACQUIRE : RVH_OK;
    }
};

HostAcquisition::HostAcquisition(rv::IHwDev* dev, const AcqOptions& o) : mState(new State)
{
    // every chip device offers the chip extension of the device interface
    const u32 type = dev->deviceType();
    mState->dev = type >= rv::DEVTYPE_MPX2 && type <= rv::DEVTYPE_TPX2 ? static_cast<rv::IHwDevMpx*>(dev) : nullptr;
    mState->opt = o;
    mState->tpx3 = type == rv::DEVTYPE_TPX3;
}

HostAcquisition::~HostAcquisition() = default;

int HostAcquisition::run()
{
    State& s = *mState;
    const AcqOptions& o = s.opt;
    rv::IHwDevMpx* dev = s.dev;
    if (!dev) {
        std::fprintf(stderr, "rvhost: device #%zu is not a chip device: it cannot acquire\n", o.device);
        return RVH_USAGE;
    }
    if (o.dataDriven && !s.tpx3) {
        std::fprintf(stderr, "rvhost: data-driven acquisition needs a Timepix3 device (device #%zu is not one)\n",
                     o.device);
        return RVH_USAGE;
    }
    // an operation mode the device has no use for is refused, not ignored
    const u32 type = dev->deviceType();
    if (o.tpx3OpMode && !s.tpx3) {
        std::fprintf(stderr, "rvhost: --op-mode toa-tot, toa or event is the operation mode of Timepix3 devices "
                             "(simulated: tpx3, tpx3cam, tpx3new, tpx3quad, kx7, tandreltpx3, vesmar); device #%zu "
                             "is %s\n",
                     o.device, type == rv::DEVTYPE_TPX2 ? "a Timepix2 device (its modes are the numbers 0-11)"
                                                        : "not one and has no operation modes");
        return RVH_USAGE;
    }
    if (o.tpx2OpMode >= 0 && type != rv::DEVTYPE_TPX2) {
        std::fprintf(stderr, "rvhost: --op-mode 0-11 is the operation mode of Timepix2 devices (simulated: tpx2, "
                             "tpx2b8, tandreltpx2); device #%zu is %s\n",
                     o.device, s.tpx3 ? "a Timepix3 device (its modes are toa-tot, toa, event)"
                                      : "not one and has no operation modes");
        return RVH_USAGE;
    }

    for (const auto& kv : o.params) {
        rv::IParamMgr* pm = dev->parameters();
        rv::IParam* p = pm ? pm->get(kv.first.c_str()) : nullptr;
        if (!p) {
            std::fprintf(stderr, "rvhost: device #%zu has no parameter \"%s\"\n", o.device, kv.first.c_str());
            return RVH_USAGE;
        }
        int rc = setParamText(p, kv.second);
        if (rc == NOT_A_VALUE)
            return RVH_USAGE;
        if (rc != 0) {
            std::fprintf(stderr, "rvhost: device #%zu refused %s = %s (%d): %s\n", o.device, kv.first.c_str(),
                         kv.second.c_str(), rc, s.devError().c_str());
            return RVH_ACQUIRE;
        }
    }
    if (!dev->isConnected()) {
        std::fprintf(stderr, "rvhost: device #%zu is not connected: %s\n", o.device, s.devError().c_str());
        return RVH_ACQUIRE;
    }
    if (o.tdi) {
        if (o.dataDriven || s.tpx3) {
            std::fprintf(stderr, "rvhost: --tdi is for frame devices (device #%zu is a Timepix3 device)\n", o.device);
            return RVH_USAGE;
        }
    }
    if (s.tpx3) {
        // Readout mode and operation mode go with the general configuration;
        // the other fields keep the chip's defaults.
        rv::_Tpx3GeneralConfig cfg;
        std::memset(&cfg, 0, sizeof cfg);
        cfg.opMode = o.opMode;
        cfg.dataDriven = o.dataDriven ? 1 : 0;
        if (static_cast<rv::IHwDevTpx3*>(dev)->setGeneralConfig(cfg) < 0) {
            std::fprintf(stderr, "rvhost: cannot configure device #%zu: %s\n", o.device, s.devError().c_str());
            return RVH_ACQUIRE;
        }
    }
    if (o.tpx2OpMode >= 0) {
        // the operation mode in byte 1 of the general configuration, the other fields at their defaults
        rv::_Tpx2Config cfg;
        std::memset(&cfg, 0, sizeof cfg);
        reinterpret_cast<u8*>(&cfg)[1] = static_cast<u8>(o.tpx2OpMode);
        if (static_cast<rv::IHwDevTpx2*>(dev)->setConfig(cfg) != 0) {
            std::fprintf(stderr, "rvhost: cannot configure device #%zu: %s\n", o.device, s.devError().c_str());
            return RVH_ACQUIRE;
        }
    }
    if (o.mpx3Counter >= 0 || o.mpx3Depth >= 0 || o.crw) {
        if (dev->deviceType() != rv::DEVTYPE_MPX3) {
            std::fprintf(stderr, "rvhost: --counter, --depth and --mode crw need a Medipix3 device (device #%zu is not one)\n",
                         o.device);
            return RVH_USAGE;
        }
        // the device's default configuration with the counter and depth asked for
        rv::_Mpx3Config cfg{2, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0};
        if (o.mpx3Depth >= 0)
            cfg.counterDepth = static_cast<u8>(o.mpx3Depth);
        if (o.mpx3Counter >= 0)
            cfg.counter = static_cast<u8>(o.mpx3Counter);
        if (o.crw)
            cfg.crwSrw = 1;
        if (static_cast<rv::IHwDevMpx3*>(dev)->setConfig(cfg) != 0) {
            std::fprintf(stderr, "rvhost: cannot configure device #%zu: %s\n", o.device, s.devError().c_str());
            return RVH_ACQUIRE;
        }
        // both counters: counter 1 above counter 0 (bit 12 at the 24-bit depth, else bit 16)
        if (cfg.counter > 1 || cfg.counterDepth == 3)
            s.counterShift = cfg.counterDepth == 3 ? 12 : 16;
    }
    if (o.sparse && dev->deviceType() != rv::DEVTYPE_MPX2) {
        std::fprintf(stderr, "rvhost: sparse acquisition needs a Timepix board (device #%zu is not one)\n", o.device);
        return RVH_USAGE;
    }
    if (o.sparse && dev->setAcqMode(0x10) != 0) {
        std::fprintf(stderr, "rvhost: cannot set the acquisition mode: %s\n", s.devError().c_str());
        return RVH_ACQUIRE;
    }
    if (o.tdi && dev->setAcqMode(0x20) != 0) {
        std::fprintf(stderr, "rvhost: cannot set the acquisition mode: %s\n", s.devError().c_str());
        return RVH_ACQUIRE;
    }
    if (o.fast) {
        const int fast = rvhostEnableFastMode(dev, o.device);
        if (fast != RVH_OK)
            return fast;
    }
    if (o.dataDriven) {
        rv::IData* data = dev->lastData();
        // a device may make its container only when the acquisition starts
        if (data && data->dataFormat() != FORMAT_TPX3_PIXELS) {
            std::fprintf(stderr, "rvhost: device #%zu offers no hit container for data-driven read-out\n", o.device);
            return RVH_ACQUIRE;
        }
        s.pixels = data ? static_cast<rv::ITpx3Pixels*>(data) : nullptr;
        // a hit file is written anew
        if (!o.saveHits.empty()) {
            s.hitFile.reset(new RvhostSaveFile(o.saveHits, "--save-hits", {".info"}));
            if (!s.hitFile->begin())
                return RVH_ACQUIRE;
            s.hitCount.reset(new RvhostHitCounter(s.hitFile->staged()));
        }
    }

    dev->setEventFunc(&State::eventFunc, &s);
    if (o.dataDriven)
        std::printf("\nacquisition on device #%zu: data-driven, %g s\n", o.device, o.time);
    else
        std::printf("\nacquisition on device #%zu: %u frame(s) of %g s\n", o.device, o.frames, o.time);
    if (!o.dataDriven && dev->deviceType() == rv::DEVTYPE_TPX2)
        std::printf("   (Timepix2: the series erases the counters once, at its start, so they grow from frame to "
                    "frame)\n");
    std::fflush(stdout);

    // a stop signal from here on stops the acquisition, which then ends as usual
    rvhostSetStep(RvhostStep::ACQUISITION);
    {
        std::lock_guard<std::mutex> lk(s.mutex);
        s.frameStart = State::Clock::now(); // (the first frame's exposure begins at the earliest now)
    }
    int rc = dev->startAcquisition(o.dataDriven ? 1 : o.frames, o.time);
    bool ended = true;
    if (rc == 0)
        ended = s.waitForEnd();
    rvhostSetStep(RvhostStep::OTHER);
    s.releaseSeries();

    if (rc != 0) {
        std::fprintf(stderr, "rvhost: cannot start the acquisition (%d): %s\n", rc, s.devError().c_str());
        return RVH_ACQUIRE;
    }
    if (!ended) {
        std::fprintf(stderr, "rvhost: the acquisition did not end, even after a stop\n");
        return RVH_ACQUIRE;
    }
    int result = s.summary();
    if (!o.dataDriven && s.frames > o.frames)
        explainExtraFrames(dev);
    if (!o.saveRaw.empty()) {
        // the frames of a burst or TDI series, as the board delivered them
        rv::IData* data = dev->lastData();
        auto* series = dynamic_cast<rv::IMultiMpxFrame*>(data);
        if (!series) {
            if (data)
                data->destroy(); // a single frame, made for this call
            std::fprintf(stderr, "rvhost: --save-raw: the device holds no multi-frame (a burst or --tdi)\n");
            return RVH_ACQUIRE;
        }
        RvhostSaveFile file(o.saveRaw, "--save-raw", {TestRawDataFile::paramsPath("")});
        if (!file.begin())
            return RVH_ACQUIRE;
        int saved = series->save(file.staged().c_str(), 13, 0);
        if (saved != 0) {
            std::fprintf(stderr, "rvhost: cannot save %s (%d)\n", o.saveRaw.c_str(), saved);
            file.abandon();
            return RVH_ACQUIRE;
        }
        if (!file.commit())
            return RVH_ACQUIRE;
        std::printf("raw file %s: %llu frame(s) read back\n", o.saveRaw.c_str(),
                    static_cast<unsigned long long>(series->getCountInFile(o.saveRaw.c_str())));
    }
    return result;
}

int rvhostSetBias(rv::IHwDev* dev, size_t index, double volts)
{
    u32 t = dev->deviceType();
    if (t < rv::DEVTYPE_MPX2 || t > rv::DEVTYPE_TPX2) {
        std::fprintf(stderr, "rvhost: --bias: device #%zu is not a chip device: it has no bias\n", index);
        return RVH_USAGE;
    }
    auto* mpx = static_cast<rv::IHwDevMpx*>(dev);
    rv::_DevMpxInfo info;
    std::memset(&info, 0, sizeof info);
    const bool infoRead = mpx->devMpxInfo(&info) == 0;
    if (infoRead && info.biasMin == 0 && info.biasMax == 0) {
        // (the four-chip Timepix3 board without its bias module, say)
        std::fprintf(stderr, "rvhost: --bias %g V: device #%zu has no bias module (its bias range is 0 .. 0 V)\n",
                     volts, index);
        return RVH_USAGE;
    }
    if (infoRead && (volts < info.biasMin || volts > info.biasMax)) {
        std::fprintf(stderr, "rvhost: --bias %g V is outside the range of device #%zu, %g .. %g V\n", volts, index,
                     info.biasMin, info.biasMax);
        return RVH_USAGE;
    }
    int rc = mpx->setBias(volts);
    if (rc != 0) {
        const char* e = dev->lastError();
        std::fprintf(stderr, "rvhost: device #%zu refused the bias %g V (%d): %s\n", index, volts, rc,
                     e && *e ? e : "no error text from the device");
        return RVH_ACQUIRE;
    }
    // a sensing that fails without a text of its own must not show an
    // older failure's text as its cause
    const char* before = dev->lastError();
    const std::string errorBefore = before ? before : "";
    double v = 0.0, c = 0.0;
    int src = mpx->biasVoltageCurrentSense(&v, &c);
    if (src == rv::ERR_NOT_SUPPORTED) {
        std::printf("bias %g V: set; the device has no bias sense (%d)\n", volts, src);
        return RVH_OK;
    }
    if (src != 0) {
        const char* e = dev->lastError();
        const bool newText = e && *e && errorBefore != e;
        std::printf("bias %g V: set; the device cannot sense it (%d): %s\n", volts, src,
                    newText ? e : "no error text from the device");
        return RVH_OK;
    }
    std::printf("bias %g V: set, sensed %g V, %g A\n", volts, v, c);
    return RVH_OK;
}
