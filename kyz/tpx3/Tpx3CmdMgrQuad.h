// Tpx3CmdMgrQuad: command manager of the four-chip Timepix3 board. The
// board's FPGA puts a chip multiplexer in front of the four chips (TPX3
// CHIPMUX: bit i = chip i receives the chip commands), reports the link
// synchronisation of all chips in one word (SYNC, eight bits per chip, a set
// bit = link not synchronised), one command-status byte per chip (CMDVAL)
// and a power-good word (PGOOD), and has an I2C master (peripheral 6) that
// reads the chips' ADCs and temperatures.
//
// Every selected chip answers a chip command: the manager knows how many
// are selected and takes one answer from each.
#ifndef KYZ_TPX3CMDMGRQUAD_H
#define KYZ_TPX3CMDMGRQUAD_H

#include "tpx3/Tpx3CmdMgr.h"

namespace HwKyz {

constexpr u8 TPX3_PERIF_I2C = 6;

// Registers of the four-chip board's TPX3 peripheral beyond the base's.
enum Tpx3QuadReg : u32 {
    TPX3Q_WR_CHIPMUX = 8,
    TPX3Q_RD_STATOLD = 0,
    TPX3Q_RD_STATUS = 1, // bits 8-15: output overflow
    TPX3Q_RD_SYNC = 2,
    TPX3Q_RD_CMDVAL = 3,
    TPX3Q_RD_PGOOD = 4,
};

// Registers of the I2C peripheral.
enum Tpx3QuadI2C : u32 {
    TPX3Q_I2C_CMD = 1,      // write: command word; read: answer (ADC in bits 8-19)
    TPX3Q_I2C_CHIP = 2,     // chip whose ADC is addressed
    TPX3Q_I2C_DACMUX = 3,   // measurement selection
    TPX3Q_I2C_CHIPS = 4,    // chips enabled for the measurement
    TPX3Q_I2C_TEMP0 = 10,   // + chip: temperature (m°C bits 0-23, bit 30 valid, bit 31 over-temperature)
};

constexpr u32 TPX3Q_I2C_ADDRESS = 0x68;

class Tpx3CmdMgrQuad : public Tpx3CmdMgr {
public:
    static constexpr int SYNC_REQUESTS = 10;

    Tpx3CmdMgrQuad(FPDev* transport, FileLog* log);
    ~Tpx3CmdMgrQuad() override;

    // CHIPMUX = the all-chip mask for chip -1, else 1 << chip.
    int switchChip(int chip);
    u32 getAllChipMask() const { return mAllChipMask; }
    void setAllChipMAsk(int mask) { mAllChipMask = static_cast<u32>(mask) & 0xF; }
    u32 selectedChips() const { return mSelected; }
    size_t answeringChips() const override;

    i64 syncStatus();
    // Finds the chips whose link 0 synchronises; chipMasks receives chanMask
    // in the byte of each. Without keepMask, chanMask becomes 0x0F for two
    // chips and 0x1F for one.
    void detectAndGetChipCountAngGetMask(u32& chipMasks, u32& chanMask, bool keepMask);
    int setOutputCfgSetup(Tpx3OutputCfg cfg);
    int setPllCfgSetup(u8 phaseShift);
    int setupHighSpeedOutputQuad(u32 chipChanMasks, u8 speed);
    bool isChansSynced(u32 mask, double timeout);
    // Aligns the merged stream of the chips of chipChanMasks (byte per chip): 0 or -1.
    int synchronizeStream(u32 chipChanMasks);
    int resetTpx3Power();
    int resetTpx3();

    int writeI2CCommand(u8 read, u8 count, u16 data);
    // 0 with the 12-bit ADC value, or -1 when the last answer is 0 or failed.
    int getChipADC(u8 chip, u16* value);
    i64 getPowerGoodStatus();

    void logRegister(u8 periphery, u32 reg, u32 value, bool write) override;

protected:
    // The four-chip board names both sizes: "Buffer small (%u < %u)!!".
    void logBufferSmallAtEnd(int rc, size_t capacity, size_t needed) override;
    void readoutStart() override;
    int readoutStatus(bool* overflow, bool* ended) override;

private:
    u32 mAllChipMask = 15;
    u32 mSelected = 15;
};

} // namespace HwKyz

#endif // KYZ_TPX3CMDMGRQUAD_H
