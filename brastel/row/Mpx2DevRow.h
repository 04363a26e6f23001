// The Brastel Timepix row ("KP7"): one FTDI interface behind which up to
// seven Timepix chips sit, one per read-out channel. All channels shift at
// once and the interface board interleaves their bytes into one stream
// (byte j of the k-th active chip at chips x j + k). Besides frames the row
// runs TDI: one long exposure delivered as blocks of matrix rows, 256 rows
// making a frame.
//
// Set-up, settings, status and chip commands are in Mpx2DevRow.cpp;
// acquisition, TDI and timing in Mpx2DevRowAcq.cpp. What the row shares
// with the tile is in TpxDev.
//
// Locking: the device lock covers whole host operations and each acquired
// frame, the command lock each command sequence; the device lock is always
// taken first.
#ifndef BRASTEL_ROW_MPX2DEVROW_H
#define BRASTEL_ROW_MPX2DEVROW_H

#include "TpxDev.h"

#include <atomic>
#include <deque>
#include <string>
#include <vector>

namespace HwBrastel {

// The row's pin register has the tile's layout.
using TpxRowPins = TpxPins;

class Mpx2DevRow : public TpxDev {
public:
    static constexpr int CHANNELS = 7;
    static constexpr size_t ROW_BYTES = 448;
    static constexpr size_t ROWS = 256;
    static constexpr double TICKS_PER_S = 1e8;
    // switchChannel: every active channel, none.
    enum { MUX_ACTIVE = -1, MUX_NONE = -2 };

    Mpx2DevRow(std::string name, ITarvo* host, std::string logDir, std::string settingsPath, std::string biasType);
    ~Mpx2DevRow() override;

    // --- rv::IHwDev / IHwDevMpx / IHwDevMpx2 ----------------------------------
    int eraseMatrix() override;
    int startAcquisition(u32 frames, double seconds) override;
    int stopAcquisition() override;
    int setAcqMode(u32 mode) override;
    int setBias(double volts) override;
    int biasVoltageCurrentSense(double* volts, double* amps) const override;
    int deviceStatus() const override;
    const char* deviceStatusText() const override;
    int setMpx2Dacs(const u16* dacs, size_t count, int i1, int i2, int i3, int i4, u32 u5) override;
    int setPixelCfg(const u8* cfg, size_t n) override;
    int readMatrix(u16* out, size_t n, bool convert) override;
    int writeMatrix(const u16* values, size_t n, bool convert) override;
    rv::IData* lastData() override;
    void acqFunc() override;
    void loadSettings(const char* path) override;

    // --- own ------------------------------------------------------------------
    virtual int recoverDevice();
    virtual int doSingleAcquisition();
    virtual int getConvertedMatrix(u16* out, size_t n, bool convert, bool fromSecond);
    virtual int readMatrixFromDevice(bool flag);
    // One block of rows of the TDI series into the frame; on a failure its
    // code, with the text naming it in failure (not logged: the run's failure).
    virtual int readContinuousMatrixFromDevice(int rows, std::string& failure);
    virtual int prepareAcquisition(double seconds);
    virtual int setReadoutBitCount();
    virtual int setInterfaceDac(char channel, double value);
    int getADC(u8 channel, u16* code, bool flag) override;
    virtual void acqFuncContinuous();
    virtual int setDACs(const u16* dacs, size_t count, char* answer, int i1, int i2, int i3, int i4, u32 u5,
                        double timeout, bool skipPreset);

    int switchChannel(int channel);
    int getChipCount();
    int readChipInfo();
    void initCpu();
    bool channelActive(int c) const { return c >= 0 && c < CHANNELS && mChannelActive[c] != 0; }
    bool overTemperature() const { return mOverTemperature.load(); }

protected:
    // The refusals of the chip operations: over temperature, then no chip; 0 when ready.
    int refusal() const override;
    int initBoard() override;
    void initParameters();
    void initBackupStreams();
    int tdiRowCount(int* rows, u32 frames) const;
    void waitFrameRead();
    void addRowTimes(rv::IData* frame);
    static int cpuParamFunc(rv::IParam* param, bool isRead, long user);
    static int rowParamFunc(rv::IParam* param, bool isRead, long user);

    Buffer<u8> mPixelBackup;
    int mChannelActive[CHANNELS] = {};
    std::atomic<bool> mTdi{false};
    int mTdiRows = 1;
    u64 mRowIndex = 0;
    double mRowSumS = 0.0, mRowSumT = 0.0;
    std::deque<double> mRowTimes;
};

} // namespace HwBrastel

#endif // BRASTEL_ROW_MPX2DEVROW_H
