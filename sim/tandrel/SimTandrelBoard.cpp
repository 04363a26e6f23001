/*
 * Simulates the board side of a host link: a byte stream from the host is cut into 5-byte packets
 * and counted data blocks, and the answers go back through toHost. Packets write or read a
 * register map, and the registers in turn decide whether a finished block is handled as a CPU
 * command or kept as a chip block. CPU commands work on simulated state such as ADC codes, the
 * bias DAC, a parameter text and a flash image. The setters, which script values and failures, and
 * the getters share this state under one recursive mutex.
 */
#include "tandrel/SimTandrelBoard.h"

#include <algorithm>
#include <cstring>

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {
// Reads a big-endian number; bytes past the end count as 0, so a truncated command still decodes:
// two bytes wanted with only 0x12 left give 0x1200.
uint32_t be(const std::vector<uint8_t>& p, size_t at, size_t bytes)
{
    uint32_t v = 0;
    for (size_t i = 0; i < bytes; i++)
        v = (v << 8) | (at + i < p.size() ? p[at + i] : 0);
    return v;
}

std::vector<uint8_t> le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}
} // namespace

SimTandrelBoard::SimTandrelBoard() : mFlash(FLASH_BYTES, 0xFF)
{
    setFirmware(1, 0);
    mParamText = "MFD 1\nBiasMin=-300\nBiasMax=0\nBiasPositive=0\nResDiv=2\n";
}

void SimTandrelBoard::setFirmware(unsigned major, unsigned minor)
{
    Lock l(mutex());
    mRegs[{0, 1}] = 0x1524;                                   // date 15, year 24
    // Each version part keeps only its low 4 bits: 1.0 gives 0x1003, and a major of 17 would read
    // as 1.
    mRegs[{0, 2}] = uint16_t((major & 15) << 12 | (minor & 15) << 8 | 0x03);
}

void SimTandrelBoard::setRegister(uint8_t perif, uint8_t addr, uint16_t value)
{
    // Sets the value directly, without the write log or the registerWritten hook that a host write
    // goes through.
    Lock l(mutex());
    mRegs[{perif, addr}] = value;
}

uint16_t SimTandrelBoard::reg(uint8_t perif, uint8_t addr) const
{
    Lock l(mutex());
    auto it = mRegs.find({perif, addr});
    return it == mRegs.end() ? 0 : it->second;
}

void SimTandrelBoard::setSilentFpga(bool on) { Lock l(mutex()); mSilentFpga = on; }
void SimTandrelBoard::setShortRegisterAnswer(bool on) { Lock l(mutex()); mShortReg = on; }
void SimTandrelBoard::setCpuSilent(bool on) { Lock l(mutex()); mCpuSilent = on; }
void SimTandrelBoard::setCpuVersion(const std::string& name4, unsigned major, unsigned minor)
{
    Lock l(mutex());
    mCpuName = name4;
    mCpuMajor = major;
    mCpuMinor = minor;
}
void SimTandrelBoard::setCpuVersionGarbage(bool on) { Lock l(mutex()); mCpuGarbage = on; }
void SimTandrelBoard::setCpuKey(uint32_t key) { Lock l(mutex()); mKey = key; }
void SimTandrelBoard::setCmdList(const std::string& list) { Lock l(mutex()); mCmdList = list; }
void SimTandrelBoard::setCmdListLength(uint32_t n) { Lock l(mutex()); mCmdListLen = n; }
void SimTandrelBoard::setAdc(uint8_t channel, uint16_t code)
{
    Lock l(mutex());
    mAdc[channel] = code;
    // Marking the channel as fixed stops channel 1 from being computed from the bias DAC in the
    // 'a' command.
    mAdcFixed.insert(channel);
}
void SimTandrelBoard::setAdcSeries(uint8_t channel, std::vector<uint16_t> codes)
{
    Lock l(mutex());
    mAdcFixed.insert(channel);
    // Stored backwards so that pop_back hands the codes out in the given order: 10, 20 is kept as
    // 20, 10 and answers 10 first. Once used up, the channel falls back to its mAdc code.
    std::reverse(codes.begin(), codes.end());
    mAdcSeries[channel] = std::move(codes);
}
void SimTandrelBoard::setTempBadMarks(bool on) { Lock l(mutex()); mTempBad = on; }
void SimTandrelBoard::setCurrent(uint8_t sel, uint16_t count) { Lock l(mutex()); mCurrent[sel] = count; }
void SimTandrelBoard::setSupply(uint8_t sel, uint16_t count) { Lock l(mutex()); mSupply[sel] = count; }
void SimTandrelBoard::setCpuTemp(int32_t tenths) { Lock l(mutex()); mCpuTemp = tenths; }
void SimTandrelBoard::setHours(uint32_t hours) { Lock l(mutex()); mHours = hours; }
void SimTandrelBoard::setParamText(const std::string& text) { Lock l(mutex()); mParamText = text; }
void SimTandrelBoard::setParamDamaged(bool on) { Lock l(mutex()); mParamDamaged = on; }
void SimTandrelBoard::setRejectPage(bool on) { Lock l(mutex()); mRejectPage = on; }
void SimTandrelBoard::setRejectErase(bool on) { Lock l(mutex()); mRejectErase = on; }

