// Parallel-readout Timepix board of the older firmware ("OVARIN 3.0
// Parallel", "Brastel Kolvex KM9"): one Timepix chip whose board sends the
// matrix run-length compressed and returns no chip configuration stream.
// Besides the frame-by-frame loop it has a fast mode (enableDataCompression)
// in which one start command yields all frames as one compressed stream,
// collected into a CompTpxStreams object that lastData hands to the host.
//
// In the fast mode the acquisition thread reads the stream and a report
// thread, joined by it, raises event 1 for each frame the stream completes.
#ifndef OVARIN_OLDFW_UMPX2DEVPAR_H
#define OVARIN_OLDFW_UMPX2DEVPAR_H

#include "oldfw/CompTpxStreams.h"
#include "oldfw/UMpx2Dev.h"

#include <atomic>
#include <thread>

namespace HwOvarin {

class UMpx2DevPar : public UMpx2Dev {
public:
    static constexpr size_t STREAMS_BYTES = 229536000;
    static constexpr size_t BLOCK_BYTES = 229442; // largest compressed block of one chip

    UMpx2DevPar(std::string name, ITarvo* host, std::string logDir, std::string iniPath, std::string biasType = "A");
    ~UMpx2DevPar() override;

    virtual int enableDataCompression(bool on)
    {
        mCompression = on;
        return 0;
    }
    virtual bool isDataCompressionEnabled() const { return mCompression; }

    int initDevice() override;
    int closeDevice() override;
    int readChipInfo() override;
    rv::IData* lastData() override;
    int readMatrix(u16* values, size_t count, bool convert) override;
    int eraseMatrix() override;
    int startAcquisition(u32 frameCount, double seconds) override;
    void acqFunc() override;

    // Reads one block into the frame buffer's main side: its byte count, or negative.
    int readMatrixFromDevice();
    CompTpxStreams* streams() const { return mStreams; }
    // Size of the streams buffer (before initDevice; tests use small ones).
    void setStreamsBytes(size_t bytes) { mStreamsBytes = bytes; }
    // Longest silence of the board in a fast series before it fails (2 s;
    // before startAcquisition; tests use short ones).
    void setStallLimit(double seconds) { mStallLimit = seconds; }

protected:
    int readFrameBlock() override;
    bool dacStreamReturned() const override { return false; }
    void fastAcqFunc();
    void fastAcqReportFunc();
    void joinReportThread();

    CompTpxStreams* mStreams = nullptr;
    size_t mStreamsBytes = STREAMS_BYTES;
    double mStallLimit = 2.0;
    std::atomic<int> mReceived{0};
    bool mCompression = false;
    std::atomic<bool> mCompressedData{false};
    std::atomic<bool> mReportEnd{false}; // the read loop has ended
    std::thread mReportThread;
};

} // namespace HwOvarin

#endif // OVARIN_OLDFW_UMPX2DEVPAR_H
