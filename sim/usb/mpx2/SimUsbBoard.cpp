/*
 * Turns the bytes a host writes into commands and queues the bytes it reads back. fromHost gathers
 * one command at a time in mIn until payloadSize is met; execute then records it, acts on the
 * simulated chain and replies through answer or refuse. Exposures and test pulses exist only as
 * stored end times, and advance, run on host reads and on commands, ends those that are due.
 * Read-out state outlives a command, so 'r' depends on an earlier 'm'.
 */
#include "usb/mpx2/SimUsbBoard.h"

#include <algorithm>

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {
constexpr double TICK_S = 50e-9;      // exposure ticks
constexpr double PULSE_UNIT_S = 20e-9; // test pulse spacing unit
constexpr size_t OVERSIZE = 0xFFFFFF; // the largest size a 3-byte field holds
constexpr size_t DAC_PASS = 33;       // 'C' bytes per chip: a lead byte and a 32-byte record
constexpr uint32_t ID_ANSWER = 6;     // '#' answer bytes, the count its payload names
constexpr uint32_t ADC_ANSWER = 26;   // 'M' answer bytes (13 codes), the count its payload names
// The interface's command characters ('<' is its own background message).
constexpr const char* COMMANDS = " #%,>?CDEMOQRTX_bcdimnortx";

// Needs p[at] to p[at + 2] to exist. The low byte comes first: 1A 00 00 gives 26.
uint32_t le24(const std::vector<uint8_t>& p, size_t at)
{
    return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16;
}
} // namespace

// A UART: the protocol runs in every bit mode.
SimUsbBoard::SimUsbBoard() : SimFtdiBoard(BitModes::AnyBitMode)
{
    mChain.setChips(1, true);
    // Gives each channel its own code within 12 bits, from 0x023 to 0xC23, so swapped channels
    // show up in an 'M' answer.
    for (unsigned k = 0; k < mAdc.size(); k++)
        mAdc[k] = static_cast<uint16_t>(0x100 * k + 0x23);
}

void SimUsbBoard::setChip(bool timepix)
{
    Lock lock(mutex());
    mChain.setChips(1, timepix);
}

// Changes only the number '#' reports, sent as one byte; the chain keeps its single chip, and 'C'
// and 'E' lengths still follow the chain.
void SimUsbBoard::setChipCount(unsigned n)
{
    Lock lock(mutex());
    mChipCount = n;
}

void SimUsbBoard::setFault(Fault fault, char cmd)
{
    Lock lock(mutex());
    mFault = fault;
    mFaultCmd = cmd;
}

void SimUsbBoard::setFailureText(const std::string& text)
{
    Lock lock(mutex());
    mFailureText = text;
}

void SimUsbBoard::setBigEndianSizes(bool on)
{
    Lock lock(mutex());
    mBigEndian = on;
}

void SimUsbBoard::setNoBackground(bool on)
{
    Lock lock(mutex());
    mNoBackground = on;
}

// The scale is applied when 'O' or 'T' computes its end time, so a change leaves a running
// exposure or pulse train as it was.
void SimUsbBoard::setTimeScale(double scale)
{
    Lock lock(mutex());
    mScale = scale;
}

// Read when an exposure ends, so a value set while it runs still counts.
void SimUsbBoard::setTestCounts(uint16_t value)
{
    Lock lock(mutex());
    mTestCounts = value;
}

// Channels past the last are ignored. 'M' sends only the low 12 bits: 0x1234 goes out as 02 34.
void SimUsbBoard::setAdcCode(unsigned channel, uint16_t code)
{
    Lock lock(mutex());
    if (channel < mAdc.size())
        mAdc[channel] = code;
}

void SimUsbBoard::setResetText(const std::string& text)
{
    Lock lock(mutex());
    mResetText = text;
}

std::vector<char> SimUsbBoard::commands() const
{
    Lock lock(mutex());
    return mCommands;
}

// The mask keeps the index within the 128 slots; a byte with its top bit set shares the slot of
// its low seven bits, as 0xC3 does with 'C' (0x43).
std::vector<uint8_t> SimUsbBoard::payloadOf(char cmd) const
{
    Lock lock(mutex());
    return mPayloads[static_cast<uint8_t>(cmd) & 0x7F];
}

unsigned SimUsbBoard::count(char cmd) const
{
    Lock lock(mutex());
    return mCounts[static_cast<uint8_t>(cmd) & 0x7F];
}

std::vector<std::vector<uint8_t>> SimUsbBoard::dacStreams() const
{
    Lock lock(mutex());
    return mDacStreams;
}

SimMpx2Chain SimUsbBoard::chain() const
{
    Lock lock(mutex());
    return mChain;
}

unsigned SimUsbBoard::refusals() const
{
    Lock lock(mutex());
    return mRefusals;
}

// Stays true past the end time until a host read or a command runs advance.
bool SimUsbBoard::exposing() const
{
    Lock lock(mutex());
    return mExposing;
}

int SimUsbBoard::hostRead(unsigned char* buf, int len)
{
    Lock lock(mutex());
    // Must come before the base read, so that a '<' that has just fallen due is queued in time for
    // this read.
    advance();
    return SimFtdiBoard::hostRead(buf, len);
}

