/*
 * Simulates a Medipix3 readout board at packet level: packets set registers, load chips and start
 * exposures, and answers go back through reply(). There is no thread here; advance() moves the
 * exposure state machine on from the clock when a packet arrives, the host reads or trigger() is
 * called. onPacket() passes chip data to chipTransfer() and timer commands to acq(), and a
 * finished exposure goes through finish(), which exposes the chips and sends the end packet and
 * read-out. Board state is guarded by mutex(), while the trigger line that boards can share uses
 * atomics.
 */
#include "brastel/mpx3/SimMpx3ChannelBoard.h"
#include "SimBiasSupply.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;
constexpr uint8_t CHIP_TRANSFER = 0xFF;
constexpr size_t FUSE_IMAGE = 38;    // bytes of one chip's e-fuse image
constexpr size_t MATRIX_BLOCK = 49207;
constexpr size_t DAC_BLOCK = 37;
constexpr size_t CTPR_TRANSFER = 36;
constexpr size_t OMR_IMAGE = 12;     // 30 00, 6 field bytes, 4 zeros

bool zeros(const uint8_t* b, size_t n)
{
    // There is no bounds check, so callers must have checked the length first; n = 0 gives true.
    return std::all_of(b, b + n, [](uint8_t v) { return v == 0; });
}

// k images of `block` bytes, each beginning with `head`.
bool blocks(const std::vector<uint8_t>& d, size_t block, size_t k, std::initializer_list<uint8_t> head)
{
    // The exact size is checked first, which keeps the comparisons below in bounds as long as
    // `head` is no longer than a block.
    if (d.size() != block * k)
        return false;
    for (size_t at = 0; at < d.size(); at += block)
        if (!std::equal(head.begin(), head.end(), d.begin() + static_cast<std::ptrdiff_t>(at)))
            return false;
    return true;
}
} // namespace

// The trigger line of a group of boards: its rising edges, counted.
struct SimMpx3ChannelBoard::TriggerLine {
    std::atomic<unsigned> edges{0};
    std::atomic<int> boards{0};  // boards on the line
    std::atomic<int> waiting{0}; // boards waiting for a start trigger
};

namespace {
// Guards gLines. The map holds weak pointers, so a line goes away with the last board of its group
// and the next board to join gets a fresh one. They point to void because TriggerLine is private
// to the board class and can't be named here.
std::mutex gLinesMutex;
std::map<int, std::weak_ptr<void>> gLines;
} // namespace

// Any chip count other than 2 becomes 1. All five channels are built, absent ones included, so
// that setChannelPresent() can switch them on later. The default fuses differ for each chip:
// channel 2, chip 1 gets 22 36 02 00 (hex). The board starts alone on a private trigger line.
SimMpx3ChannelBoard::SimMpx3ChannelBoard(unsigned channels, unsigned chips, std::string firmware)
    : SimPacketBoard(std::move(firmware)), mChipsPerChannel(chips == 2 ? 2 : 1),
      mLine(std::make_shared<TriggerLine>())
{
    for (size_t c = 0; c < CHANNELS; c++) {
        mChannels[c].present = c < channels;
        mChannels[c].chips.resize(mChipsPerChannel);
        for (size_t k = 0; k < mChipsPerChannel; k++)
            mChannels[c].chips[k].fuses() = {{static_cast<uint8_t>(0x21 + k), static_cast<uint8_t>(0x34 + c), 0x02, 0}};
    }
    mCpu.setAbsent(true);
    mLine->boards++;
}

// Takes the board out of the line's count; otherwise an auto-triggering master would keep waiting
// for a board that no longer exists.
SimMpx3ChannelBoard::~SimMpx3ChannelBoard() { mLine->boards--; }

void SimMpx3ChannelBoard::setAutoTrigger(bool on)
{
    Lock l(mutex());
    mAutoTrigger = on;
}

// ---- knobs -----------------------------------------------------------------------------------

