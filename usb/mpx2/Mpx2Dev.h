// The Medipix2 USB interface's device: one Medipix2 or Timepix chip behind
// an FTDI device whose description begins with "Medipix2". It opens the
// interface, resets and identifies the chip, sets DACs, bias, polarity,
// clock and interface DACs, reads the interface's ADCs, writes and reads the
// matrix in the interface's two-step transfer, sends test pulses and takes
// series of timed frames in an acquisition thread; the host reads each
// frame's matrix in its handler of event 1.
//
// Locking: the device lock covers the chip configuration, the matrix
// transfers, the acquisition start and each frame's exposure; the other
// commands rely on the command manager's lock, which the frame's wait for
// its end holds only while bytes arrive. A frame that fails (its shutter
// refused, or its end not announced) raises event 4 with its text and no
// frame event, and the series goes on with the next frame; only an
// interface that no longer takes or answers commands ends the series there
// (event 4, then the end event). A stop during an acquisition only
// raises the abort flag and returns: the frame thread sends 'c' itself (and
// takes its answer), and a write the interface does not take ends at once;
// a stop without an acquisition sends 'c' and takes its answer.
#ifndef USB_MPX2_MPX2DEV_H
#define USB_MPX2_MPX2DEV_H

#include "runtime/AtomicPtr.h"
#include "CmdMgr.h"
#include "FtdiDev.h"

#include "devices/AMpx2Dev.h"

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace HwUsb {

class Mpx2Dev : public AMpx2Dev {
public:
    static constexpr unsigned ADC_CHANNELS = 13;
    static constexpr size_t CHIP_STREAM = 114721; // serial bytes per chip
    static constexpr double CMD_TIMEOUT = 2.0;
    // CMOS control bytes ('D').
    enum : u8 { CMOS_RESET = 0x88, CMOS_POL_POS = 0x89, CMOS_POL_NEG = 0x81 };

    Mpx2Dev(std::string description, ITarvo* host, std::string logDir, std::string iniPath);
    ~Mpx2Dev() override;

    // --- rv::IHwDev / IHwDevMpx / IHwDevMpx2 ---------------------------------
    int initDevice() override;
    int closeDevice() override;
    int resetMedipix() override;
    int eraseMatrix() override;
    int startAcquisition(u32 count, double time) override;
    int stopAcquisition() override;
    int analogValue(u32 index, double* volts) override;
    int setBias(double volts) override;
    int setPolarity(int chip, bool positive) override;
    int setMpx2Dacs(const u16* dacs, size_t count, int chip, int senseChip, int senseDac, int extDac,
                    u32 word) override;
    int readMatrix(u16* out, size_t count, bool convert) override;
    int writeMatrix(const u16* matrix, size_t count, bool convert) override;
    // Takes exactly one byte per pixel of the chip; anything else is
    // refused before the stored configuration changes.
    int setPixelCfg(const u8* cfg, size_t size) override;
    int sendTestPulses(u32 count, double spacing, double height) override;
    int setTimepixClock(double* clock) override;
    void acqFunc() override;

    // --- own ------------------------------------------------------------------
    virtual int setPower(bool on);
    virtual int setInterfaceDac(u8 channel, double volts);
    virtual int getADC(u32 channel, u16* code);
    virtual int globalReset();
    virtual int readChipInfo();
    virtual int getFirmwareVersion(std::string& text);
    virtual int setDACs(const u16* dacs, size_t count, char* readback, int senseChip, int senseDac, int extDac,
                        u32 word);

    int sendCmos(u8 byte);
    static std::vector<std::string> listConnectedDevices();
    static std::string getFirstConnectedDevice();
    static u16 voltToCode(double volts);
    static double codeToVolt(u16 code) { return code * 2.5 / 4096; }

    u32 chipCount() const { return mChipCount; }
    const std::vector<std::string>& chipIDs() const { return mChipIDs; }
    const std::string& serial() const { return mSerial; }
    bool acquiring() const { return mAcqRunning.load(); }
    u16 adc(unsigned channel) const { return channel < ADC_CHANNELS ? mAdc[channel] : 0; }
    CmdMgr* cmdMgr() const { return mCmdMgr; }

private:
    // Connected with a chip; the manager itself is checked under the device
    // lock, under which a close releases it.
    bool ready() const { return mConnected && !mNoChip; }
    // A chip setting or action while a run is on would change the frames
    // it takes: refused with a text (device lock held; the start makes its
    // own before its run begins).
    int refuseDuringRun(const char* what) const { return mRun.acquiring() ? refuseBusy(what) : 0; }
    // initDevice's start-up (one at a time, no run going).
    int openInterface();
    // One frame's exposure (device lock held): 0, or non-zero with the
    // failure's text in *why (not logged yet); *skipped when a stop ended it
    // without its frame, *lost when the interface took or answered no
    // shutter command, or never told the exposure's end and then answers no
    // command either.
    int exposeFrame(const u8* ticks, bool* skipped, bool* lost, std::string* why);
    // Whether the interface still answers a command (device lock held).
    bool linkAnswers();

    std::string mDescription;
    FtdiDev* mFtdi = nullptr;
    AtomicPtr<CmdMgr> mCmdMgr; // looked at beside a close, which releases it
    Buffer<u16> mStoredDacs;
    bool mDacsKnown = false;
    bool mAcqPolarity = false; // the polarity startAcquisition sends
    std::array<u16, ADC_CHANNELS> mAdc{};
    std::atomic<bool> mAcqRunning{false};
};

} // namespace HwUsb

#endif // USB_MPX2_MPX2DEV_H
