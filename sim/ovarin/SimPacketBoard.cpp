/*
 * Turns the host's byte stream into whole command packets and carries out those the board's rules
 * allow. fromHost keeps its place between calls, so a packet may arrive in pieces; a finished one
 * goes to take, which records it as taken or refused and hands only a taken one to onPacket. SPI
 * bytes then pass through shift one by one to spiTransfer, and the answers come back through
 * spiOut and reply. The selected slave, the kept bytes and the current frame carry over from
 * packet to packet, so a CS has to come before the data meant for its slave.
 */
#include "ovarin/SimPacketBoard.h"

#include <algorithm>

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {
constexpr uint8_t START = 0x55;
constexpr uint8_t END = 0xAA;
constexpr size_t SIM_PACKET_BOARD_PACKET = 9;
constexpr size_t FLASH_SIZE = 0x400000;
} // namespace

SimPacketBoard::SimPacketBoard(std::string firmware)
    : mFirmware(std::move(firmware)), mFlash(FLASH_SIZE, {0x20, 0xBA, 0x16})
{
    mFlash.setContents(0, simTpx3IbmdBlock(simTpx3DefaultIbmdEntries()));
}

std::vector<SimPacket> SimPacketBoard::packets() const
{
    Lock lock(mutex());
    return mPackets;
}

void SimPacketBoard::clearPackets()
{
    Lock lock(mutex());
    mPackets.clear();
    mRefused.clear();
}

std::vector<SimPacket> SimPacketBoard::refusedPackets() const
{
    Lock lock(mutex());
    return mRefused;
}

bool SimPacketBoard::acceptsBoardCommand(const SimPacket& p)
{
    // Tested first, so flags above bit 2 are refused for every periphery.
    if (!flagsKnown(p))
        return false;
    switch (p.perif) {
    case 2: // INF
        return p.cmd == 1 && p.flags == 2;
    case 4: // SPI
        switch (p.cmd) {
        case 0: return !p.data.empty() && (p.flags == 1 || p.flags == 7);
        case 1: case 3: return p.flags == 0;
        // word() covers d0 to d3, so the limit also forces d0, d1 and d2 to zero.
        case 2: return (p.flags == 0 || p.flags == 2) && p.word() <= 5;
        default: return false;
        }
    case 6: // RST
        return (p.cmd == 1 || p.cmd == 2) && p.flags == 0;
    default:
        return false;
    }
}

void SimPacketBoard::take(const SimPacket& p)
{
    if (!accepts(p)) {
        mRefused.push_back(p);
        return;
    }
    // Recorded before it is carried out, so the list also holds packets that onPacket does not
    // handle.
    mPackets.push_back(p);
    onPacket(p);
}

size_t SimPacketBoard::strayBytes() const
{
    Lock lock(mutex());
    return mStray;
}

void SimPacketBoard::setFirmware(const std::string& text)
{
    Lock lock(mutex());
    mFirmware = text;
}

std::string SimPacketBoard::firmware() const
{
    Lock lock(mutex());
    return mFirmware;
}

void SimPacketBoard::setSilent(bool silent)
{
    Lock lock(mutex());
    mSilent = silent;
}

uint32_t SimPacketBoard::spiSettings() const
{
    Lock lock(mutex());
    return mSpiSettings;
}

uint8_t SimPacketBoard::chipSelect() const
{
    Lock lock(mutex());
    return mCs;
}

// Forgets a half-received packet, so the next byte is again looked at as a possible start. The
// recorded packets, the bytes kept for SEND and the slave selection stay.
void SimPacketBoard::purged()
{
    mHeader.clear();
    mInData = false;
    mDataLeft = 0;
}