void SimMpx3ChannelBoard::setChannelPresent(unsigned channel, bool present)
{
    Lock l(mutex());
    // Indices wrap instead of failing: channel 5 means channel 0.
    mChannels[channel % CHANNELS].present = present;
}

void SimMpx3ChannelBoard::setFuses(unsigned channel, unsigned chip, std::array<uint8_t, 4> fuses)
{
    Lock l(mutex());
    Channel& ch = mChannels[channel % CHANNELS];
    ch.chips[chip % ch.chips.size()].fuses() = fuses;
}

// Restarts the count, so `frame` is relative to this call. With 2, the next two frames are
// answered, the third sends neither end packet nor read-out, and later ones are answered again.
void SimMpx3ChannelBoard::setNoEndPacketAt(int frame)
{
    Lock l(mutex());
    mNoEndAt = frame;
    mEndCount = 0;
}

void SimMpx3ChannelBoard::setStreamCut(size_t bytes)
{
    Lock l(mutex());
    mCut = bytes;
}

// One-shot: acq() clears the flag at the next START, which is still recorded in starts() but
// leaves the run state as it was.
void SimMpx3ChannelBoard::setFailStart(bool fail)
{
    Lock l(mutex());
    mFailStart = fail;
}

// Stretches or shortens the waiting time only; end packets still report unscaled ticks. The scale
// must be positive, since STOP divides by it. An exposure already under way keeps its end time.
void SimMpx3ChannelBoard::setTimeScale(double scale)
{
    Lock l(mutex());
    mScale = scale;
}

void SimMpx3ChannelBoard::setAdcCode(unsigned channel, uint16_t code)
{
    Lock l(mutex());
    mAdc[channel & 15] = code & 0xFFF;
    // Marks the code as fixed, which makes channel 14 return it instead of the computed bias
    // voltage. Nothing clears the mark again.
    mAdcFixed |= static_cast<uint16_t>(1u << (channel & 15));
}

// Absent channels get the counts too, so a channel made present later exposes like the others.
void SimMpx3ChannelBoard::setExposureCounts(unsigned counter, const std::vector<uint16_t>& counts)
{
    Lock l(mutex());
    for (Channel& ch : mChannels)
        for (SimMpx3Chip& chip : ch.chips)
            chip.exposure(counter) = counts;
}

// The line is found or created before the board's own lock is taken, so the two mutexes are not
// held together. Change the group only while the board is not waiting for a start trigger:
// mWaitEdges and the waiting count belong to the line in use at START.
void SimMpx3ChannelBoard::setTriggerGroup(int group)
{
    std::shared_ptr<TriggerLine> line;
    if (group != 0) {
        std::lock_guard<std::mutex> g(gLinesMutex);
        // The lookup and the creation share one lock, so two boards joining a group at the same
        // time end up on the same line. A new entry and an expired one both give null here.
        std::shared_ptr<void> known = gLines[group].lock();
        if (!known) {
            known = std::make_shared<TriggerLine>();
            gLines[group] = known;
        }
        line = std::static_pointer_cast<TriggerLine>(known);
    } else {
        line = std::make_shared<TriggerLine>();
    }
    Lock l(mutex());
    mLine->boards--;
    mLine = line;
    mLine->boards++;
}

// Only this board is advanced at once; other boards on the line notice the new edge at their own
// next packet or read. A pulse that comes before START is not remembered, because START takes the
// edge count as its baseline.
void SimMpx3ChannelBoard::trigger()
{
    std::shared_ptr<TriggerLine> line;
    {
        Lock l(mutex());
        line = mLine;
    }
    line->edges++;
    Lock l(mutex());
    advance();
}

// ---- what the device did ---------------------------------------------------------------------

