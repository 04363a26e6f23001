// Command manager of the Tandrel Timepix3 camera: the FPGA link and board-CPU
// services of FpgaLink, the pin record, and the Timepix3 chip side: 10-byte
// chip command frames (00 AA, a 32-bit header, command, two data bytes, 00)
// and data frames sent as bulk blocks with the multiplexer on the chip,
// 6-byte reply packets, the chip-side FPGA registers (output channels,
// output enable, synchronisation status), configuration, resets, start-up
// synchronisation of the output stream, DACs, test pulses and the timer.
//
// Every chip operation runs under the manager's recursive lock; the
// sequences setupTpx3OutputAndPll, getShutterTime and sendTpx3PixCmdRecvData
// are made of locked operations.
#ifndef TANDREL_TPX3CMDMGR_H
#define TANDREL_TPX3CMDMGR_H

#include "FpgaLink.h"

#include <cstddef>
#include <string>

namespace HwTandrel {

struct Tpx3Pins {
    u8 power = 0;
    u8 reset = 1;
    u8 enableIn = 1;
    u8 powerPulse = 0;
};

struct Tpx3GenCfg {
    u8 polarity = 1;
    u8 grayCnt = 0;
    u8 acqCmd = 0;
    u8 tpend = 0;
    u8 fastIo = 0;
    u8 timeroverflw = 0;
    u8 seltpdig = 0;
    u8 seltpext = 0;
    u8 seltoaclk = 0;
    u8 opMode = 0;
    u16 word() const;
};

struct Tpx3OutputCfg {
    u8 field[5] = {1, 5, 1, 0, 5}; // field 0: mask of the enabled output links
    u16 word() const;
};

struct Tpx3PllCfg {
    u8 Bypass = 1;
    u8 Reset = 0;
    u8 SelVcntrl = 1;
    u8 DualEdge = 1;
    u8 PhShiftDiv = 1;
    u8 PhShiftNum = 0;
    u8 PllOut = 0;
    u16 word() const;
};

struct Tpx3Packet {
    u8 data[6] = {0};
    const u8* perifdata() const { return data + 1; }
    // Packet bytes 2-5, big-endian.
    u32 value32() const { return u32(data[2]) << 24 | u32(data[3]) << 16 | u32(data[4]) << 8 | data[5]; }
};

// Log names of the chip command bytes.
const char* tpx3PerifName(u8 command);
const char* tpx3CommandName(u8 command);

class Tpx3CmdMgr : public FpgaLink {
public:
    static constexpr size_t FRAME_BYTES = 10;
    static constexpr size_t PACKET_BYTES = 6;
    static constexpr size_t SYNC_BYTES = 240;
    static constexpr int STREAM_ERROR = -450;

    Tpx3CmdMgr(FtdiDev* dev, FileLog* log);
    ~Tpx3CmdMgr() override;

    Tpx3Pins& pins() { return mPins; }
    int setPins(const Tpx3Pins& pins);
    int setEnableIn(u8 value);
    void setNoChip(bool on) { setNoChipFlag(on); }
    bool getNoChip() const { return noChip(); }
    int readDevStatus();

    // --- Timepix3-only board-CPU services ---
    int getTempADC(u8 channel, u16* value, bool unused, int samples, bool debugLines);
    int initCpuBandGap();
    int setMaxAllowedCpuChipTemp(u16 temp);
    u16 readCpuChipTemperature();
    int enableCpuMaxChipTempCheck(bool on);

    // --- chip transport ---
    int sendTpx3RawData(const u8* frame, size_t length, bool enableAfter);
    int sendTpx3Packet(u32 header, u8 perif, u8 command, u8 data1, u8 data2, bool enableAfter);
    int sendTpx3Data(u32 header, u8 perif, const u8* data, size_t length, bool enableAfter);
    int sendTpx3CmdRecvPacket(u32 header, u8 perif, u8 command, u8 data1, u8 data2, Tpx3Packet* reply,
                              double timeout, bool expectReply);
    int sendTpx3CmdRecvAck(u32 header, u8 perif, u8 command, u8 data1, u8 data2, double timeout);
    int receiveTpx3Packet(Tpx3Packet* packet);
    int sendTpx3PixCmdRecvData(u32 header, u8 perif, const u8* data, size_t length, u8* out, size_t* outLength,
                               bool untilReadoutEnd, double timeout);

    // --- FPGA chip-side controls ---
    int enableChannels(u32 mask, bool timestamps);
    int enableTimestampSending(bool on);
    int enableCommaCounter(bool timestamps, bool comma);
    int enableTpx3Output(bool on);
    int readSyncStatus();
    int readSyncErrorStatus();
    int setPower(bool on);

    // --- chip operations ---
    int setGenCfg(const Tpx3GenCfg& cfg);
    int setOutputCfg(const Tpx3OutputCfg& cfg, bool expectAck);
    int setPllCfg(const Tpx3PllCfg& cfg, bool expectAck);
    int resetMatrix();
    int resetTpx3Power();
    int resetTpx3();
    int setupTpx3OutputAndPll(u32 mask);
    int synchronizeStream();
    int senseDac(u8 code);
    int setDac(u8 code, u16 value);
    int readDac(u8 code, u16* value);
    int setTpPhasePeriod(u8 a, u8 b);
    int setTpNumber(u16 n);
    int setCTPR(const u8* bits);
    int setTimerT0Sync();
    int resetTimer();
    int setTimer(double seconds);
    int getTimer(double* seconds);
    int getShutterStartTime(double* seconds);
    int getShutterEndTime(double* seconds);
    int getShutterStartLowRawTime(u32* low);
    int getShutterEndLowRawTime(u32* low);
    int getShutterTime(double* duration, u32* startLow);
    int setDataDriven();
    std::string readChipID();

    const Tpx3GenCfg& genCfg() const { return mGenCfg; }
    const Tpx3PllCfg& pllCfg() const { return mPllCfg; }
    const Tpx3OutputCfg& outputCfg() const { return mOutCfg; }
    u32 channelMask() const { return mChannelMask; }
    static void logGenConfig(const Tpx3GenCfg& cfg);
    static void logPllConfig(const Tpx3PllCfg& cfg);

    // Seconds per timer tick, and a 48-bit reading of two words in seconds.
    static double timerSeconds(u32 low, u32 high);

    // Data-driven read: as receiveData (up to length bytes, ending when the
    // link has been quiet for timeout; 0 when length arrived, else -100),
    // but it also ends once the last whole unit received is the chip's
    // end-of-readout unit 71 B0, so that a finished stream's last block
    // does not wait out the time-out. offset: bytes of the unit in progress
    // that came before buffer (0-5). A link error returns its code with
    // *received the bytes that arrived before it.
    int receiveStream(u8* buffer, size_t length, size_t* received, double timeout, size_t offset);

private:
    int readTimerPair(u8 lowCmd, u8 highCmd, const char* title, double* seconds, u32* rawLow = nullptr);
    int readWord(u8 command, u32* value);
    int readLowWord(u8 command, const char* title, u32* low);

    Tpx3Pins mPins;
    Tpx3GenCfg mGenCfg;
    Tpx3OutputCfg mOutCfg;
    Tpx3PllCfg mPllCfg;
    u32 mChannelMask = 1;
};

} // namespace HwTandrel

#endif // TANDREL_TPX3CMDMGR_H