// Drops a half-received command, so the next byte is taken as a command character.
void SimUsbBoard::purged()
{
    mIn.clear();
}

// Needs the command character in mIn. For 'C' and 'E' the result grows once the three count bytes
// are in: a count of 33 makes it 3 at first, then 36.
size_t SimUsbBoard::payloadSize() const
{
    switch (static_cast<char>(mIn[0])) {
    case 'D': case 'b': case 't':
        return 1;
    case '>': case 'M': case '#': case 'm': case 'r': case 'T':
        return 3;
    case 'O':
        return 6;
    case 'C': case 'E':
        return mIn.size() < 4 ? 3 : 3 + le24(mIn, 1);
    default:
        return 0;
    }
}

void SimUsbBoard::fromHost(const uint8_t* data, size_t len)
{
    for (size_t i = 0; i < len; i++) {
        mIn.push_back(data[i]);
        if (mIn.size() == 1 + payloadSize()) {
            // The hold is consulted once the payload is complete, before the command is recorded
            // or acted on.
            mHold.take(mIn[0]);
            execute();
            mIn.clear();
        }
    }
}

// Builds echo, type, size field, data and closing text, bent by the fault when it applies. A fault
// set for command 0 also hits the '<' messages, which pass through here too.
void SimUsbBoard::answer(char cmd, const std::vector<uint8_t>& data, char type)
{
    bool faulty = mFault != Fault::None && (mFaultCmd == 0 || mFaultCmd == cmd);
    Fault f = faulty ? mFault : Fault::None;
    if (f == Fault::Silence)
        return;
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>(f == Fault::WrongEcho ? (cmd == 'x' ? 'y' : 'x') : cmd));
    size_t size = data.size();
    if (f == Fault::Oversize)
        size = OVERSIZE;
    // One size byte cannot hold more than 255. This precedes the big-endian step so that a widened
    // answer follows that knob as well.
    if (type == '1' && size > 255)
        type = '2';
    if (type == '2' && mBigEndian)
        type = '4';
    // Only the type byte sent is altered; the size field below still follows the real type.
    out.push_back(static_cast<uint8_t>(f == Fault::UnknownType ? '7' : type));
    switch (type) {
    case '1':
        out.push_back(static_cast<uint8_t>(size));
        break;
    case '2':
        out.insert(out.end(), {uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16)});
        break;
    case '3':
        out.push_back(0);
        break;
    case '4':
        out.insert(out.end(), {uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)});
        break;
    default:
        break;
    }
    // The size field keeps the full count: an 'M' answer announces 26 bytes and sends 13.
    size_t sent = f == Fault::ShortData ? data.size() / 2 : data.size();
    out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(sent));
    if (f == Fault::ShortData) {
        toHost(out);
        return; // the rest never comes
    }
    if (f == Fault::FailureLine) {
        out.insert(out.end(), mFailureText.begin(), mFailureText.end());
        out.push_back(0x0D);
    } else {
        out.push_back('O');
        out.push_back('K');
        if (f != Fault::NoFinalByte)
            out.push_back(0x0D);
    }
    toHost(out);
}

// Bypasses the fault knobs, so a refusal goes out whole even under Silence.
void SimUsbBoard::refuse(char cmd, const char* why)
{
    mRefusals++;
    std::vector<uint8_t> out = {static_cast<uint8_t>(cmd), '0'};
    out.insert(out.end(), why, why + std::char_traits<char>::length(why));
    out.push_back(0x0D);
    toHost(out);
}

void SimUsbBoard::background(char kind)
{
    if (!mNoBackground)
        answer('<', {static_cast<uint8_t>(kind)}, '3');
}

void SimUsbBoard::endExposure()
{
    mExposing = false;
    mChain.addCountsAll(mTestCounts);
    background('O');
}

// Each flag is cleared as its end is handled, so one run gives one message. If both are due in the
// same call, the exposure's message goes first.
void SimUsbBoard::advance()
{
    double t = now();
    if (mExposing && t >= mExposureEnd)
        endExposure();
    if (mPulsing && t >= mPulsesEnd) {
        mPulsing = false;
        background('T');
    }
}

std::vector<uint8_t> SimUsbBoard::readOutPart(size_t n, bool start)
{
    if (start)
        mReadout = mChain.readOutOnWire(); // lead byte and block per chip
    n = std::min(n, mReadout.size());
    std::vector<uint8_t> part(mReadout.begin(), mReadout.begin() + static_cast<std::ptrdiff_t>(n));
    mReadout.erase(mReadout.begin(), mReadout.begin() + static_cast<std::ptrdiff_t>(n));
    return part;
}