uint32_t SimMpx3ChannelBoard::pins() const { Lock l(mutex()); return mPins; }
uint8_t SimMpx3ChannelBoard::enabledChannels() const { Lock l(mutex()); return mEnabled; }
uint8_t SimMpx3ChannelBoard::selectedChannels() const { Lock l(mutex()); return mSelected; }
bool SimMpx3ChannelBoard::twoChipMode() const { Lock l(mutex()); return mTwoChip; }
bool SimMpx3ChannelBoard::crw() const { Lock l(mutex()); return mCrw; }
uint32_t SimMpx3ChannelBoard::readoutLength() const { Lock l(mutex()); return mLength; }
uint8_t SimMpx3ChannelBoard::counterCode() const { Lock l(mutex()); return mCode; }
std::array<uint32_t, 4> SimMpx3ChannelBoard::readoutImages() const { Lock l(mutex()); return mImages; }
uint64_t SimMpx3ChannelBoard::timerTicks() const { Lock l(mutex()); return uint64_t(mCntHigh) << 32 | mCntLow; }
uint8_t SimMpx3ChannelBoard::triggerSettings() const { Lock l(mutex()); return mTrg; }
int SimMpx3ChannelBoard::biasByte() const { Lock l(mutex()); return mBias; }
uint8_t SimMpx3ChannelBoard::dischargeWord() const { Lock l(mutex()); return mDischarge; }
unsigned SimMpx3ChannelBoard::exposures() const { Lock l(mutex()); return mExposures; }
// Reports the state as of the last advance(), so an exposure whose time has run out still counts
// as running until the next packet, read or trigger().
bool SimMpx3ChannelBoard::running() const { Lock l(mutex()); return mRun != Run::Idle; }

std::vector<std::pair<uint8_t, uint32_t>> SimMpx3ChannelBoard::starts() const
{
    Lock l(mutex());
    return mStarts;
}

std::array<unsigned, SimMpx3Chip::OMR_FIELDS> SimMpx3ChannelBoard::omrFields(unsigned channel, unsigned chip) const
{
    Lock l(mutex());
    const Channel& ch = mChannels[channel % CHANNELS];
    // The chip index wraps as well: on a one-chip channel, chip 1 reads chip 0.
    return ch.chips[chip % ch.chips.size()].omr();
}

std::array<uint16_t, SimMpx3Chip::DACS> SimMpx3ChannelBoard::dacs(unsigned channel, unsigned chip) const
{
    Lock l(mutex());
    const Channel& ch = mChannels[channel % CHANNELS];
    return ch.chips[chip % ch.chips.size()].dacs();
}

std::array<uint8_t, 32> SimMpx3ChannelBoard::ctpr(unsigned channel, unsigned chip) const
{
    Lock l(mutex());
    const Channel& ch = mChannels[channel % CHANNELS];
    return ch.chips[chip % ch.chips.size()].ctpr();
}

std::vector<uint16_t> SimMpx3ChannelBoard::counterCodes(unsigned channel, unsigned chip, unsigned counter) const
{
    Lock l(mutex());
    const Channel& ch = mChannels[channel % CHANNELS];
    return ch.chips[chip % ch.chips.size()].counter(counter);
}

// ---- board logic -----------------------------------------------------------------------------

int SimMpx3ChannelBoard::hostRead(unsigned char* buf, int len)
{
    {
        Lock l(mutex());
        // Brings the answers of exposures that have ended by now into being before the base class
        // looks for data; a host that only polls would otherwise never see them.
        advance();
    }
    return SimPacketBoard::hostRead(buf, len);
}

bool SimMpx3ChannelBoard::chipsAnswer() const { return (mPins & 3) == 3; }

unsigned SimMpx3ChannelBoard::enabledCount() const
{
    unsigned n = 0;
    for (size_t c = 0; c < CHANNELS; c++)
        n += (mEnabled >> c) & 1;
    return n;
}

// A cut longer than the stream leaves nothing: 9 bytes cut by 4 give 5, cut by 20 give 0. End
// packets and chip transfer answers don't pass through here and stay whole.
void SimMpx3ChannelBoard::sendCut(std::vector<uint8_t> bytes)
{
    bytes.resize(bytes.size() > mCut ? bytes.size() - mCut : 0);
    reply(bytes.data(), bytes.size());
}

