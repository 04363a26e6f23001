// A simulated Tandrel Timepix camera: a microcontroller behind an FTDI chip
// in its reset bit mode (the camera sets none), with a chain of 0 to 10
// Timepix or Medipix2 chips (SimMpx2Chain). The microcontroller hands the
// chain's answers on from their second byte.
//
// Host to board: 0x55, a command code, the payload (the frame may come in
// several writes). Board to host: echo of the code, the answer bytes, status
// (0 success), 0x0A. Commands and their payloads:
//   1 test; 2 firmware text (30 bytes, zero padded); 3 chip reset;
//   5 chip count (1 byte); 18 system frequency in MHz (1 byte);
//   6 read FSR (u16 BE n = chips x 33): n bytes, the chips' 32-byte records
//     at chips + 32c, each with the chip's ID fuses in record bytes 5-7;
//   7 write FSR (u16 BE n = chips x 33, then n bytes: 0xFF and a 32-byte
//     record per chip);
//   8 write matrix (u24 BE n = chips x 114721, then n bytes: 0xFF, one
//     114720-byte serial block per chip ending in 32 zero bytes, then the
//     chips - 1 spare bytes, zero); another layout loads nothing;
//   9 read matrix (u24 BE n = chips x 114721): chips leading bytes, then the
//     chips' serial blocks of the counters' states; the read clears the
//     counters;
//   10 clear matrix (every counter to 0); 13 bias code (1 byte) and
//   14 clock (u24 BE) are kept; 17 ADC channel (1 byte): u16 BE, 2000 unless
//     set (setAdc), but channel 6 once a bias code was written: the bias
//     supply's output (0.39872 V a code step) in steps of 37.05 mV;
//   11 open shutter (u32 BE microseconds, then 0x01): the echo at once, the
//     background message 13 00 00 0A when the exposure ends; the exposure's
//     counts are added to the counters;
//   12 close shutter: a background message still due comes first, then
//     0C 00 0A;
//   23 multi-frame (u32 BE microseconds, u32 BE frame bytes = chips x
//     114721, u32 BE frame count): per frame, at the end of its exposure,
//     the matrix stream
//     (chips x 114721 bytes) and 4 further bytes (13 00 00 0A); after the
//     last frame 17 00 0A. A raw 0x00 byte from the host ends the series.
//     While the host reads slowly, the next frame waits until the previous
//     one is taken.
// A command of 6, 7, 8, 9, 11 or 23 whose count does not fit the chips
// present (or with no chip), or whose layout is wrong, is refused: echo,
// status 1, 0x0A, no answer bytes and nothing done (counted by refusals()).
// Counts of an exposure: the next set queued with queueCounts (all chips one
// after another), else every pixel of every chip the value of setCounts.
//
// Knobs: silence, wrong echo, bad status, no terminator, background message
// missing or split (its second half more than 1 s after the first), a
// stalled frame stream, the time scale of exposures (0: no wait), firmware
// text, chip count, system frequency, ADC codes. Unplugging goes through
// SimFtdiBoardSet::setPlugged.
#ifndef SIM_SIMTANDRELTPXBOARD_H
#define SIM_SIMTANDRELTPXBOARD_H

#include "SimMpx2Chain.h"
#include "SimCommandHold.h"
#include "ftdi/SimFtdiBoard.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct SimTandrelCommand {
    uint8_t code = 0;
    std::vector<uint8_t> payload;
};

class SimTandrelTpxBoard : public SimFtdiBoard {
public:
    static constexpr size_t CHIP_STREAM_BYTES = 114721;
    static constexpr size_t SERIAL_BLOCK_BYTES = 114720;
    static constexpr size_t FSR_BYTES = 33;
    static constexpr unsigned MAX_CHIPS = SimMpx2Chain::MAX_CHIPS;
    static constexpr size_t EXPOSURES_KEPT = 64;
    static constexpr const char* FIRMWARE_V20 = "Tandrel v2.0 (10.03.2017)";
    static constexpr const char* FIRMWARE_V12 = "Tandrel v1.2 (18.02.2016)";

    enum class BgMode { Normal, None, Split };

    explicit SimTandrelTpxBoard(unsigned chips = 1, std::string firmware = FIRMWARE_V20);

    // ---- knobs --------------------------------------------------------------
    void setFirmware(const std::string& text);
    // n chips of one kind (IDs as SimMpx2Chain gives them); the chip count
    // command answers n (0: no chip).
    void setChips(unsigned n, bool timepix = true);
    void setSysFreq(uint8_t mhz);
    void setAdc(uint8_t channel, uint16_t code);
    void setCounts(uint16_t value);
    void queueCounts(const std::vector<uint16_t>& perPixelOfChain);
    // Exposure times are multiplied by scale (0: frames at once).
    void setTimeScale(double scale);
    void setSilent(bool silent);
    // Echo this code instead of the command's (-1: off).
    void setWrongEcho(int code);
    void setBadStatus(uint8_t status);
    void setNoTerminator(bool on);
    void setBgMode(BgMode mode);
    // The next n exposures end without a background message.
    void dropBgMessages(unsigned n);
    // Multi-frame frames after the current one are held back.
    void setStall(bool stall);
    // The next command of a code is answered only once hold().release() is called.
    SimCommandHold& hold() { return mHold; }