void SimUsbBoard::execute()
{
    const char cmd = static_cast<char>(mIn[0]);
    const std::vector<uint8_t> p(mIn.begin() + 1, mIn.end());
    mCommands.push_back(cmd);
    mPayloads[static_cast<uint8_t>(cmd) & 0x7F] = p;
    mCounts[static_cast<uint8_t>(cmd) & 0x7F]++;
    // Ends what is already due, so its '<' precedes this command's answer and a late 'c' finds no
    // exposure left to end.
    advance();
    switch (cmd) {
    case '_':
        answer(cmd, {}, '0');
        if (!mResetText.empty()) {
            std::vector<uint8_t> line(mResetText.begin(), mResetText.end());
            line.push_back(0x0D);
            toHost(line);
        }
        break;
    case '#': {
        if (le24(p, 0) != ID_ANSWER) {
            refuse(cmd, REFUSED_LENGTH);
            break;
        }
        // the ID fuses as a one-chip DAC pass shows them (record bytes 5-7)
        std::vector<uint8_t> probe(33, 0);
        std::vector<uint8_t> fuses = mChain.dacPass(probe.data(), probe.size(), false);
        answer(cmd, {0, static_cast<uint8_t>(mChipCount), 0, fuses[7], fuses[8], fuses[9]}, '1');
        break;
    }
    case 'M': {
        if (le24(p, 0) != ADC_ANSWER) {
            refuse(cmd, REFUSED_LENGTH);
            break;
        }
        std::vector<uint8_t> d;
        for (uint16_t code : mAdc) {
            d.push_back(static_cast<uint8_t>((code >> 8) & 0x0F));
            d.push_back(static_cast<uint8_t>(code));
        }
        answer(cmd, d, '1');
        break;
    }
    case 'C': {
        // one 33-byte record pass per chip present; any other count is refused
        mDacStreams.emplace_back(p.begin() + 3, p.end());
        // The stream was stored above, so dacStreams also shows refused ones.
        if (p.size() - 3 != DAC_PASS * mChain.chips()) {
            refuse(cmd, REFUSED_LENGTH);
            break;
        }
        answer(cmd, mChain.dacPass(p.data() + 3, p.size() - 3, true), '2');
        break;
    }
    case 'E':
        // chips x 114721 bytes led by 0xFF, else refused and nothing loaded
        mReadout.clear();
        mReadoutBegun = false;
        if (!mChain.writeMatrix(p.data() + 3, p.size() - 3)) {
            // A wrong length is reported ahead of a wrong lead byte when both apply.
            refuse(cmd, p.size() - 3 != mChain.chips() * SimMpx2Chain::CHIP_STREAM ? REFUSED_LENGTH : REFUSED_LEAD);
            break;
        }
        answer(cmd, {}, '0');
        break;
    case 'd':
        mReadout.clear();
        mReadoutBegun = false;
        mChain.clearCounts();
        answer(cmd, {}, '0');
        break;
    case 'm':
        if (le24(p, 0) == 0) {
            refuse(cmd, REFUSED_LENGTH);
            break;
        }
        answer(cmd, readOutPart(le24(p, 0), true), '2');
        mReadoutBegun = true;
        break;
    case 'r':
        // the finish takes all that is left of the read-out 'm' began
        if (!mReadoutBegun) {
            refuse(cmd, REFUSED_ORDER);
            break;
        }
        // With one chip, 'm' 100000 leaves 14721 bytes: 'r' 14720 is refused and may be retried,
        // 'r' 14721 or more finishes.
        if (le24(p, 0) == 0 || le24(p, 0) < mReadout.size()) {
            refuse(cmd, REFUSED_LENGTH);
            break;
        }
        answer(cmd, readOutPart(le24(p, 0), false), '2');
        mReadout.clear();
        mReadoutBegun = false;
        break;
    case 'O': {
        uint64_t ticks = 0;
        // Starts at the last byte because the count is little-endian: 40 42 0F 00 00 00 is 1000000
        // ticks, or 50 ms at scale 1.
        for (int i = 5; i >= 0; i--)
            ticks = ticks << 8 | p[static_cast<size_t>(i)];
        answer(cmd, {}, '0');
        mExposing = true;
        mExposureEnd = now() + double(ticks) * TICK_S * mScale;
        // Runs after the answer is queued, so even a zero-length exposure sends its '<' second.
        advance();
        break;
    }
    case 'T': {
        unsigned n = unsigned(p[0]) | unsigned(p[1]) << 8;
        answer(cmd, {}, '0');
        mPulsing = true;
        // 1000 pulses with code 5 last 1000 x 5 x 20 ns = 100 us at scale 1.
        mPulsesEnd = now() + double(n) * p[2] * PULSE_UNIT_S * mScale;
        advance();
        break;
    }
    case 'c':
        answer(cmd, {}, '0');
        if (mExposing)
            endExposure();
        break;
    case 't': // the clock codes 0 (10 MHz), 1 (20 MHz), 2 (40 MHz)
        if (p[0] > 2)
            refuse(cmd, REFUSED_VALUE);
        else
            answer(cmd, {}, '0');
        break;
    default: // 'D', 'b', '>' and the other commands of the interface: recorded
        // The search covers the string without its terminator, so a zero byte is refused too.
        if (std::string(COMMANDS).find(cmd) == std::string::npos)
            refuse(cmd, REFUSED_COMMAND);
        else
            answer(cmd, {}, '0');
        break;
    }
}