// Takes no lock itself, so mutex() must be held by the caller. Returns false for a chip port
// command it does not know.
bool SimMpx3ChannelBoard::onPacket(const SimPacket& p)
{
    // Due exposures are finished first, so their packets precede this packet's answer and their
    // read-outs use the registers as they were before it.
    advance();
    if (p.perif == 4 && p.cmd == 2) { // SPI CS: a new selection
        // The CPU is told only about real changes of selection; selecting it again while selected
        // does not restart its record. The packet then goes on to the base class below.
        if (p.d[3] == CPU_CS && mSpiCs != CPU_CS)
            mCpu.select();
        else if (p.d[3] != CPU_CS && mSpiCs == CPU_CS)
            mCpu.deselect();
        mFrame.clear();
        mSpiCs = p.d[3];
    }
    if (p.perif == 4 && p.cmd == 4) { // the bias discharge switch
        mDischarge = p.d[3];
        return true;
    }
    if (p.perif == 5) {
        acq(p);
        return true;
    }
    if (p.perif != 1)
        return SimPacketBoard::onPacket(p);
    switch (p.cmd) {
    case 0: // DATA
        if (!p.hasData() && (p.flags & 2)) {
            std::vector<uint8_t> out;
            // The swap empties the collection, so each collected byte is sent once.
            out.swap(mCollected);
            reply(out.data(), out.size());
        }
        return true;
    case 1: mPins = p.d[3]; return true;
    case 2: // START: a read-out
        if ((p.flags & 2) && chipsAnswer())
            sendCut(readoutStream(p.d[0], p.word() & 0xFFFFFF, mEnabled));
        return true;
    case 3:
        mEnabled = p.d[2] & 0x1F;
        mSelected = p.d[3] & 0x1F;
        return true;
    case 4:
        mCode = p.d[0];
        mLength = p.word() & 0xFFFFFF;
        return true;
    // Commands 5-8 do not come in array order. The array holds counter 0's bytes 0-3 and 4-7, then
    // counter 1's, and counterStream() relies on that by starting at index 0 or 2.
    case 5: mImages[1] = p.word(); return true;
    case 6: mImages[0] = p.word(); return true;
    case 7: mImages[3] = p.word(); return true;
    case 8: mImages[2] = p.word(); return true;
    case 9: mCrw = p.d[3] != 0; return true;
    case 10: mTwoChip = p.d[3] != 0; return true;
    case CHIP_TRANSFER: chipTransfer(p); return true;
    default: return false;
    }
}

