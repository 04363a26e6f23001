// A simulated interface of an older Brastel detector: the 6-byte frame
// protocol of the older-firmware boards (SimFrameBoard) in front of a chain
// of modules, one SimMpx2Chain each, of which one at a time is reached.
//
// What it answers (each command acknowledged with its code, each data block
// closed by a second frame of its code):
//  - 0x00 Test (a bare frame gets its frame back): b0 = (year - 2010) << 4 |
//    month, b1 day, b2 firmware;
//  - 53 Sys Freq, 54 Meas Freq: b0 the frequency in MHz (48 and 80; 0 allowed);
//  - module switch: 0x43 (0, 0, m) on a board named "OVARIN 3.0" or
//    "Brastel Ovarin", else 0x68 (m, m, m); selects module m (the other
//    form, or a module the board has not, is refused);
//  - 19 Chip Count: b2 = chips per module;
//  - 36 Write FSR: chips x 33 bytes in and back (lead bytes, then each
//    chip's previous record with its ID fuses) on the selected module;
//  - 64 Read AD (0, 0, i): b0, b1 a 12-bit code;
//  - 32 Read Matrix: ack, chips x 114721 bytes (lead bytes, serial blocks),
//    CounterH 0x16 (tick bits 47-24), CounterL 0x17 (23-0) of the module's
//    last shutter, a closing frame; clears the module's counters;
//    33 Write Matrix: chips x 114721 bytes in; 39 Erase Matrix clears;
//  - 4 TimerL / 3 TimerH: the shutter in ticks of the system clock;
//  - 34 MEAS START: ack, Meas Status 6 (22 22 22) as the shutter opens,
//    (44 44 44) when it closes (every module counts); 35 MEAS BREAK ends it,
//    answered 55 23 00 00 00 23;
//  - 7 Bias, 65 Mpx Power, 5 ExtDac, 38 Reset, 8 TpxClock, 20 Meas Stg:
//    acknowledged with their bytes, which are kept.
// Times pass at the time scale (setTimeScale of SimFrameBoard's knobs is not
// used here: setShutterScale).
//
// Knobs: silent, refused codes, foreign frames before each acknowledge (of
// SimFrameBoard); chips per module (0 allowed), frequencies, switch refused
// or ignored, no 22 or no 44 status, a stall (acknowledges but no data
// phase), a frame with a command byte of 105 or more before each answer.
// Unplugging is the board set's (setPlugged).
#ifndef SIM_BRASTEL_OLD_SIMOLDCHAINBOARD_H
#define SIM_BRASTEL_OLD_SIMOLDCHAINBOARD_H

#include "ovarin/oldfw/SimFrameBoard.h"

#include <array>
#include <map>
#include <string>
#include <vector>

class SimOldChainBoard : public SimFrameBoard {
public:
    // The switch form follows the description, as on the hardware.
    SimOldChainBoard(const std::string& description, unsigned modules = 1, unsigned chipsPerModule = 1);

    // --- knobs ---
    // modules of chips each (at most 10 per module); chip IDs differ per module:
    // x = chip + 1, y = module + 1, wafer = 200 + 10 x module + chip
    void setModules(unsigned modules, unsigned chipsPerModule);
    // the count Chip Count reports, whatever the modules hold
    void setReportedChips(unsigned chips);
    void setFrequencies(unsigned sysMHz, unsigned measMHz);
    void setSwitchRefused(bool on);
    void setSwitchIgnored(bool on);
    void setNoOpenStatus(bool on);
    void setNoCloseStatus(bool on);
    void setStall(bool on);
    void setHighCommandFrames(bool on);
    void setAdcCode(unsigned index, uint16_t code);
    // board seconds per real second are 1 / scale
    void setShutterScale(double scale);
    // counts every shutter adds to the pixels of module m
    void setModuleExposure(unsigned module, uint16_t counts);
    int hostRead(unsigned char* buf, int len) override;

    // --- what the host did ---
    unsigned modules() const;
    unsigned selectedModule() const;
    // the parameter bytes of the last frame of cmd (zeros when none came)
    std::array<uint8_t, 3> lastParams(uint8_t cmd) const;
    uint64_t timerTicks() const;
    SimMpx2Chain& moduleChain(unsigned module) { return mModules.at(module).chain; }
    // the codes of the module switches, in order
    std::vector<std::pair<uint8_t, unsigned>> switches() const;

protected:
    bool onBoardFrame(const SimFrame& f) override;
    bool onBoardData(uint8_t cmd, const std::vector<uint8_t>& data) override;

private:
    struct Module {
        SimMpx2Chain chain;
        uint64_t counter = 0;
        uint16_t exposure = 1;
    };
    void advance();
    void readOut(const SimFrame& f);

    bool mOvarinSwitch;
    std::vector<Module> mModules;
    unsigned mChips = 1;
    int mReported = -1;
    unsigned mCur = 0;
    unsigned mSysMHz = 48, mMeasMHz = 80;
    bool mSwitchRefused = false, mSwitchIgnored = false;
    bool mNoOpen = false, mNoClose = false, mStall = false, mHighCmd = false;
    std::map<unsigned, uint16_t> mAdc;
    std::map<uint8_t, std::array<uint8_t, 3>> mLast;
    std::vector<std::pair<uint8_t, unsigned>> mSwitches;
    uint64_t mTicks = 0;
    double mScale = 1.0;
    double mCloseAt = -1;
};

#endif // SIM_BRASTEL_OLD_SIMOLDCHAINBOARD_H
