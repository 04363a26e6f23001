// Preview frames of the Timepix3 hit container: the integral and fading
// per-pixel accumulators shown to the host as a frame of type 7 with the
// sub-frames "ToA", "ToT", "FTOA" and "Event".
#include "data/Tpx3Pixels.h"

#include "runtime/ThreadSyncObject.h"

#include <cstring>

namespace {

// Packed 64-bit value of a preview pixel: toa bits 0-31, tot 32-41,
// ftoa 42-46, count 48-63.
inline u64 packPreview(const PixFrame& e)
{
    // The masks make large sums wrap instead of spilling into the neighbouring field: a tot of
    // 1030 is stored as 6, a count of 65536 as 0.
    return (e.toa & 0xFFFFFFFFull) | (static_cast<u64>(e.tot & 0x3FF) << 32) |
           (static_cast<u64>(e.ftoa & 0x1F) << 42) | (static_cast<u64>(e.count & 0xFFFF) << 48);
}

// A sub-frame the current mode does not use keeps a null frame and reports size 0. The pixel loop
// can therefore write to every kind without testing the mode.
template <typename T>
struct SubFrame {
    rv::IMpxFrame* frame = nullptr;
    rv::RefDataBuff<T> buf;
    T* data() { return frame ? buf.data() : nullptr; }
    size_t size() const { return frame ? buf.size() : 0; }
};

template <typename T>
void makeSubFrame(rv::IMpxFrame* frame, const char* name, u32 w, u32 h, u8 type, SubFrame<T>& sub)
{
    sub.frame = frame->subFrame(name);
    if (!sub.frame)
        return;
    // The size and element type are set before the buffer is fetched. The type must match T, since
    // put() stores values of T straight into that buffer.
    sub.frame->setSize(w, h, type);
    sub.frame->reset();
    sub.frame->pixelBuffer(&sub.buf, 0.0);
    // With a null buffer the size is forced to 0, so the bounds test in put() also keeps writes
    // away from the null pointer.
    if (!sub.buf.data())
        sub.buf.set(nullptr, 0);
}

template <typename T>
inline void put(SubFrame<T>& sub, size_t i, T value)
{
    if (i < sub.size())
        sub.buf.data()[i] = value;
}

} // namespace

void Tpx3Pixels::resetPreviews()
{
    const size_t n = static_cast<size_t>(devicePixelCount());
    integralPreview.reinit(n);
    fadePreview.reinit(n);
    integralPreview.zero();
    fadePreview.zero();
    // An empty preview has no oldest entry, and the maximum value lets the first added ToA become
    // the bound.
    fadeBound = ~u64(0);
}

u64 Tpx3Pixels::fadePreviewPass(u64 latest)
{
    PixFrame* fade = fadePreview.data();
    const size_t n = fadePreview.size();
    u64 oldest = 0;
    // lastToa still holds the previous pass's time here, so it may be updated only after this
    // test. Entries from before a step back in time could lie ahead of the new time and would not
    // age out until it caught up.
    if (latest < lastToa && n) {
        std::memset(static_cast<void*>(fade), 0, n * sizeof(PixFrame));
        oldest = ~u64(0);
    }
    const u64 threshold = fadeThreshold(latest);
    // A window of 1 s is 40,000,000 ticks of 25 ns, so with latest at 100,000,000 entries below
    // about 60,000,000 are cleared. While latest is still within the first window the threshold is
    // 0 and the scan is skipped.
    if (threshold) {
        oldest = ~u64(0);
        for (size_t i = 0; i < n; ++i) {
            const u64 t = fade[i].toa;
            // A ToA of 0 marks an empty entry; counting it would pull oldest down to 0 and force a
            // scan on later calls.
            if (t != 0 && t < threshold)
                fade[i] = PixFrame{0, 0, 0, 0};
            else if (t != 0 && t < oldest)
                oldest = t;
        }
    }
    lastToa = latest;
    fadeBound = oldest;
    return oldest;
}

void Tpx3Pixels::fadePreviewPassIfDue(u64 latest, u64 oldestAdded)
{
    // The bound may be too low, because a newer hit can overwrite the oldest entry. That costs a
    // needless scan but does not miss an aged entry. With a bound of 50, a threshold of 45 skips
    // the scan and 51 runs it.
    const u64 bound = oldestAdded < fadeBound ? oldestAdded : fadeBound;
    const u64 threshold = fadeThreshold(latest);
    if (latest < lastToa || (threshold && threshold > bound)) {
        fadePreviewPass(latest);
    } else {
        lastToa = latest;
        fadeBound = bound;
    }
}

// Hits are added on top of what the previews already hold, so a second call over the same buffer
// counts them twice in the integral sums.
void Tpx3Pixels::updatePreviewFromHits()
{
    if (integralPreview.empty())
        resetPreviews();
    const size_t size = integralPreview.size();
    // Starting from lastToa means that a buffer without usable hits is not mistaken for a step
    // back in time. Otherwise the last in-range hit in buffer order sets the time, even if an
    // earlier one has a higher ToA.
    u64 latest = lastToa;
    const rv::_RawTpx3Pixel* rec = hits.data();
    const u64 count = hitCount < hits.size() ? hitCount : hits.size();
    for (u64 i = 0; i < count; ++i) {
        const Tpx3RecordFields h = tpx3LoadRecord(rec[i]);
        if (h.index >= size)
            continue;
        addToPreviews(h.index, h.toa, h.tot, h.ftoa);
        latest = h.toa;
    }
    fadePreviewPass(latest);
}