void SimMpx3ChannelBoard::chipTransfer(const SimPacket& p)
{
    if (!chipsAnswer())
        return;
    const std::vector<uint8_t>& d = p.data;
    // The lead bytes alone mark a register image, whatever mode the chips are in, and it gets no
    // answer even with flags 7.
    if (d.size() >= 2 && d[0] == 0x30 && d[1] == 0x00) {
        // one 12-byte image per chip; fewer images load the chips nearest
        // the input only (the chip count is not known before detection)
        const size_t images = d.size() / OMR_IMAGE;
        // The division rounds down and blocks() then demands the exact size: 26 bytes give 2
        // images, but 24 is not 26, so the transfer is refused.
        bool fits = blocks(d, OMR_IMAGE, images, {0x30, 0x00}) && images >= 1 && images <= mChipsPerChannel;
        for (size_t k = 0; fits && k < images; k++)
            fits = zeros(d.data() + OMR_IMAGE * k + 8, 4);
        if (!fits) {
            mTransfersRefused++;
            return;
        }
        for (size_t c = 0; c < CHANNELS; c++) {
            Channel& ch = mChannels[c];
            if (!((mSelected >> c) & 1) || !ch.present)
                continue;
            for (size_t k = 0; k < images && k < ch.chips.size(); k++)
                ch.chips[k].loadOmr(d.data() + OMR_IMAGE * k + 2);
            // A register load restarts the matrix halves: the next counter load begins at row 0
            // again.
            ch.matrixSends = 0;
        }
        return;
    }
    // Checked for all selected chains before any is touched, so a refused transfer leaves no chip
    // half loaded. The loads below rely on it for their bounds.
    if (!transferFits(d)) {
        mTransfersRefused++;
        return;
    }
    std::vector<uint8_t> out;
    for (size_t c = 0; c < CHANNELS; c++) {
        Channel& ch = mChannels[c];
        if (!((mSelected >> c) & 1))
            continue;
        bool chain = ch.present;
        // The first chip's mode decides for the whole chain.
        unsigned mode = ch.chips[0].omr()[SimMpx3Chip::OMR_MODE];
        for (size_t k = 0; chain && k < ch.chips.size(); k++) {
            SimMpx3Chip& chip = ch.chips[k];
            if (mode == 1)
                chip.loadDacs(d.data() + DAC_BLOCK * k + 3);
            if (mode == 5)
                std::copy(d.begin() + 2, d.begin() + 34, chip.ctpr().begin());
            // The send count picks the half: 0 loads from row 0, 1 from row 128, 2 from row 0
            // again. It goes up after the chip loop, so both chips of a chain get the same half.
            if (mode == 2 || mode == 6)
                chip.loadCounterRows(mode == 6 ? 1 : 0, (ch.matrixSends % 2) * 128, d.data() + MATRIX_BLOCK * k + 3);
        }
        if (chain && (mode == 2 || mode == 6))
            ch.matrixSends++;
        // An absent channel still answers if it is selected and enabled, with zeros as long as the
        // transfer; so does a present one in any mode but 7.
        if ((p.flags & 7) == 7 && ((mEnabled >> c) & 1)) {
            std::vector<uint8_t> image(d.size(), 0); // a dead chain shifts out zeros
            if (chain && mode == 7) {
                size_t two = ch.chips.size() == 2;
                if (two && image.size() > 1)
                    image[1] = 0x50;
                for (size_t k = 0; k < ch.chips.size(); k++)
                    for (size_t i = 0; i < 4; i++) {
                        // For chip 1 of a chain, 38 + 23 + 1 gives byte 62. The check below drops
                        // fuse bytes beyond the end, as the host chooses the length.
                        size_t at = FUSE_IMAGE * k + 23 + two + i;
                        if (at < image.size())
                            image[at] = SimMpx3Chip::reversed(ch.chips[k].fuses()[i]);
                    }
            }
            out.insert(out.end(), image.begin(), image.end());
        }
    }
    if (!out.empty())
        reply(out.data(), out.size());
}

// Absent and unselected channels put no demand on the data. If selected chains are in modes that
// want different layouts, no transfer can suit them all and it is refused.
bool SimMpx3ChannelBoard::transferFits(const std::vector<uint8_t>& d) const
{
    for (size_t c = 0; c < CHANNELS; c++) {
        const Channel& ch = mChannels[c];
        if (!((mSelected >> c) & 1) || !ch.present)
            continue;
        const size_t chips = ch.chips.size();
        switch (ch.chips[0].omr()[SimMpx3Chip::OMR_MODE]) {
        case 1: // DACs: per chip 00 A0 00 and the DAC bits
            if (!blocks(d, DAC_BLOCK, chips, {0x00, 0xA0, 0x00}))
                return false;
            break;
        case 2: // counter 0 or 1 rows: per chip 00 A0 00 and the rows
        case 6:
            if (!blocks(d, MATRIX_BLOCK, chips, {0x00, 0xA0, 0x00}))
                return false;
            break;
        case 5: // column test-pulse register: A0 00, its 32 bytes, 00 00
            // The size test must come first: it guarantees the bytes that zeros() reads.
            if (!blocks(d, CTPR_TRANSFER, 1, {0xA0, 0x00}) || !zeros(d.data() + 34, 2))
                return false;
            break;
        default: // the other modes shift out and take nothing in
            break;
        }
    }
    return true;
}

unsigned SimMpx3ChannelBoard::transfersRefused() const
{
    Lock lock(mutex());
    return mTransfersRefused;
}

