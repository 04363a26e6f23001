// A simulated interface board of the newer firmware: 9-byte command packets
// {0x55, flags, periphery, command, d0, d1, d2, d3, 0xAA} over FTDI, a data
// block of d0..d3 (big-endian) bytes after each packet whose flags have bit 0
// set. Every packet and data block is recorded.
//
// What it answers:
//  - INF INFO (2, 1): the firmware text as 29 bytes, zero-padded;
//  - SPI (4): SET (1) keeps the settings word; CS (2) selects slave d3 (0 =
//    none) and, with flags bit 1, routes the slave's MISO bytes back to the
//    host; DATA (0) with a data block shifts it at once when flags bit 2 is
//    set, else keeps it for SEND (3), which shifts what was kept. Slave 3 is
//    the parameter flash (a SimTpx3SpiFlash holding an "IBMD" block); other
//    slaves answer 0xFF. A frame is the bytes shifted under one chip select:
//    the next CS ends it, and only then does a slave take it (a converter
//    latches at the select's release), so a board's slaves see each frame
//    whole and can take only frames of their word's exact length.
// Other packets are recorded only; chip models extend onPacket.
// A board checks each whole packet (with its data block, which is always
// taken at its announced length to stay in step) against its own command
// definitions through accepts(); a packet it does not accept is refused: not
// done, not answered, and kept apart (refusedPackets()). The base accepts
// every packet.
//
// Knobs: silent (answers nothing), the firmware text, and those of
// SimFtdiBoard (short reads and writes, write stalls).
#ifndef SIM_SIMPACKETBOARD_H
#define SIM_SIMPACKETBOARD_H

#include "ftdi/SimFtdiBoard.h"
#include "kyz/SimTpx3Flash.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct SimPacket {
    uint8_t flags = 0;
    uint8_t perif = 0;
    uint8_t cmd = 0;
    std::array<uint8_t, 4> d{};
    std::vector<uint8_t> data; // the data block of a data command
    bool hasData() const { return flags & 1; }
    uint32_t word() const { return (uint32_t(d[0]) << 24) | (uint32_t(d[1]) << 16) | (uint32_t(d[2]) << 8) | d[3]; }
};

class SimPacketBoard : public SimFtdiBoard {
public:
    static constexpr size_t FIRMWARE_SIZE = 29;
    static constexpr uint8_t FLASH_CS = 3;

    explicit SimPacketBoard(std::string firmware = "Firmware 2.1 (simulated)");

    std::vector<SimPacket> packets() const; // the packets taken
    void clearPackets();
    // Packets refused by accepts(), in order (cleared with the others).
    std::vector<SimPacket> refusedPackets() const;
    // Bytes dropped while looking for the start of a packet.
    size_t strayBytes() const;

    void setFirmware(const std::string& text);
    std::string firmware() const;
    void setSilent(bool silent);
    uint32_t spiSettings() const;
    uint8_t chipSelect() const;

    // The parameter flash on chip select 3 (lock mutex() around use while
    // the host may be talking to the board).
    SimTpx3SpiFlash& flash() { return mFlash; }

protected:
    void fromHost(const uint8_t* data, size_t len) override;
    void purged() override;
    // Whether the board's firmware takes this whole packet (with its data
    // block); the base takes every packet.
    virtual bool accepts(const SimPacket&) const { return true; }
    // The definitions the boards of this protocol share, for their accepts:
    // flags bits 0-2 only; INF INFO (2, 1) with flags 2; SPI (4) DATA a
    // block with flags 1 or 7, SET and SEND flags 0, CS flags 0 or 2 with
    // d3 0-5; RST (6) RESET_ALL and RESET_FIFO flags 0. False for another
    // periphery.
    static bool acceptsBoardCommand(const SimPacket& p);
    static bool flagsKnown(const SimPacket& p) { return (p.flags & ~7u) == 0; }
    // A whole packet (with its data block); true when handled. The base
    // handles INF INFO and SPI.
    virtual bool onPacket(const SimPacket& p);
    // One byte shifted with SPI slave cs; returns its MISO byte. spiFrame()
    // holds the frame's bytes so far, this one last.
    virtual uint8_t spiTransfer(uint8_t cs, uint8_t mosi);
    // The frame shifted under chip select cs ends (the next SPI CS, whatever
    // it selects): the slave takes it. The base's slaves take nothing here.
    virtual void endSpiFrame(uint8_t cs, const std::vector<uint8_t>& frame);
    const std::vector<uint8_t>& spiFrame() const { return mSpiFrame; }
    // MISO bytes routed to the host: atOnce for a DATA with flags bit 2,
    // else shifted by SEND. The base queues them at once.
    virtual void spiOut(const std::vector<uint8_t>& miso, bool atOnce);
    bool silent() const { return mSilent; }
    // Queues a reply unless the board is silent.
    void reply(const uint8_t* data, size_t len);

private:
    void shift(const std::vector<uint8_t>& mosi, bool atOnce);
    void select(uint8_t cs);

    std::vector<SimPacket> mPackets;
    std::vector<SimPacket> mRefused;
    void take(const SimPacket& p);
    std::vector<uint8_t> mHeader;  // bytes of the packet being collected
    SimPacket mCurrent;            // packet whose data block is being collected
    uint32_t mDataLeft = 0;
    bool mInData = false;
    size_t mStray = 0;
    std::string mFirmware;
    bool mSilent = false;
    uint32_t mSpiSettings = 0;
    uint8_t mCs = 0;
    bool mMisoToHost = false;
    std::vector<uint8_t> mSpiPending;
    std::vector<uint8_t> mSpiFrame; // the bytes shifted under the current chip select
    SimTpx3SpiFlash mFlash;
};

#endif // SIM_SIMPACKETBOARD_H