void SimPacketBoard::fromHost(const uint8_t* data, size_t len)
{
    size_t i = 0;
    while (i < len) {
        if (mInData) {
            // Takes what this call brings, up to the block's end. With 80 bytes announced and 30
            // here, 50 stay due for the next call.
            size_t n = std::min<size_t>(mDataLeft, len - i);
            mCurrent.data.insert(mCurrent.data.end(), data + i, data + i + n);
            mDataLeft -= static_cast<uint32_t>(n);
            i += n;
            if (mDataLeft == 0) {
                mInData = false;
                take(mCurrent);
            }
            continue;
        }
        uint8_t b = data[i++];
        if (mHeader.empty() && b != START) {
            mStray++;
            continue;
        }
        mHeader.push_back(b);
        if (mHeader.size() < SIM_PACKET_BOARD_PACKET)
            continue;
        if (mHeader[8] != END) {
            // not a packet: drop its first byte and look again from the next start byte
            mStray++;
            // The rest may already hold the next packet's start. From 55 01 55 02 06 01 00 00 00
            // two bytes are dropped as stray, and the seven from the second 55 on wait for two
            // more.
            std::vector<uint8_t> rest(mHeader.begin() + 1, mHeader.end());
            mHeader.clear();
            auto s = std::find(rest.begin(), rest.end(), START);
            mStray += static_cast<size_t>(s - rest.begin());
            mHeader.assign(s, rest.end());
            continue;
        }
        SimPacket p;
        p.flags = mHeader[1];
        p.perif = mHeader[2];
        p.cmd = mHeader[3];
        std::copy(mHeader.begin() + 4, mHeader.begin() + 8, p.d.begin());
        mHeader.clear();
        // A data command that announces zero bytes is complete already and is taken with an empty
        // block.
        if (p.hasData() && p.word() > 0) {
            mCurrent = p;
            mDataLeft = p.word();
            mInData = true;
            continue;
        }
        take(p);
    }
}

bool SimPacketBoard::onPacket(const SimPacket& p)
{
    if (p.perif == 2 && p.cmd == 1) { // INF INFO
        std::vector<uint8_t> info(FIRMWARE_SIZE, 0);
        // A text longer than 29 bytes is cut, and one of exactly 29 has no closing zero.
        std::copy_n(mFirmware.begin(), std::min(mFirmware.size(), FIRMWARE_SIZE), info.begin());
        reply(info.data(), info.size());
        return true;
    }
    if (p.perif != 4)
        return false;
    switch (p.cmd) {
    case 1: // SET
        mSpiSettings = p.word();
        return true;
    case 2: // CS: the frame under the last selection ends
        // Must run before select changes mCs, as the frame belongs to the slave selected until
        // now. It also runs when the same slave is selected again.
        endSpiFrame(mCs, mSpiFrame);
        mSpiFrame.clear();
        select(p.d[3]);
        mMisoToHost = (p.flags & 2) != 0;
        return true;
    case 0: // DATA
        if (p.flags & 4)
            shift(p.data, true);
        else
            mSpiPending.insert(mSpiPending.end(), p.data.begin(), p.data.end());
        return true;
    case 3: // SEND
    {
        std::vector<uint8_t> mosi;
        // Empties the kept bytes before shifting, so a second SEND does not shift them again.
        mosi.swap(mSpiPending);
        shift(mosi, false);
        return true;
    }
    default:
        return false;
    }
}

void SimPacketBoard::select(uint8_t cs)
{
    if (cs == mCs)
        return;
    if (mCs == FLASH_CS)
        mFlash.deselect();
    mCs = cs; // bytes kept for SEND stay: they go to the slave selected then
    if (mCs == FLASH_CS)
        mFlash.select();
}

uint8_t SimPacketBoard::spiTransfer(uint8_t cs, uint8_t mosi)
{
    if (cs == FLASH_CS)
        return mFlash.transfer(mosi);
    return 0xFF;
}

void SimPacketBoard::endSpiFrame(uint8_t, const std::vector<uint8_t>&) {}

void SimPacketBoard::spiOut(const std::vector<uint8_t>& miso, bool)
{
    reply(miso.data(), miso.size());
}

void SimPacketBoard::shift(const std::vector<uint8_t>& mosi, bool atOnce)
{
    // With no slave selected the bytes are dropped, and so are those SEND has just taken out.
    if (mCs == 0)
        return;
    std::vector<uint8_t> miso;
    miso.reserve(mosi.size());
    for (uint8_t b : mosi) {
        // Added before the transfer, because spiTransfer finds its byte's position from the
        // frame's length.
        mSpiFrame.push_back(b);
        miso.push_back(spiTransfer(mCs, b));
    }
    // Without routing, the slave still gets the bytes but its answers are dropped.
    if (mMisoToHost)
        spiOut(miso, atOnce);
}

void SimPacketBoard::reply(const uint8_t* data, size_t len)
{
    if (!mSilent)
        toHost(data, len);
}