// Reads the chips with the counter's stored register image and interleaves the sending channels.
// With one chip, 800 bits and 2 channels, `per` is 100 and the reply 209 bytes with data at 6-205.
// With two chips, 805 bits and 1 channel, the reply is 218 bytes, chip A at 4-103 and chip B at
// 105-204.
std::vector<uint8_t> SimMpx3ChannelBoard::counterStream(unsigned counter, uint32_t length, uint8_t outputs)
{
    const bool two = mChipsPerChannel == 2;
    unsigned n = 0;
    for (size_t c = 0; c < CHANNELS; c++)
        n += (outputs >> c) & 1;
    // With two chips the length must be at least 5 bits, because the subtraction is unsigned.
    const size_t per = (two ? length - 5 : length) / 8; // bytes of one chip's read-out
    // without outputs only the 9 framing bytes come, also from chains of two
    std::vector<uint8_t> out(n == 0 ? 9 : ((length / 8) * n + 9) * (two ? 2 : 1), 0);
    const uint32_t image0 = mImages[counter ? 2 : 0], image1 = mImages[counter ? 3 : 1];
    const uint8_t fields[8] = {uint8_t(image0 >> 24), uint8_t(image0 >> 16), uint8_t(image0 >> 8), uint8_t(image0),
                               uint8_t(image1 >> 24), uint8_t(image1 >> 16), uint8_t(image1 >> 8), uint8_t(image1)};
    unsigned k = 0; // position among the sending channels
    std::vector<uint8_t> chipOut(per);
    for (size_t c = 0; c < CHANNELS; c++) {
        Channel& ch = mChannels[c];
        if (!((mSelected >> c) & 1) && !((outputs >> c) & 1))
            continue;
        bool sends = (outputs >> c) & 1;
        for (size_t j = 0; j < ch.chips.size(); j++) {
            std::fill(chipOut.begin(), chipOut.end(), 0);
            if (ch.present) {
                SimMpx3Chip& chip = ch.chips[j];
                // The read-out needs its own register image, but the host's setting must survive
                // it, since later transfers act on the mode stored there.
                std::array<unsigned, SimMpx3Chip::OMR_FIELDS> saved = chip.omr();
                chip.loadOmr(fields + 2);
                chip.readout(chipOut.data(), per);
                chip.omr() = saved;
            }
            // Skipped only after the read-out, which has to happen for its effect on the chip.
            if (!sends)
                continue;
            size_t base = two ? (j == 0 ? 4 * n : per * n + 5 * n) : 3 * n;
            for (size_t i = 0; i < per; i++)
                if (base + i * n + k < out.size())
                    out[base + i * n + k] = chipOut[i];
        }
        if (sends)
            k++;
    }
    return out;
}

// Code 3 joins two complete streams, each with its own framing bytes; for other codes the lowest
// bit picks the counter.
std::vector<uint8_t> SimMpx3ChannelBoard::readoutStream(uint8_t code, uint32_t length, uint8_t outputs)
{
    if (code != 3)
        return counterStream(code & 1, length, outputs);
    std::vector<uint8_t> out = counterStream(1, length, outputs);
    std::vector<uint8_t> low = counterStream(0, length, outputs);
    out.insert(out.end(), low.begin(), low.end());
    return out;
}

// For one chip per channel, 3072 bits and one channel, `per` is 384 and r is 402, with the data at
// bytes 12-395. With code 3 the reply is 795 bytes: counter 1's data at 12-395 and counter 0's at
// 405-788.
std::vector<uint8_t> SimMpx3ChannelBoard::tdiRow()
{
    // one row of each chip: the read-out of a one-row register image
    const unsigned n = enabledCount();
    const size_t per = mLength / 8;
    const size_t r = per * n + 18;
    const bool both = mCode == 3;
    std::vector<uint8_t> out(both ? 2 * r - 9 : r, 0);
    for (unsigned half = 0; half < (both ? 2u : 1u); half++) {
        unsigned counter = both ? (half == 0 ? 1 : 0) : (mCode & 1);
        std::vector<uint8_t> s = counterStream(counter, mLength, mEnabled);
        // counterStream puts the data at 3n; a row's data follows 3n + 9 bytes
        size_t base = half == 0 ? 3 * n + 9 : r + 3 * n;
        // the counter's stream holds its read-outs from 3n on and ends 9 bytes
        // after them: with more than 3 channels a row holds more than it has
        for (size_t i = 0; i < per * n && base + i < out.size() && 3 * n + i < s.size(); i++)
            out[base + i] = s[3 * n + i];
    }
    return out;
}

