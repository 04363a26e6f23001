// Serial flash memories on the SPI bus of the simulated Timepix3 boards, and
// the interface-board parameter block ("IBMD") that the parameter flash holds.
//
// SimTpx3SpiFlash models a NOR flash clocked one byte at a time while its
// chip select is active. Commands (first byte of a selection):
//   0x03 read: 24-bit address, then one data byte per byte clocked
//   0x9F identification: the three identification bytes, then zeros
//   0x06 write enable (takes effect when the selection ends)
//   0xD8 sector erase, 24-bit address (64 KiB sectors; needs write enable;
//        done when the selection ends)
//   0x02 page program, 24-bit address, data (wraps inside the 256-byte page;
//        bits only turn from 1 to 0; needs write enable; done at the end)
//   0x05 status register: bit 0 write in progress, bit 1 write enabled
//   0xC7 chip erase (needs write enable; done when the selection ends)
//   0x04 write disable
// After an erase or a program the write-in-progress bit stays set for a few
// status reads (setBusyReads), so that the host's polling loop runs; a
// flash set to stay busy (setStaysBusy) never ends an erase or a program.
// Bytes clocked out during command and address bytes are 0xFF.
#ifndef SIM_SIMTPX3FLASH_H
#define SIM_SIMTPX3FLASH_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class SimTpx3SpiFlash {
public:
    SimTpx3SpiFlash(size_t size, std::array<uint8_t, 3> id);

    void select();
    uint8_t transfer(uint8_t in);
    void deselect();

    const std::vector<uint8_t>& contents() const { return m_mem; }
    void setContents(size_t address, const std::vector<uint8_t>& data); // raw
    void erase();                                                      // all 0xFF
    void setBusyReads(unsigned reads) { m_busyReads = reads; }
    // While set, the status register reports write in progress and no
    // erase or program takes effect.
    void setStaysBusy(bool busy) { m_staysBusy = busy; }
    unsigned erases() const { return m_erases; }
    unsigned programs() const { return m_programs; }
    unsigned reads() const { return m_readCommands; }
    // Bytes clocked in each READ selection (command and address included).
    const std::vector<size_t>& readSizes() const { return m_readSizes; }
    uint64_t readDataBytes() const; // data bytes clocked out by READs
    void clearCounts();

private:
    void finish();

    std::vector<uint8_t> m_mem;
    std::array<uint8_t, 3> m_id;
    bool m_selected = false;
    size_t m_index = 0;   // bytes clocked in this selection
    uint8_t m_cmd = 0;
    uint32_t m_addr = 0;
    std::vector<uint8_t> m_program; // page program data of this selection
    bool m_writeEnabled = false;
    bool m_pendingWren = false;
    unsigned m_busy = 0;
    unsigned m_busyReads = 3;
    unsigned m_erases = 0;
    unsigned m_programs = 0;
    unsigned m_readCommands = 0;
    bool m_staysBusy = false;
    std::vector<size_t> m_readSizes;
};

// One entry of an interface-board parameter block.
struct SimTpx3IbmdEntry {
    std::string name;           // at most 25 characters
    uint8_t type = 0;           // data type code (1 byte, 8 float, 11 string, ...)
    std::vector<uint8_t> value; // stored as given (numbers in host byte order)

    static SimTpx3IbmdEntry f32(const std::string& name, float v);
    static SimTpx3IbmdEntry u8(const std::string& name, uint8_t v);
    static SimTpx3IbmdEntry text(const std::string& name, const std::string& v, size_t size);
};

// The block: "IBMD", version, total size, table size (big-endian), the entry
// table (25-byte name, type, 4-byte big-endian size, then the value inline
// when it has 10 bytes or fewer, else a 4-byte big-endian offset into the
// data area that follows the table).
std::vector<uint8_t> simTpx3IbmdBlock(const std::vector<SimTpx3IbmdEntry>& entries, uint32_t version = 1);

// The block a board carries unless a test sets another: bias calibration
// (BiasMin 0, BiasMax 100, BiasCoeff 1, sense channels 14 and 15) and a
// 40-byte text "BoardInfo" kept in the data area.
std::vector<SimTpx3IbmdEntry> simTpx3DefaultIbmdEntries();

#endif // SIM_SIMTPX3FLASH_H