std::vector<SimTandrelBoard::RegWrite> SimTandrelBoard::regWrites() const { Lock l(mutex()); return mRegWrites; }
void SimTandrelBoard::clearRegWrites() { Lock l(mutex()); mRegWrites.clear(); }
std::vector<std::vector<uint8_t>> SimTandrelBoard::cpuCommands() const { Lock l(mutex()); return mCpuCommands; }
std::vector<std::vector<uint8_t>> SimTandrelBoard::chipBlocks() const { Lock l(mutex()); return mChipBlocks; }
uint16_t SimTandrelBoard::biasDacCode() const { Lock l(mutex()); return mBiasDac; }

std::vector<uint8_t> SimTandrelBoard::flash(size_t at, size_t n) const
{
    Lock l(mutex());
    // The start is clamped first, otherwise the subtraction below could wrap around; a range past
    // the end comes back shorter or empty.
    at = std::min(at, mFlash.size());
    n = std::min(n, mFlash.size() - at);
    return std::vector<uint8_t>(mFlash.begin() + long(at), mFlash.begin() + long(at + n));
}

// Forgets a half-received packet or block, so that the next bytes are not counted into it.
// Registers and CPU state stay.
void SimTandrelBoard::purged()
{
    mIn.clear();
    mBlock.clear();
    mBlockLeft = 0;
}

void SimTandrelBoard::fromHost(const uint8_t* data, size_t len)
{
    // Each branch advances i itself. The parse state lives in members, so a packet or block may be
    // split over several calls.
    for (size_t i = 0; i < len;) {
        if (mBlockLeft) {
            size_t n = std::min(mBlockLeft, len - i);
            mBlock.insert(mBlock.end(), data + i, data + i + n);
            mBlockLeft -= n;
            i += n;
            if (!mBlockLeft) {
                std::vector<uint8_t> block;
                block.swap(mBlock);
                // The route is read when the block is complete, not at its header. With register
                // 0/0 at 1, the block is dropped unless the low two bits of register 2/1 are 2.
                if (reg(0, 0) == 1) {
                    if ((reg(2, 1) & 3) == 2)
                        cpuCommand(block);
                } else {
                    chipBlock(block);
                }
            }
            continue;
        }
        if (mIn.empty() && data[i] != 0x55) { // out of step: wait for a packet start
            i++;
            continue;
        }
        mIn.push_back(data[i++]);
        if (mIn.size() == 5) {
            std::vector<uint8_t> p;
            p.swap(mIn);
            if (p[4] == 0xAA)
                packet(p.data());
        }
    }
}