// 50,000,000 ticks are 0.5 s; a scale of 0.1 makes that 0.05 s.
double SimMpx3ChannelBoard::exposureSeconds() const
{
    return double(uint64_t(mCntHigh) << 32 | mCntLow) / TICKS_PER_SECOND * mScale;
}

void SimMpx3ChannelBoard::acq(const SimPacket& p)
{
    switch (p.cmd) {
    case 3: mCntLow = p.word(); break;
    case 4: mCntHigh = p.word() & 0xFFFF; break;
    case 5: mTrg = p.d[3]; break;
    case 1: { // START
        mStarts.emplace_back(p.d[0], p.word() & 0xFFFFFF);
        if (mFailStart) {
            mFailStart = false;
            break;
        }
        uint8_t t = p.d[0];
        uint32_t count = p.word() & 0xFFFFFF;
        // The continuous bit wins over the count, so a START with both is Crw, not Tdi.
        mMode = (t & 8) ? Mode::Crw : count > 0 ? Mode::Tdi : Mode::Frame;
        mLeft = count;
        mIndex = 0;
        mStopOnTrigger = (t & 4) != 0;
        mStart = now();
        if (t & 2) {
            mRun = Run::WaitStart;
            // The edge count must be taken before the board reports itself as waiting. In the
            // other order, a master could pulse in between, and that edge would be part of the
            // baseline and go unnoticed.
            mWaitEdges = mLine->edges.load();
            mLine->waiting++;
        } else {
            startExposure(now());
        }
        break;
    }
    case 2: // STOP: the end packet at once
        if (mRun == Run::WaitStart)
            mLine->waiting--;
        // A stopped frame reports the time it really ran, with the scale taken out: 0.005 s at
        // scale 0.01 is 0.5 s, or 50,000,000 ticks. A board still waiting reports 0, for which
        // finish() sends no read-out. Stopping rows or an idle board gives just an end packet with
        // zero ticks.
        if (mRun != Run::Idle && mMode != Mode::Tdi) {
            mLeft = 0;
            finish(mRun == Run::WaitStart ? 0 : static_cast<uint64_t>((now() - mStart) / mScale * TICKS_PER_SECOND));
        } else {
            mRun = Run::Idle;
            mLeft = 0;
            uint8_t end[END_PACKET] = {0x55, 0, 0, 0, 0, 0, 0, 0, 0xAA};
            reply(end, sizeof end);
        }
        break;
    default: break;
    }
}

// Begins the first exposure of a START. advance() starts the later frames without calling this, so
// a master raises the line here once per START.
void SimMpx3ChannelBoard::startExposure(double t)
{
    mStart = t;
    mEnd = t + exposureSeconds();
    mRun = mStopOnTrigger ? Run::WaitStop : Run::Running;
    if (mTrg & 8) // the master raises the shared line
        mLine->edges++;
}

// Catches up with the clock: when several frames have fallen due since the last call, they are
// finished one after another. The guard limits one call to 100000 steps, which matters for very
// short or zero exposure times; the rest follows at the next call.
void SimMpx3ChannelBoard::advance()
{
    for (int guard = 0; guard < 100000 && mRun != Run::Idle; guard++) {
        double t = now();
        // The auto-trigger adds the edge that the next check looks for, so the master opens in the
        // same pass. It counts itself among the waiting boards.
        if (mRun == Run::WaitStart) {
            // a master that waits for ready triggers itself once every board waits
            if (mAutoTrigger && (mTrg & 0x0C) == 0x0C && mLine->waiting.load() >= mLine->boards.load())
                mLine->edges++;
            if (mLine->edges.load() == mWaitEdges)
                return;
            mLine->waiting--;
            startExposure(t);
            continue;
        }
        if (mRun == Run::WaitStop || t < mEnd)
            return;
        uint64_t ticks = uint64_t(mCntHigh) << 32 | mCntLow;
        // The next frame begins where this one was due to end, not at the current time, so late
        // polling does not add up to a drift.
        double next = mEnd;
        finish(ticks);
        if (mLeft > 0) {
            mLeft--;
            mIndex++;
            mStart = next;
            mEnd = next + exposureSeconds();
            mRun = Run::Running;
        }
    }
}

