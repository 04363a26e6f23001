// Parallel Timepix device of the newer interface firmware ("Brastel Kolvex
// KL4"): one chip read in parallel, the matrix delivered as 16-bit values,
// and a compressed acquisition mode in which the board streams only the hit
// pixels of each frame into a TpxPixels object.
#ifndef OVARIN_NEWFW_MPX2DEVPAR_H
#define OVARIN_NEWFW_MPX2DEVPAR_H

#include "newfw/Mpx2Dev.h"

#include "data/TpxPixelFrameInfo.h"
#include "runtime/Buffer.h"

class TpxPixels;

namespace HwOvarin {

// Finds the whole frames of a compressed stream: 55 05 t4..t0 AA (40-bit
// shutter ticks), 4-byte pixel records, 55 01 00 00 x x x AA. On entry *len
// is the byte count and *count the capacity of infos; on return *len is the
// end of the last whole frame and *count the frames found (record offsets
// from data). 0, or -1 when the capacity ran out (the frames found are kept).
int findCompressedFrames(const u8* data, size_t* len, TpxPixelFrameInfo* infos, size_t* count, double now);

class Mpx2DevPar : public Mpx2Dev {
public:
    static constexpr size_t MATRIX_BLOCK = 131072;
    static constexpr size_t RAW_BLOCK = 114804;
    static constexpr size_t STREAM_BUFFER = 10000000;
    static constexpr size_t READ_CHUNK = 65536;
    static constexpr double STREAM_TIMEOUT = 2.0;

    Mpx2DevPar(std::string description, ITarvo* host, std::string logDir, std::string iniPath,
               std::string biasType = "A");
    ~Mpx2DevPar() override;

    void setEventFunc(rv::HwEventFunc func, void* user) override;
    rv::IData* lastData() override;
    int eraseMatrix() override;
    int startAcquisition(u32 count, double seconds) override;
    int setAcqMode(u32 mode) override;
    int analogValue(u32 index, double* out) override;
    int setBias(double volts) override;
    int setMpx2Dacs(const u16* dacs, size_t count, int chip, int a, int b, int c, u32 d) override;
    int setExtDacValue(double volts) override;
    int readMatrix(u16* out, size_t count, bool convert) override;
    int setTimepixClock(double* mhz) override;
    void acqFunc() override;
    int getChipCount() override;
    int checkFirmwareVersion() override;
    int setupStreamSizes() override;
    int readMatrixFromDevice(u16* out, size_t count, bool convert, bool prepare) override;
    int prepareBurstAcq() override;
    virtual int startCompressAcq(size_t frameCount);

    int findFrames(const u8* data, size_t* len, TpxPixelFrameInfo* infos, size_t* count);
    // Format helpers of the parallel board's data, used by none of the
    // acquisitions. deserialize transposes the bits of each 32-byte row of a
    // raw read-out (RAW_ROWS rows at most, whole rows of size bytes): bit
    // (7 - k) of output byte j is bit (7 - j % 8) of input byte j / 8 + 4k.
    // decompress stores each (u16 LE value, u16 LE pixel index) record of
    // src (size bytes, whole records) at its index in dst, which holds
    // 65536 values (every u16 index fits). 0, or -1005 for a null buffer.
    static constexpr size_t RAW_ROWS = 3584;
    static constexpr size_t RAW_ROW_BYTES = 32;
    static int deserialize(const u8* in, u8* out, size_t size);
    static int decompress(const u8* src, size_t size, u16* dst);
    bool compressedMode() const { return mCompressMode; }
    TpxPixels* pixels() const { return mPixels; }

protected:
    size_t endPacketSize() const override { return 8; }
    u64 endPacketTicks(const u8* p) const override;
    size_t minPixels() const override { return 65536; }
    size_t burstFrameBytes() const override { return size_t(mChipCount) * MATRIX_BLOCK + 16; }
    void afterBurst() override;
    void shutterPins(bool open) override;
    void compressedAcqFunc();
    int restartCompressed(u32 remaining);
    bool compressRunning() const { return mCompressRunning.load(); }

    TpxPixels* mPixels = nullptr;
    // the compressed mode in effect (a run keeps the one it started with) and the one last set
    std::atomic<bool> mCompressMode{false};
    std::atomic<bool> mCompressModeSet{false};
    std::atomic<bool> mCompressedResult{false};
    std::atomic<bool> mCompressRunning{false};
    // the pixel object has not been handed out since the compressed acquisition began
    std::atomic<bool> mHandOut{false};
    Buffer<unsigned char> mStream;
};

} // namespace HwOvarin

#endif // OVARIN_NEWFW_MPX2DEVPAR_H