    // ---- what the host did ----------------------------------------------------------
    std::vector<SimTandrelCommand> commands() const;
    std::vector<uint8_t> commandCodes() const;
    void clearCommands();
    size_t strayBytes() const;
    unsigned chipCount() const;
    std::vector<uint8_t> fsrRecord(unsigned chip) const;  // 32 bytes as written
    std::vector<std::vector<uint8_t>> fsrWrites() const;  // every write-FSR stream
    std::vector<uint16_t> matrixWords(unsigned chip) const;  // pixel words last written
    unsigned matrixRefusals() const;                         // matrix writes refused
    unsigned refusals() const;                               // commands refused, matrix writes included
    std::vector<uint16_t> counts(unsigned chip) const;       // the counters now
    int biasCode() const;      // -1 before any
    uint32_t clockValue() const;
    bool shutterOpen() const;
    bool multiRunning() const;
    unsigned framesStreamed() const;
    unsigned multiAborts() const;
    // The counts of the last exposures, at most EXPOSURES_KEPT (all chips
    // one after another), oldest first.
    std::vector<std::vector<uint16_t>> exposures() const;

    int hostRead(unsigned char* buf, int len) override;

protected:
    void fromHost(const uint8_t* data, size_t len) override;
    void purged() override;

private:
    struct Timed {
        double due;
        std::vector<uint8_t> bytes;
    };

    static size_t payloadHeader(uint8_t code);
    size_t payloadLength(uint8_t code, const std::vector<uint8_t>& p) const;
    void handle(const SimTandrelCommand& c);
    // status 0: the status the knob sets (0 unless setBadStatus)
    void answer(uint8_t code, const std::vector<uint8_t>& data, uint8_t status = 0);
    // The refusal of a command: status 1 and no answer bytes.
    void refuse(uint8_t code);
    // n is perChip bytes for each chip present (and there is one).
    bool fitsChips(size_t n, size_t perChip) const;
    void push(const std::vector<uint8_t>& bytes);
    void pushAt(double due, const std::vector<uint8_t>& bytes);
    void release(double t);
    void endExposure();
    void exposeChips();
    void keepExposure(std::shared_ptr<const std::vector<uint16_t>> counts);
    // The chain's read-out from its second byte (clears the counters).
    std::vector<uint8_t> matrixStream();
    // One multi-frame frame: the matrix stream and the message after it.
    const std::vector<uint8_t>& multiFrame();
    void pumpMulti(double t);
    std::vector<uint8_t> bgMessage() const;

    SimMpx2Chain mChain;
    unsigned mChipCount = 1;
    std::string mFirmware;
    uint8_t mSysFreq = 72;
    std::map<uint8_t, uint16_t> mAdc;
    uint16_t mCountValue = 0;
    std::deque<std::vector<uint16_t>> mQueued;
    double mScale = 1.0;
    SimCommandHold mHold;
    bool mSilent = false;
    int mWrongEcho = -1;
    uint8_t mBadStatus = 0;
    bool mNoTerminator = false;
    BgMode mBgMode = BgMode::Normal;
    unsigned mDropBg = 0;
    bool mStall = false;

    std::vector<uint8_t> mIn;            // bytes of the frame being collected
    size_t mStray = 0;
    std::vector<SimTandrelCommand> mCommands;
    std::vector<std::vector<uint8_t>> mFsrWrites;
    // kept shared: a series of equal exposures holds one count set
    std::deque<std::shared_ptr<const std::vector<uint16_t>>> mExposures;
    // Every counter is 0 (after a read-out, a clear or a new chain): an
    // exposure with the set count value then always gives the same frame.
    bool mCountersClear = true;
    std::vector<uint8_t> mFrame;         // the last multi-frame frame built
    bool mFrameCached = false;           // mFrame is the frame of mCountValue from clear counters
    std::shared_ptr<const std::vector<uint16_t>> mUniform; // mCountValue on every pixel
    std::deque<Timed> mTimed;            // background messages not yet due
    int mBias = -1;
    uint32_t mClock = 0;
    bool mShutter = false;
    double mShutterEnd = 0;
    // multi-frame series
    bool mMulti = false;
    double mMultiStart = 0;
    double mMultiExposure = 0;
    unsigned mMultiFrames = 0;
    unsigned mMultiSent = 0;
    unsigned mFramesStreamed = 0;
    unsigned mAborts = 0;
    unsigned mMatrixRefused = 0;
    unsigned mRefused = 0;
};

#endif // SIM_SIMTANDRELTPXBOARD_H
