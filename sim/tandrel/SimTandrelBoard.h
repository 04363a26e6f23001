// A simulated Tandrel Timepix3/Timepix2 camera board: an FPGA behind an FTDI
// chip in synchronous FIFO mode (0x40), and a board CPU behind the FPGA.
//
// Host to board, 5-byte packets:
//   55 80|p<<4|a vH vL AA   register write (value kept and recorded)
//   55 p<<4|a 00 00 AA      register read: two bytes, big-endian
//   55 FF nH nL AA          n + 2 bytes follow: a data block. With the
//                           multiplexer (0,0) at 1 and the CPU link settings
//                           (2,1) at 2 the block is a board-CPU command; with
//                           the multiplexer at 0 it goes to the chip
//                           (chipBlock, recorded by default).
// Registers: (0,1) FW1 and (0,2) FW2 (version, default 1.0), (1,1) pins,
// (1,10) device status, (1,11) trigger info (bit 0 master), (2,1) CPU link
// settings, (3,1) bias switch; any other register of peripherals 0-3 reads
// what was written. The FPGA has no peripherals 4-7: a write to one changes
// nothing and is not recorded, a read gets no answer.
//
// Board-CPU commands ("*" and letters; every answer has its exact length and
// is queued for the host's next read; lengths not given below are 4 bytes;
// a block that does not begin with "*" is no command and gets no answer):
//   *v   8 bytes: 4 characters, major << 4 | minor, date, date, year
//   *k   the key, 32-bit little-endian
//   *hl  the length of the command list, 32-bit little-endian
//   *ht  the list, padded with zeros to a multiple of 4
//   *a c ADC channel c: code bits 7-0, code bits 15-8 (a 12-bit ADC: set
//        bits 12-15 only to send noise there)
//   *y c temperature ADC: (0xBEEF << 12 | code), 32-bit little-endian
//   *C s, *V s  current / supply readings: 16-bit little-endian count
//   *t   CPU temperature in tenths of a degree, 32-bit little-endian signed
//   *mr  operating hours; *Ti, *Tm tH tL, *Te, *Td, *Tt (chip temperature)
//   *d cH cL  bias DAC code (kept)
//   *r a32 n32  the 500-byte parameter block (marks "MFD", "1", CD AB)
//   *xi  flash identification 9D 60 18; *xu unlock; *xs status
//   *xr a24 n24  (n rounded up to 256) + 4 bytes: 4 zero bytes, then the
//                flash from a on
//   *xf a24 n24 data  page write; answer byte 0: 0 accepted, 1 rejected
//   *xe a24  erase the 64 KiB block (0xFF); answer byte 0 as for *xf
//   *s   start the main firmware: no answer
#ifndef SIM_SIMTANDRELBOARD_H
#define SIM_SIMTANDRELBOARD_H

#include "ftdi/SimFtdiBoard.h"

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class SimTandrelBoard : public SimFtdiBoard {
public:
    static constexpr uint32_t DEFAULT_KEY = 0x5A3C96E1;
    static constexpr size_t FLASH_BYTES = 1u << 20;
    static constexpr size_t PARAM_BLOCK_BYTES = 500;
    static constexpr uint8_t LAST_PERIF = 3;

    struct RegWrite {
        uint8_t perif;
        uint8_t addr;
        uint16_t value;
    };

    SimTandrelBoard();
    ~SimTandrelBoard() override = default;

    // --- knobs ---
    void setFirmware(unsigned major, unsigned minor);
    void setRegister(uint8_t perif, uint8_t addr, uint16_t value);
    uint16_t reg(uint8_t perif, uint8_t addr) const;
    void setSilentFpga(bool on);           // register reads get no answer
    void setShortRegisterAnswer(bool on);  // register reads get one byte
    void setCpuSilent(bool on);            // CPU commands get no answer
    void setCpuVersion(const std::string& name4, unsigned major, unsigned minor);
    void setCpuVersionGarbage(bool on);    // "*v" answers 8 random-looking bytes
    void setCpuKey(uint32_t key);
    void setCmdList(const std::string& list);
    void setCmdListLength(uint32_t n);     // what "*hl" reports (0: the list's length)
    void setAdc(uint8_t channel, uint16_t code);
    void setAdcSeries(uint8_t channel, std::vector<uint16_t> codes); // one per read, then setAdc's
    void setTempBadMarks(bool on);         // "*y" answers without the 0xBEEF mark
    void setCurrent(uint8_t sel, uint16_t count);
    void setSupply(uint8_t sel, uint16_t count);
    void setCpuTemp(int32_t tenths);
    void setHours(uint32_t hours);
    void setParamText(const std::string& text);
    void setParamDamaged(bool on);
    void setRejectPage(bool on);
    void setRejectErase(bool on);

    // --- what the host did ---
    std::vector<RegWrite> regWrites() const;
    void clearRegWrites();
    std::vector<std::vector<uint8_t>> cpuCommands() const;
    std::vector<std::vector<uint8_t>> chipBlocks() const;
    uint16_t biasDacCode() const;
    std::vector<uint8_t> flash(size_t at, size_t n) const;
    int maxTempSet() const { return mMaxTemp; }

protected:
    void fromHost(const uint8_t* data, size_t len) override;
    void purged() override;
    // A data block sent with the multiplexer on the chip (mutex held).
    virtual void chipBlock(const std::vector<uint8_t>& block);
    // The value a register read answers (mutex held).
    virtual uint16_t registerValue(uint8_t perif, uint8_t addr) { return reg(perif, addr); }
    // False when a register read gets no answer at all (mutex held).
    virtual bool registerAnswers(uint8_t perif, uint8_t addr) { (void)perif; (void)addr; return true; }
    // A register write after it is stored (mutex held).
    virtual void registerWritten(uint8_t perif, uint8_t addr, uint16_t value) { (void)perif; (void)addr; (void)value; }

private:
    void packet(const uint8_t* p);
    void cpuCommand(const std::vector<uint8_t>& cmd);
    void answer(std::vector<uint8_t> a);

    std::vector<uint8_t> mIn;      // partial packet
    size_t mBlockLeft = 0;         // bytes of a data block still due
    std::vector<uint8_t> mBlock;
    std::map<std::pair<uint8_t, uint8_t>, uint16_t> mRegs;
    std::vector<RegWrite> mRegWrites;
    std::vector<std::vector<uint8_t>> mCpuCommands;
    std::vector<std::vector<uint8_t>> mChipBlocks;
    bool mSilentFpga = false;
    bool mShortReg = false;
    bool mCpuSilent = false;
    std::string mCpuName = "TDCP";
    unsigned mCpuMajor = 1, mCpuMinor = 9;
    bool mCpuGarbage = false;
    uint32_t mKey = DEFAULT_KEY;
    std::string mCmdList = "Vi VC Vc Ci Cc y";
    uint32_t mCmdListLen = 0;
    std::array<uint16_t, 256> mAdc{};
    std::map<uint8_t, std::vector<uint16_t>> mAdcSeries;
    std::set<uint8_t> mAdcFixed; // channels whose readings a test fixed
    bool mTempBad = false;
    std::map<uint8_t, uint16_t> mCurrent, mSupply;
    int32_t mCpuTemp = 345;
    uint32_t mHours = 1234;
    std::string mParamText;
    bool mParamDamaged = false;
    bool mRejectPage = false;
    bool mRejectErase = false;
    uint16_t mBiasDac = 0;
    int mMaxTemp = -1;
    std::vector<uint8_t> mFlash;
};

#endif // SIM_SIMTANDRELBOARD_H