rv::IMpxFrame* Tpx3Pixels::previewMpxFrame()
{
    // The data lock comes first, then the preview lock; the opposite order elsewhere could
    // deadlock. createMpxFrame takes neither itself.
    ThreadLock lk(&mDataLock);
    ThreadLock pv(&mPreviewLock);
    return createMpxFrame(mFrameType);
}

rv::IMpxFrame* Tpx3Pixels::asIMpxFrame(u64) { return previewMpxFrame(); }

u64 Tpx3Pixels::frameCount() const { return totalHitCount != 0 ? 1 : 0; }

rv::IMpxFrame* Tpx3Pixels::createMpxFrame(u32 kind)
{
    const u32 w = mDevTpx3 ? mDevTpx3->matrixWidth() : 256;
    const u32 h = mDevTpx3 ? mDevTpx3->matrixHeight() : 256;
    rv::IMpxFrame* frame = mDataMgr ? mDataMgr->createMpxFrame(w, h, 7) : nullptr;
    if (!frame) {
        logError(-1004, "Cannot create preview frame %ux%u", w, h);
        return nullptr;
    }
    frame->setDevice(mDev);
    frame->reset();
    rv::RefDataBuff<unsigned long long> packed;
    frame->pixelBuffer(&packed, 0.0);

    const u8 mode = mDevTpx3 ? mDevTpx3->operationMode() : 0;
    const bool ns = mDevTpx3 ? mDevTpx3->isToaInNs() : true;
    SubFrame<double> toaNs;
    SubFrame<unsigned long long> toaTicks;
    SubFrame<short> tot16, ftoa16;
    SubFrame<double> totFine;
    SubFrame<unsigned int> events;
    // Mode 3 gets only "ToT" as double and "Event"; mode 1 has no "ToT". "FTOA" appears only when
    // ToA is in ticks, because the nanosecond form already includes the fine time.
    if (mode != 3) {
        if (ns)
            makeSubFrame(frame, "ToA", w, h, DT_DOUBLE, toaNs);
        else
            makeSubFrame(frame, "ToA", w, h, DT_U64, toaTicks);
    }
    if (mode != 1 && mode != 3)
        makeSubFrame(frame, "ToT", w, h, DT_I16, tot16);
    if (mode != 3 && !ns)
        makeSubFrame(frame, "FTOA", w, h, DT_I16, ftoa16);
    if (mode == 3)
        makeSubFrame(frame, "ToT", w, h, DT_DOUBLE, totFine);
    makeSubFrame(frame, "Event", w, h, DT_U32, events);

    const Buffer<PixFrame>& acc = kind != 0 ? fadePreview : integralPreview;
    if (acc.empty())
        return frame; // nothing accumulated yet
    {
        size_t n = static_cast<size_t>(frame->pixelCount());
        // The frame and the accumulators may differ in size, so the loop stops at the smaller one.
        if (n > acc.size())
            n = acc.size();
        const PixFrame* e = acc.data();
        unsigned long long* out = packed.data();
        const size_t outSize = out ? packed.size() : 0;
        for (size_t i = 0; i < n; ++i) {
            const PixFrame& p = e[i];
            if (i < outSize)
                out[i] = packPreview(p);
            put(events, i, static_cast<unsigned int>(p.count));
            // A ToA of 10 ticks with ftoa 8 gives 250 - 12.5 = 237.5 ns. The formula is linear, so
            // it also turns the integral preview's sums into a sum of times.
            put(toaNs, i, static_cast<double>(p.toa) * 25.0 - static_cast<double>(p.ftoa) * 25.0 / 16.0);
            put(toaTicks, i, static_cast<unsigned long long>(p.toa));
            put(tot16, i, static_cast<short>(p.tot));
            put(ftoa16, i, static_cast<short>(p.ftoa));
            // Without the test for 0, a pixel without hits would show (0 - 8) / 16 = -0.5. A tot
            // of 20 with ftoa 12 gives 20.25.
            put(totFine, i, p.tot > 0 ? static_cast<double>(p.tot) + (static_cast<double>(p.ftoa) - 8.0) / 16.0 : 0.0);
        }

        if (mDevTpx3 && mDevTpx3->isPreviewEnabled() && mDevTpx3->isPreviewRunning())
            mDevTpx3->setPreviewFrame(frame);
    }

    // More than one 256 x 256 matrix. Rearranging has to follow the fill loop, which writes pixels
    // in the accumulators' index order.
    if (frame->pixelCount() > 65536) {
        frame->arrangeLargeFrame();
        for (rv::IMpxFrame* sub : frame->subFrames())
            if (sub)
                sub->arrangeLargeFrame();
    }
    return frame;
}
