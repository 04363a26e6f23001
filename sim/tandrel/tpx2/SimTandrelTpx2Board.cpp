/*
 * Plays the board side of a Timepix2 camera on top of the common Tandrel board: register writes
 * and chip data blocks from the host drive a chip model, and answers are queued with toHost.
 * registerWritten acts on power, read-out and shutter registers, while chipBlock recognises chip
 * frames, which frameDone executes when they came without reply. Nothing runs in the background:
 * an elapsed shutter is noticed only when its status register is read. The register contents
 * decide whether the chip listens, so power and reset must be set before frames have an effect.
 */
#include "tandrel/tpx2/SimTandrelTpx2Board.h"

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

// The tail length alone tells the two kinds of frame apart. For 0xA0 with its 5 payload bytes, a
// block of 5 + 5 + 7 = 17 bytes is answered, while 5 + 5 + 37 = 47 bytes are executed silently.
const size_t REPLY_TAIL = 7;    // zeros after the payload of a frame with reply
const size_t NOREPLY_TAIL = 37; // ... of a frame without reply
const size_t HEAD = 5;

// Payload length of a chip command; 0 for a command the chip does not know.
size_t payloadOf(uint8_t cmd)
{
    if (SimTpx2Chip::isDacCommand(cmd))
        return SimTpx2Chip::isWideDac(cmd) ? 2 : 1;
    switch (cmd) {
    case 0x80: case 0x83: case 0x84: case 0x85:
        return 2;
    case 0x81: case 0x82:
        return 1;
    case 0xA0:
        return 5;
    case 0xC2:
        return 32;
    case 0xC3:
        return 7;
    case 0xD0: case 0xF8: case 0xF9:
        return 32768;
    case 0xD1: case 0xF6: case 0xF7:
        return 81920;
    case 0xFA: case 0xFB: case 0xFC: case 0xFD:
        return 40;
    default:
        return 0;
    }
}

// The size test comes first because the others index up to byte 4. A command without a known
// payload length is refused here, so callers can rely on payloadOf being non-zero.
bool frameHead(const std::vector<uint8_t>& b)
{
    return b.size() >= HEAD && b[0] == 0 && b[1] == 0 && b[2] == b[3] && b[4] == 0 && payloadOf(b[2]) > 0;
}

} // namespace

SimTandrelTpx2Board::SimTandrelTpx2Board() { mChip.fuses = DEFAULT_CHIP_ID; }

void SimTandrelTpx2Board::setChipId(uint32_t word) { Lock l(mutex()); mChip.fuses = word; }
void SimTandrelTpx2Board::setChipIdMissing(bool on) { Lock l(mutex()); mIdMissing = on; }
void SimTandrelTpx2Board::setProbeSilent(bool on) { Lock l(mutex()); mProbeSilent = on; }
void SimTandrelTpx2Board::setTimeScale(double scale) { Lock l(mutex()); mScale = scale; }
void SimTandrelTpx2Board::setFailStart(bool on) { Lock l(mutex()); mFailStart = on; }
void SimTandrelTpx2Board::setStatusSilent(bool on) { Lock l(mutex()); mStatusSilent = on; }
unsigned SimTandrelTpx2Board::shutters() const { Lock l(mutex()); return mShutters; }
unsigned SimTandrelTpx2Board::aborts() const { Lock l(mutex()); return mAborts; }
uint64_t SimTandrelTpx2Board::shutterTicks() const { Lock l(mutex()); return mTicks; }
bool SimTandrelTpx2Board::chipPowered() const { Lock l(mutex()); return reg(1, 1) & 1; }

void SimTandrelTpx2Board::setShutterCounts(uint16_t a, uint16_t b, uint16_t c, uint16_t d)
{
    Lock l(mutex());
    const uint16_t v[4] = {a, b, c, d};
    for (unsigned k = 0; k < 4; k++)
        mChip.shutterCounts[k].assign(SimTpx2Chip::PIXELS, v[k]);
}

bool SimTandrelTpx2Board::chipAnswers() const { return (reg(1, 1) & 3) == 3; }

int SimTandrelTpx2Board::hostWrite(const unsigned char* data, int len)
{
    Lock l(mutex());
    if (len == 5 && data[0] == 0x55 && data[4] == 0xAA) {
        // 0x97 on the wire: write flag 0x80, peripheral 1 in bits 4-6, address 7. The packet never
        // reaches the base class, so no shutter opens.
        if (mFailStart && data[1] == (0x80 | 1 << 4 | 7))
            return len + 1; // more than was asked: the host takes the link for lost
        if (mStatusSilent && data[1] == (1 << 4 | 9))
            return len;     // taken, never answered
    }
    return SimTandrelBoard::hostWrite(data, len);
}