void SimTandrelBoard::packet(const uint8_t* p)
{
    // Must come before the register decoding, where 0xFF would pass for a write. The length field
    // holds the size less 2: 00 02 announces 4 bytes, and 0 still means 2.
    if (p[1] == 0xFF) {
        mBlockLeft = size_t(p[2] << 8 | p[3]) + 2;
        mBlock.clear();
        return;
    }
    // Bit 7 marks a write, bits 6-4 the peripheral and bits 3-0 the address: 0x92 writes register
    // 2 of peripheral 1.
    uint8_t perif = (p[1] >> 4) & 7, addr = p[1] & 0x0F;
    if (perif > LAST_PERIF)
        return; // no such peripheral in the FPGA: a write changes nothing, a read gets no answer
    if (p[1] & 0x80) {
        uint16_t v = uint16_t(p[2] << 8 | p[3]);
        mRegs[{perif, addr}] = v;
        mRegWrites.push_back({perif, addr, v});
        registerWritten(perif, addr, v);
        return;
    }
    // Silence affects reads only; writes above still take effect.
    if (mSilentFpga || !registerAnswers(perif, addr))
        return;
    uint16_t v = registerValue(perif, addr);
    uint8_t a[2] = {uint8_t(v >> 8), uint8_t(v)};
    toHost(a, mShortReg ? 1 : 2);
}

void SimTandrelBoard::chipBlock(const std::vector<uint8_t>& block) { mChipBlocks.push_back(block); }

void SimTandrelBoard::answer(std::vector<uint8_t> a)
{
    if (!mCpuSilent)
        toHost(a);
}