// The chips are exposed before the read-out is built, so that it holds this frame's counts. Row
// runs send just the row, with no end packet.
void SimMpx3ChannelBoard::finish(uint64_t ticks)
{
    // TDI: the chips take one frame's counts per 256 row exposures
    const bool exposes = mMode != Mode::Tdi || mIndex % 256 == 0;
    if (exposes && chipsAnswer()) {
        for (Channel& ch : mChannels)
            if (ch.present)
                for (SimMpx3Chip& chip : ch.chips)
                    chip.expose();
        mExposures++;
    }
    mRun = Run::Idle;
    if (mMode == Mode::Tdi) {
        if (chipsAnswer())
            sendCut(tdiRow());
        return;
    }
    // The count advances only while the knob is set. Returning here withholds the read-out too.
    if (mNoEndAt >= 0 && mEndCount++ == static_cast<unsigned>(mNoEndAt))
        return;
    uint8_t end[END_PACKET] = {0x55, 0, 0};
    // Highest byte first and 40 bits in all: 100,000,000 ticks come out as 00 05 F5 E1 00 (hex),
    // and higher bits are dropped.
    for (int i = 0; i < 5; i++)
        end[3 + i] = static_cast<uint8_t>(ticks >> (8 * (4 - i)));
    end[8] = 0xAA;
    reply(end, sizeof end);
    if (mMode != Mode::Tdi && chipsAnswer() && ticks != 0)
        sendCut(readoutStream(mCode, mLength, mEnabled));
}

uint8_t SimMpx3ChannelBoard::spiTransfer(uint8_t cs, uint8_t mosi)
{
    if (cs == FLASH_CS)
        return SimPacketBoard::spiTransfer(cs, mosi);
    if (cs == CPU_CS)
        return mCpu.transfer(mosi);
    mFrame.push_back(mosi);
    // The byte's place in the current selection; onPacket() clears mFrame at each chip select
    // packet.
    size_t i = mFrame.size() - 1;
    switch (cs) {
    case ADC_CS: { // the previous frame's channel comes out while this one names the next
        uint16_t code = mAdc[mAdcChannel & 15];
        if ((mAdcChannel & 15) == 14 && !(mAdcFixed & (1u << 14))) {
            // bias voltage sense: the supply's output for the DAC code written, divided by 34
            code = simBiasSenseCode34Volts(simBrastelBiasSupplyVolts(mBias, 1.0));
        }
        // The code was fetched above, so both bytes of this frame still belong to the old channel.
        // The number is the low 3 bits of byte 0 followed by the top bit of byte 1: 07 00 names
        // channel 14 and 07 80 channel 15.
        if (i == 1)
            mAdcChannel = static_cast<unsigned>((mFrame[0] & 7) << 1 | mFrame[1] >> 7);
        return i == 0 ? static_cast<uint8_t>(code >> 8 & 0x0F) : i == 1 ? static_cast<uint8_t>(code) : 0;
    }
    case BIAS_CS:
        mBias = mosi;
        return 0;
    default: return 0xFF;
    }
}

// Bytes not sent at once wait in mCollected, in order, until a DATA packet with flag 2 and no
// payload fetches them.
void SimMpx3ChannelBoard::spiOut(const std::vector<uint8_t>& miso, bool atOnce)
{
    if (atOnce)
        reply(miso.data(), miso.size());
    else
        mCollected.insert(mCollected.end(), miso.begin(), miso.end());
}