void SimTandrelTpx2Board::registerWritten(uint8_t perif, uint8_t addr, uint16_t value)
{
    if (perif != 1)
        return;
    if (addr == 1) {
        // Both bits are needed, so the values 0, 1 and 2 each reset the chip. A half-collected
        // frame must go too, or blocks sent after power-up would be appended to it.
        if ((value & 3) != 3) { // power off or reset held: registers to reset, frame lost
            mChip.reset();
            mFrame.clear();
            mFrameLength = 0;
        }
    } else if (addr == 3) {
        if ((value & 1) && reg(1, 2) == 3 && chipAnswers()) {
            // Bit 0 is the start flag and the items follow from bit 1. Value 0x0D gives mask 6, so
            // item 1 is sent and item 2 is ignored.
            const unsigned mask = value >> 1;
            for (unsigned item = 0; item < 6; item++)
                if (mask >> item & 1) {
                    readout(item);
                    break;
                }
        }
    } else if (addr == 7) {
        // Each word is widened before its shift, as 32 and 48 exceed the width of int. With 0x4240
        // in (1,5) and 0x000F in (1,6) this gives 1000000 ticks, or 20 ms at scale 1.
        mTicks = uint64_t(reg(1, 5)) | uint64_t(reg(1, 6)) << 16 | uint64_t(reg(1, 14)) << 32 |
                 uint64_t(reg(1, 15)) << 48;
        mShutterOpen = true;
        mShutterEnd = now() + double(mTicks) / 50e6 * mScale;
        mShutters++;
    } else if (addr == 8) {
        if (mShutterOpen)
            mAborts++;
        mShutterOpen = false;
    }
}

uint16_t SimTandrelTpx2Board::registerValue(uint8_t perif, uint8_t addr)
{
    if (perif == 1 && addr == 9) {
        // The flag is cleared on the first read past the end time, so the counters advance once
        // per shutter however often the host polls. A chip that is off or in reset by then gains
        // no counts, yet the shutter still ends.
        if (mShutterOpen && now() >= mShutterEnd) {
            mShutterOpen = false;
            if (chipAnswers())
                mChip.countShutter();
        }
        return mShutterOpen ? 1 : 0;
    }
    return reg(perif, addr);
}

void SimTandrelTpx2Board::readout(unsigned item)
{
    std::vector<uint8_t> out(7, 0);
    out[0] = 0xAA;
    out[6] = uint8_t(item);
    std::vector<uint8_t> img = item < 4 ? mChip.counterImage(item) : item == 4 ? mChip.confImage() : mChip.trimImage();
    out.insert(out.end(), img.begin(), img.end());
    const uint8_t tail[4] = {0x55, 0xAA, 0x55, 0xAA};
    out.insert(out.end(), tail, tail + 4);
    toHost(out);
}

// Handles one data block in a fixed order: the rest of a pending frame first, then the link probe,
// then a new frame. A non-zero mFrameLength marks a pending frame.
void SimTandrelTpx2Board::chipBlock(const std::vector<uint8_t>& block)
{
    SimTandrelBoard::chipBlock(block);
    const bool listening = chipAnswers() && !(reg(1, 1) & 4);
    if (mFrameLength) { // the rest of a frame without reply
        // Raising enable-in or losing power in mid-frame abandons the frame, and the current block
        // is dropped with it rather than tried as a new head.
        if (!listening) {
            mFrame.clear();
            mFrameLength = 0;
            return;
        }
        mFrame.insert(mFrame.end(), block.begin(), block.end());
        if (mFrame.size() >= mFrameLength)
            frameDone();
        return;
    }
    // Tested before the listening check, so the probe is answered whatever the chip's pins are.
    if (block.size() == 2 && !frameHead(block)) {
        if (!mProbeSilent)
            toHost(std::vector<uint8_t>(2, 0));
        return;
    }
    if (!listening || !frameHead(block))
        return;
    const uint8_t cmd = block[2];
    const size_t n = payloadOf(cmd);
    if (block.size() == n + HEAD + REPLY_TAIL) {
        // Taken before execution, so that a held command changes nothing in the chip until it is
        // released.
        mHold.take(cmd);
        mChip.execute(cmd, block.data() + HEAD, n);
        if (cmd == 0xC3 && mIdMissing)
            return;
        std::vector<uint8_t> reply(block.size(), 0);
        reply[2] = reply[3] = cmd;
        uint8_t* p = reply.data() + HEAD;
        if (cmd == 0xA0) {
            p[3] = mChip.omr[0];
            p[4] = mChip.omr[1];
        } else if (cmd == 0xC3) {
            // Most significant byte first: 0x00012345 goes out as 00 01 23 45 in reply bytes 8 to
            // 11.
            for (int i = 0; i < 4; i++)
                p[3 + i] = uint8_t(mChip.fuses >> (24 - 8 * i));
        }
        toHost(reply);
        return;
    }
    // Any other length with a valid head starts a frame without reply. For 0x81 the target is 1 +
    // 5 + 37 = 43 bytes, which one block may already reach.
    mFrameLength = n + HEAD + NOREPLY_TAIL;
    mFrame = block;
    if (mFrame.size() >= mFrameLength)
        frameDone();
}

void SimTandrelTpx2Board::frameDone()
{
    // Blocks are appended whole, so the total can overshoot. Such a frame is discarded unexecuted,
    // and clearing the state in both cases lets the next block start afresh.
    if (mFrame.size() == mFrameLength) {
        const uint8_t cmd = mFrame[2];
        mChip.execute(cmd, mFrame.data() + HEAD, payloadOf(cmd));
    }
    mFrame.clear();
    mFrameLength = 0;
}