void SimTandrelBoard::cpuCommand(const std::vector<uint8_t>& c)
{
    // Logged before any check, so blocks that are not commands show up in cpuCommands too.
    mCpuCommands.push_back(c);
    if (c.size() < 2 || c[0] != '*')
        return; // not a command: the CPU waits for a '*' and answers nothing
    const char k = char(c[1]);
    const char s = c.size() > 2 ? char(c[2]) : 0;
    // Default answer: a command that sets nothing else, even an unknown letter, returns four zero
    // bytes.
    std::vector<uint8_t> a(4, 0);
    switch (k) {
    case 'v':
        if (mCpuGarbage) {
            a = {0xF3, 0x01, 0x7E, 0x80, 0xFF, 0x99, 0x00, 0x5C};
        } else {
            a.assign(8, 0);
            for (size_t i = 0; i < 4 && i < mCpuName.size(); i++)
                a[i] = uint8_t(mCpuName[i]);
            a[4] = uint8_t((mCpuMajor & 15) << 4 | (mCpuMinor & 15));
            a[5] = 0x21;
            a[6] = 0x06;
            a[7] = 0x25;
        }
        break;
    case 'k':
        a = le32(mKey);
        break;
    case 'h':
        if (s == 'l') {
            a = le32(mCmdListLen ? mCmdListLen : uint32_t(mCmdList.size()));
        } else if (s == 't') {
            // Padded with zeros to a multiple of 4: a 10-byte list is sent as 12, while 'l'
            // reports 10.
            a.assign((mCmdList.size() + 3) / 4 * 4, 0);
            std::copy(mCmdList.begin(), mCmdList.end(), a.begin());
        }
        break;
    case 'a': {
        uint8_t ch = uint8_t(s);
        uint16_t code = mAdc[ch];
        if (ch == 1 && !mAdcFixed.count(ch)) {
            // bias voltage sense: the bias supply puts out (DAC volts - 2.052) / 0.004 for the DAC
            // code written (4.08 V full scale), and the sense input sees a hundredth of it in
            // steps of 0.5 mV
            const double dacVolts = mBiasDac * 4.08 / 4096.0;
            // Code 3072 gives 3.06 V, thus a bias of 252 V and a sense code of 5040; code 2048
            // gives 2.04 V, below the offset, and is clamped to 0.
            const double bias = std::max(0.0, (dacVolts - 2.04 - 0.012) / 0.004);
            // The cap matters because the DAC code is kept as 16 bits, and a large one would
            // overflow the result; 0.5 rounds to the nearest step.
            code = static_cast<uint16_t>(std::min(65535.0, bias / 100.0 / 0.0005 + 0.5));
        }
        auto it = mAdcSeries.find(ch);
        if (it != mAdcSeries.end() && !it->second.empty()) {
            code = it->second.back();
            it->second.pop_back();
        }
        a = {uint8_t(code), uint8_t(code >> 8), 0, 0};
        break;
    }
    case 'y': {
        // The mark sits above a 12-bit ADC code: 0x123 gives 0x0BEEF123, sent low byte first.
        uint32_t v = uint32_t(mTempBad ? 0xBEEEu : 0xBEEFu) << 12 | (mAdc[uint8_t(s)] & 0xFFF);
        a = le32(v);
        break;
    }
    case 'C':
    case 'V': {
        auto& m = k == 'C' ? mCurrent : mSupply;
        uint16_t v = m.count(uint8_t(s)) ? m[uint8_t(s)] : 0;
        a = {uint8_t(v), uint8_t(v >> 8), 0, 0};
        break;
    }
    case 't':
        a = le32(uint32_t(mCpuTemp));
        break;
    case 'm':
        a = le32(mHours);
        break;
    case 'T':
        if (s == 'm')
            mMaxTemp = int(be(c, 3, 2));
        else if (s == 't')
            a = {uint8_t(mCpuTemp), uint8_t((mCpuTemp >> 8) & 0x0F), 0, 0};
        break;
    case 'd':
        // This command has no sub-letter: the code starts at byte 2, high byte first, and drives
        // the channel 1 sense value.
        mBiasDac = uint16_t(be(c, 2, 2));
        break;
    case 'r': {
        a.assign(PARAM_BLOCK_BYTES, 0);
        // The cut keeps the text clear of the block's end. The end mark goes to bytes 498 and 499,
        // so PARAM_BLOCK_BYTES must be at least 500.
        std::string t = mParamText.substr(0, PARAM_BLOCK_BYTES - 3);
        std::copy(t.begin(), t.end(), a.begin());
        a[498] = 0xCD;
        a[499] = 0xAB;
        if (mParamDamaged)
            a[499] = 0xAC;
        break;
    }
    case 'x': {
        // Flash commands carry the address in bytes 3-5, the length in bytes 6-8 and page data
        // from byte 9.
        uint32_t addr = be(c, 3, 3);
        if (s == 'i') {
            a = {0x9D, 0x60, 0x18, 0};
        } else if (s == 'r') {
            size_t n = be(c, 6, 3);
            // Four zero bytes lead, then the length rounded up to whole 256-byte pages: 1 gives
            // 260 bytes, 257 gives 516. Anything beyond the flash reads as 0.
            a.assign((n + 255) / 256 * 256 + 4, 0);
            for (size_t i = 4; i < a.size() && addr + i - 4 < mFlash.size(); i++)
                a[i] = mFlash[addr + i - 4];
        } else if (s == 'f') {
            size_t n = be(c, 6, 3);
            // A refused page answers 1 in its first byte and leaves the flash untouched; the size
            // check also keeps the copy below inside the command.
            if (mRejectPage || n > 256 || c.size() < 9 + n) {
                a[0] = 1;
            } else {
                for (size_t i = 0; i < n && addr + i < mFlash.size(); i++)
                    mFlash[addr + i] = c[9 + i];
            }
        } else if (s == 'e') {
            if (mRejectErase) {
                a[0] = 1;
            } else {
                // Erases the whole 64 KiB sector around the address: 0x12345 clears 0x10000 to
                // 0x1FFFF.
                size_t start = addr & ~0xFFFFu;
                for (size_t i = start; i < start + 0x10000 && i < mFlash.size(); i++)
                    mFlash[i] = 0xFF;
            }
        }
        break;
    }
    // Returns past the common answer below, so the host gets nothing back for this command.
    case 's':
        return;
    default:
        break;
    }
    answer(std::move(a));
}
