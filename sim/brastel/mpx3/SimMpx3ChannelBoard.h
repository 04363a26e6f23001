// SimMpx3ChannelBoard: a simulated brastel Medipix3 readout board ("KR"):
// up to five readout channels, each carrying one Medipix3RX chip
// (SimMpx3Chip) or a chain of two, on the 9-byte packets of SimPacketBoard
// (INF INFO, SPI, the parameter flash on chip select 3), with an
// interface-board CPU (SimIbCpu) on chip select 7.
//
// Chip port, periphery 1:
//  - PINS (1): bit 0 power, bit 1 reset (low: reset); the chips answer only
//    with both set;
//  - CHAN (3): d2 the enabled channels (their data comes back), d3 the
//    selected channels (chip transfers reach them), 5-bit masks;
//  - transfers (0xFF): an image 0x30 0x00 + 6 field bytes + 4 zeros, 12
//    bytes per chip, sets the register of every chip of the selected
//    channels (fewer images than chips: the first chips only); another
//    transfer does what the register's mode says: 1 DACs (37 bytes per
//    chip: 00 A0 00, the DAC bits), 2 / 6 load counter 0 / 1 (49207-byte
//    blocks per chip: 00 A0 00, 128 rows; the first transfer after a
//    register load rows 0-127, the next rows 128-255), 5 the column
//    test-pulse register (36 bytes: A0 00, the 32 bytes, 00 00; every chip
//    of the selected channels). Those lengths and lead and trail bytes are
//    exact: any other transfer loads nothing and gets no answer (counted by
//    transfersRefused). With flags 7
//    mode 7 shifts out the chain's e-fuse image, as long as the transfer,
//    from each enabled channel: one chip 38 bytes with the fuses
//    bit-reversed at 23-26; two chips 76 bytes with byte 1 0x50 and the
//    fuses at 24-27 and 62-65;
//  - 4: the counter code (d1) and read-out length in bits (d1-d3) of the
//    read-outs the board starts itself; 5-8: register images of the
//    counter read-outs (6: bytes 0-3 and 5: bytes 4-7 for counter 0, 8 and
//    7 for counter 1); 9: continuous read-write on (d3); 10: two-chip mode;
//  - START (2) with flags 2: a read-out of code d0 (0, 1, 3 both) and length
//    L (d1-d3): per counter (L / 8) x n + 9 bytes for n enabled channels,
//    doubled with two chips. One chip: 3n header bytes, then the channels'
//    read-outs interleaved byte by byte; two chips: chip A from byte 4n, chip
//    B from byte (L - 5) / 8 x n + 5n. Code 3 sends counter 1, then counter
//    0. Chips of selected channels whose output is off are read (and so
//    cleared) but send nothing: with every output off (an erase) the
//    read-out is 9 bytes per counter;
//  - DATA (0): with flags 2 and no payload, sends the SPI bytes collected.
// Timer, periphery 5: CNTLOW / CNTHIGH the 48-bit time in 1e8 Hz ticks,
// TRGSTG the trigger settings, START (d0 = T, N = d1-d3): T bit 1 waits for
// a trigger to start, bit 2 ends on one; bit 3 continuous read-write: N + 1
// frames, each an end packet and its read-out; else N > 0 is TDI: N + 1 row
// exposures, each one row of R = (L / 8) x n + 18 bytes (2R - 9 for code 3):
// 3n + 9 header bytes, the row's planes interleaved, n + 9 trailing bytes
// (code 3: then 3n bytes, counter 0's planes, n + 9 bytes); else one
// exposure, its end packet (0x55, 0, 0, the ticks in bytes 3-7, 0xAA) and
// its read-out. STOP: the end packet at once; it ends TDI and CRW.
// Trigger line: a board whose TRGSTG has bit 3 drives the line of its group
// while exposing (level from bit 4); boards of the group waiting for a
// start trigger open when it rises. trigger() is one pulse from outside; a
// master with the auto-trigger knob that waits for ready pulses it once all
// boards of its line wait.
// SPI: 1 the ADC, 4 the bias DAC (the last byte is kept, bits 2-3 the
// discharge), 3 the flash, 7 the CPU. ADC channel 14 senses the bias
// voltage (the supply's output for the DAC code written, divided by 34)
// unless a test fixed its code.
//
// Knobs: channels present, chips per channel, fuses (per channel), no end
// packet at frame k, streams cut short, a failing START (no answer), the
// CPU, a time scale, and those of SimPacketBoard and SimFtdiBoard.
#ifndef SIM_BRASTEL_MPX3_SIMMPX3CHANNELBOARD_H
#define SIM_BRASTEL_MPX3_SIMMPX3CHANNELBOARD_H

#include "SimMpx3Chip.h"
#include "brastel/SimIbCpu.h"
#include "ovarin/SimPacketBoard.h"

#include <array>
#include <memory>
#include <string>
#include <vector>

class SimMpx3ChannelBoard : public SimPacketBoard {
public:
    static constexpr double TICKS_PER_SECOND = 1e8;
    static constexpr size_t CHANNELS = 5;
    static constexpr size_t END_PACKET = 9;
    static constexpr uint8_t ADC_CS = 1, BIAS_CS = 4, CPU_CS = 7;

    // channels 1-5 present, chips 1 or 2 per channel
    explicit SimMpx3ChannelBoard(unsigned channels = 1, unsigned chips = 1,
                                 std::string firmware = "KR6 Firmware 2.0 (simulated)");
    ~SimMpx3ChannelBoard() override;

    int hostRead(unsigned char* buf, int len) override;

    // ---- knobs ----
    void setChannelPresent(unsigned channel, bool present);
    // The e-fuses of a chip (channel, 0 = A, 1 = B).
    void setFuses(unsigned channel, unsigned chip, std::array<uint8_t, 4> fuses);
    // No end packet for the k-th frame (0-based) from now on; -1 none.
    void setNoEndPacketAt(int frame);
    // Read-outs lose their last bytes.
    void setStreamCut(size_t bytes);
    // The next START is not answered at all.
    void setFailStart(bool fail);
    void setTimeScale(double scale);
    void setAdcCode(unsigned channel, uint16_t code);
    // Counts each exposure adds to every chip.
    void setExposureCounts(unsigned counter, const std::vector<uint16_t>& counts);
    // Boards of one group share a trigger line (0: none).
    void setTriggerGroup(int group);
    // One trigger pulse on this board's line.
    void trigger();
    // A master that waits for ready (TRGSTG bits 2 and 3) pulses the line
    // itself once every board of its line waits for a start trigger.
    void setAutoTrigger(bool on);
    SimIbCpu& cpu() { return mCpu; }

    // ---- what the device did ----
    uint32_t pins() const;
    uint8_t enabledChannels() const;
    uint8_t selectedChannels() const;
    bool twoChipMode() const;
    bool crw() const;
    uint32_t readoutLength() const;
    uint8_t counterCode() const;
    std::array<uint32_t, 4> readoutImages() const;
    std::array<unsigned, SimMpx3Chip::OMR_FIELDS> omrFields(unsigned channel, unsigned chip) const;
    std::array<uint16_t, SimMpx3Chip::DACS> dacs(unsigned channel, unsigned chip) const;
    std::vector<uint16_t> counterCodes(unsigned channel, unsigned chip, unsigned counter) const;
    std::array<uint8_t, 32> ctpr(unsigned channel, unsigned chip) const;
    uint64_t timerTicks() const;
    uint8_t triggerSettings() const;
    int biasByte() const;
    // The last bias discharge word (SPI command 4).
    uint8_t dischargeWord() const;
    unsigned exposures() const;
    bool running() const;
    // START packets' (T, N).
    std::vector<std::pair<uint8_t, uint32_t>> starts() const;
    // Chip transfers that loaded nothing for their length or layout.
    unsigned transfersRefused() const;

protected:
    bool onPacket(const SimPacket& p) override;
    uint8_t spiTransfer(uint8_t cs, uint8_t mosi) override;
    void spiOut(const std::vector<uint8_t>& miso, bool atOnce) override;

private:
    enum class Run { Idle, WaitStart, Running, WaitStop };
    struct Channel {
        bool present = true;
        std::vector<SimMpx3Chip> chips;
        unsigned matrixSends = 0;
    };
    struct TriggerLine;

    bool chipsAnswer() const;
    unsigned enabledCount() const;
    void chipTransfer(const SimPacket& p);
    // The transfer has the exact length and layout the register mode of
    // every selected chain takes.
    bool transferFits(const std::vector<uint8_t>& d) const;
    // One counter's read-out of every chip of the enabled channels.
    std::vector<uint8_t> counterStream(unsigned counter, uint32_t length, uint8_t outputs);
    std::vector<uint8_t> readoutStream(uint8_t code, uint32_t length, uint8_t outputs);
    std::vector<uint8_t> tdiRow();
    void acq(const SimPacket& p);
    void startExposure(double t);
    void advance();
    void finish(uint64_t ticks);
    void sendCut(std::vector<uint8_t> bytes);
    double exposureSeconds() const;
    void lineChanged(bool high);

    std::array<Channel, CHANNELS> mChannels;
    unsigned mChipsPerChannel;
    unsigned mTransfersRefused = 0;
    SimIbCpu mCpu;
    size_t mCut = 0;
    int mNoEndAt = -1;
    bool mFailStart = false;
    double mScale = 1.0;
    uint32_t mPins = 0;
    uint8_t mEnabled = 0, mSelected = 0;
    bool mTwoChip = false, mCrw = false;
    uint8_t mCode = 0;
    uint32_t mLength = 0;
    std::array<uint32_t, 4> mImages{}; // MPX 5-8
    std::vector<uint8_t> mCollected;
    std::vector<uint8_t> mFrame;
    uint8_t mSpiCs = 0;
    unsigned mAdcChannel = 0;
    std::array<uint16_t, 16> mAdc{};
    uint16_t mAdcFixed = 0; // channels whose code setAdcCode fixed
    int mBias = -1;
    uint8_t mDischarge = 0;
    unsigned mWaitEdges = 0;
    bool mAutoTrigger = false;
    uint32_t mCntLow = 0, mCntHigh = 0;
    uint8_t mTrg = 0;
    Run mRun = Run::Idle;
    enum class Mode { Frame, Tdi, Crw } mMode = Mode::Frame;
    uint32_t mLeft = 0;  // frames or rows after the current one
    unsigned mIndex = 0; // frame or row of this start
    unsigned mEndCount = 0; // end packets since the no-end knob was set
    bool mStopOnTrigger = false;
    double mStart = 0, mEnd = 0;
    unsigned mExposures = 0;
    std::vector<std::pair<uint8_t, uint32_t>> mStarts;
    std::shared_ptr<TriggerLine> mLine;
};

#endif // SIM_BRASTEL_MPX3_SIMMPX3CHANNELBOARD_H
