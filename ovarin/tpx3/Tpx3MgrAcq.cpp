// Acquisition side of the Ovarin Timepix3 chip manager: shutter counter and
// start, timer reads, frame read-out and its decoding, data-driven start,
// temperature inside the stream.
#include "tpx3/Tpx3Mgr.h"

#include "codecs/Tpx3Luts.h"
#include "devices/AHwDevBase.h"
#include "runtime/Deadline.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace HwOvarin {

namespace {
// Runs one exposure of the chip and turns what it sends into pixel values. For a frame,
// openShutterForTime programs the length, waits for the shutter's end and stores the low word of
// its start time. readMatrix then fetches the matrix, and convDataToFrame subtracts that stored
// word from arrival times, so the shutter call must come before the read-out it belongs to.
// Data-driven runs instead start with sendDataDriven, are read through receiveAllPackets and end
// in breakMeasurementAndReadRemainingData. Pin changes go through the shared mPins, which is
// written to the board whole.
constexpr u8 TPX3_MGR_ACQ_TPX = Tpx3CmdMgr::PERIF_TPX, TPX3_MGR_ACQ_SPI = Tpx3CmdMgr::PERIF_SPI, TPX3_MGR_ACQ_ACQ = Tpx3CmdMgr::PERIF_ACQ;
constexpr size_t SHUTTER_BYTES = 6;
constexpr size_t DRAIN_BYTES = 400000;
} // namespace

int Tpx3Mgr::abortAcq()
{
    logFunction("Abort Acquisiton");
    return mCmdMgr ? mCmdMgr->send(TPX3_MGR_ACQ_ACQ, 4, 0, 0, 0, 0, 0) : -1;
}

int Tpx3Mgr::enableToaTimestamp(bool on)
{
    logFunction("Enable Toa Timestamp");
    mPins.toaTimestamp = on;
    return writePins();
}

int Tpx3Mgr::sendDataDriven()
{
    logFunction("Set Data Driven");
    u8 param[32] = {};
    return sendTpx3PixCmdRecvData(0, 0xB0, param, sizeof param, nullptr, nullptr, false, CMD_TIMEOUT);
}

int Tpx3Mgr::stopMatrixReadout()
{
    logFunction("Stop Matrix Readout");
    return sendTpx3CmdRecvPacket(0, 0xF0, 0, 0, 0, nullptr);
}

int Tpx3Mgr::receiveAllPackets(u8* buf, size_t* n, double timeout)
{
    if (!mCmdMgr)
        return logError(-1, "Device not connected");
    const int rc = mCmdMgr->receiveAllPackets(buf, n, timeout);
    // the failure's cause becomes this manager's text, which the device quotes
    return rc != 0 ? logError(rc, "%s", mCmdMgr->getLastError()) : 0;
}

// With wait, returns after the shutter has ended and its times are read. Without wait, returns
// once the start command is sent, leaving mShutterStartLow and mLastAcqTime at the 0 set here.
int Tpx3Mgr::openShutterForTime(double time, bool wait, bool trgStart, bool trgStop)
{
    logFunction("Open Shutter For Time");
    if (!mCmdMgr)
        return -1;
    mShutterStartLow = 0;
    mLastAcqTime = 0;
    mAcqStartTime = steadyTime();
    // With tpend set the caller's time is ignored: 1 s is programmed, and the wait below allows 2
    // s.
    if (mGenCfg.tpend)
        time = 1.0;
    u8 b[6];
    // The length is counted in 12.5 ns steps, so 0.001 s becomes 80000. The 48-bit count needs two
    // commands: four bytes first, then the remaining two.
    doubleToInt48(time * 8e7, b);
    int rc = mCmdMgr->send(TPX3_MGR_ACQ_ACQ, 1, b[3], b[2], b[1], b[0], 0);
    if (rc == 0)
        rc = mCmdMgr->send(TPX3_MGR_ACQ_ACQ, 2, 0, 0, b[5], b[4], 0);
    if (rc != 0)
        return logError(rc, "Cannot set the shutter time (%s)", mCmdMgr->getLastError());
    mPins.t0Sync = 1;
    writePins();

    // reads the shutter's 6 bytes until they came, a read fails or the deadline passes
    // (a stop asked for meanwhile is sent from here; the board then closes the shutter,
    // and a shutter still waiting for its trigger never opens: after the stop the bytes
    // are waited for one command time-out at most)
    auto waitShutterEnd = [this](Deadline deadline) {
        // The bytes' values are not used; receiving all six is the signal that the shutter has
        // ended.
        u8 buf[SHUTTER_BYTES + 1];
        size_t have = 0;
        bool stopSent = false;
        while (have < SHUTTER_BYTES && deadline.pending()) {
            if (mAbort && mAbort->load() && !stopSent) {
                mCmdMgr->send(TPX3_MGR_ACQ_ACQ, 4, 0, 0, 0, 0, 0);
                stopSent = true;
                deadline.shorten(CMD_TIMEOUT);
            }
            size_t n = SHUTTER_BYTES - have;
            const double left = deadline.left();
            // Reads are cut into slices of at most 0.1 s so that the abort flag is looked at
            // between them. The lower bound of 1 ms keeps the time-out positive if the deadline
            // passes just after the loop test.
            if (mCmdMgr->receiveRaw(buf + have, &n, left > 0.1 ? 0.1 : (left > 0 ? left : 0.001)) != 0)
                break;
            have += n;
        }
        return have == SHUTTER_BYTES;
    };

    if (!wait) {
        // Bit 1 selects the start trigger and bit 2 the stop trigger. Bit 0, which the waiting
        // path sets, stays clear here: both triggers give 6 here but 7 there.
        return mCmdMgr->send(TPX3_MGR_ACQ_ACQ, 3, 0, 0, 0, static_cast<u8>((trgStart ? 2 : 0) | (trgStop ? 4 : 0)), 0);
    }
    bool ended;
    if (mGenCfg.tpend) {
        mCmdMgr->send(TPX3_MGR_ACQ_TPX, 0xFF, 0, 0, 0, 0, 2);
        rc = mCmdMgr->send(TPX3_MGR_ACQ_ACQ, 3, 0, 0, 0, 1, 0);
        ended = rc == 0 && waitShutterEnd(Deadline(time + 1.0));
        mCmdMgr->send(TPX3_MGR_ACQ_ACQ, 4, 0, 0, 0, 0, 0);
    } else {
        setDataLinks(false, false);
        writePins();
        rc = mCmdMgr->send(TPX3_MGR_ACQ_ACQ, 3, 0, 0, 0, static_cast<u8>((trgStart ? 3 : 1) | (trgStop ? 4 : 0)), 6);
        // A triggered shutter may open or close at any time, so 1e100 s in effect removes the
        // deadline. The wait then ends by the six bytes, a failed read or the abort flag.
        ended = rc == 0 && waitShutterEnd(Deadline(time + 1.0 + (trgStart || trgStop ? 1e100 : 0.0)));
        if (!ended)
            mCmdMgr->send(TPX3_MGR_ACQ_ACQ, 4, 0, 0, 0, 0, 0);
        // This and the link switch-on run before rc is checked, so a failed start also gets its
        // data links back.
        mCmdMgr->send(TPX3_MGR_ACQ_TPX, 0xFF, 0, 0, 0, 0, 2);
        setDataLinks(true, false);
        writePins();
    }
    if (rc != 0)
        return logError(rc, "Cannot open the shutter (%s)", mCmdMgr->getLastError());
    u32 low = 0;
    getShutterStartLowRawTime(&low);
    mShutterStartLow = low;
    double start = 0, end = 0;
    // If either time cannot be read, mLastAcqTime keeps the 0 set at the start.
    if (getShutterEndTime(&end) == 0 && getShutterStartTime(&start) == 0)
        mLastAcqTime = end - start;
    // a shutter whose end the board never reported is a failed frame
    return ended ? 0 : logError(-4, "Shutter end not received from the board");
}

int Tpx3Mgr::timerWord(u8 cmd, u32* word)
{
    Tpx3Packet r;
    int rc = sendTpx3CmdRecvPacket(0, 0x40, cmd, 0, 0, &r);
    if (rc == 0 && word)
        *word = r.word();
    return rc;
}

// The time is loaded in 25 ns steps as three 16-bit words, lowest first, by commands 1 to 3. A
// failed word does not stop the later ones; the codes are added up.
int Tpx3Mgr::setTimer(double seconds)
{
    logFunction("Set Timer");
    u8 b[6];
    doubleToInt48(seconds * 4e7, b);
    int rc = 0;
    for (int k = 0; k < 3; k++)
        rc += sendTpx3CmdRecvPacket(0, 0x40, static_cast<u8>(1 + k), b[2 * k + 1], b[2 * k], nullptr);
    return rc;
}

int Tpx3Mgr::getShutterStartTime(double* seconds)
{
    u32 low = 0, high = 0;
    int rc = timerWord(6, &low);
    if (rc == 0)
        rc = timerWord(7, &high);
    // The high word counts units of 2^32 steps of 25 ns, so high = 1 and low = 0 gives about
    // 107.37 s.
    if (rc == 0 && seconds)
        *seconds = (double(high) * 4294967296.0 + low) * 2.5e-8;
    return rc;
}

int Tpx3Mgr::getShutterEndTime(double* seconds)
{
    u32 low = 0, high = 0;
    int rc = timerWord(8, &low);
    if (rc == 0)
        rc = timerWord(9, &high);
    if (rc == 0 && seconds)
        *seconds = (double(high) * 4294967296.0 + low) * 2.5e-8;
    return rc;
}

int Tpx3Mgr::getShutterStartLowRawTime(u32* low) { return timerWord(6, low); }

int Tpx3Mgr::getShutterEndLowRawTime(u32* low) { return timerWord(8, low); }

int Tpx3Mgr::getTimer(double* seconds)
{
    logFunction("Get Timer");
    Tpx3Packet low, high;
    int rc = sendTpx3CmdRecvPacket(0, 0x40, 4, 0, 0, &low);
    if (rc != 0)
        return rc;
    std::printf("Time Low: %02X %02X %02X %02X \n", low.bytes[2], low.bytes[3], low.bytes[4], low.bytes[5]);
    rc = sendTpx3CmdRecvPacket(0, 0x40, 5, 0, 0, &high);
    if (rc != 0)
        return rc;
    std::printf("Time High: %02X %02X %02X %02X \n", high.bytes[2], high.bytes[3], high.bytes[4], high.bytes[5]);
    std::fflush(stdout);
    if (seconds)
        *seconds = (double(high.word()) * 4294967296.0 + low.word()) * 2.5e-8;
    return 0;
}

// A null frame still reads the matrix but skips decoding. The masks count only when both are
// given, 16 bytes each. Decoding can write any index up to 65535 whatever n is, so frame needs
// room for MATRIX_PIXELS values.
int Tpx3Mgr::readMatrix(u64* frame, size_t n, const u8* maskA, const u8* maskB)
{
    logFunction("Read Matrix");
    if (frame)
        std::memset(frame, 0, n * sizeof(u64));
    u8 param[32] = {};
    if (maskA && maskB) {
        std::memcpy(param, maskA, 16);
        std::memcpy(param + 16, maskB, 16);
    } else {
        param[17] = 0x40;
    }
    if (mReadoutBuffer.size() != READOUT_BYTES)
        mReadoutBuffer.reinit(READOUT_BYTES);
    // Holds the buffer's capacity going in and the number of bytes received coming out.
    size_t got = mReadoutBuffer.size();
    bool ended = false;
    int rc = sendTpx3PixCmdRecvData(0, 0xA0, param, sizeof param, mReadoutBuffer.data(), &got, true, CMD_TIMEOUT, 0,
                                    &ended);
    if (rc != 0)
        return rc;
    if (!ended)
        return logError(-1, "Matrix read-out incomplete (%u bytes, no end)", static_cast<unsigned>(got));
    if (frame)
        convDataToFrame(mReadoutBuffer.data(), got, frame);
    return 0;
}

// Decodes 6-byte packets whose top four bits are 0xA or 0xB and skips others; a trailing partial
// packet is dropped. Pixels without a packet keep their old value, which is why readMatrix clears
// the frame first. If a pixel occurs twice, the later packet wins.
void Tpx3Mgr::convDataToFrame(const u8* data, size_t n, u64* frame) const
{
    const u8* colShift = tpx3ColShiftTable(mPllCfg.phShiftNum);
    const unsigned mode = mGenCfg.opMode;
    for (size_t i = 0; i + 6 <= n; i += 6) {
        const u8* p = data + i;
        const unsigned head = p[0] >> 4;
        if (head != 0xB && head != 0xA)
            continue;
        // The 16-bit address holds a double column, a group of four rows and a position within it.
        // For example, 0x020D gives x = 1 * 2 + 1 = 3 and y = 1 * 4 + 1 = 5, stored at index 1283.
        unsigned a = (p[0] & 0x0Fu) << 12 | unsigned(p[1]) << 4 | p[2] >> 4;
        unsigned x = (a >> 9) * 2 + ((a & 7) >> 2), y = ((a >> 3) & 0x3F) * 4 + (a & 3);
        unsigned r14 = (p[2] & 0x0Fu) << 10 | unsigned(p[3]) << 2 | p[4] >> 6;
        unsigned r10 = (p[4] & 0x3Fu) << 4 | p[5] >> 4;
        unsigned r4 = p[5] & 0x0Fu;
        u32 first, third;
        if (mode == 2) {
            first = r14 >= 1 && r14 <= 0x3FFF ? LUT_ITOT[r14] : 0x3FFF;
            third = r4 ? LUT_EVENT[r4] : 15;
        } else {
            // Only the low 14 bits survive the packing below, so the difference wraps modulo
            // 16384: a decoded 5 with a start of 16380 gives 9.
            first = static_cast<u16>(LUT_TOA[r14] - mShutterStartLow);
            third = mCorrectColShift ? r4 + colShift[x] : r4;
        }
        u32 second = mPllCfg.phShiftDiv ? (r10 >= 1 && r10 <= 0x3FF ? LUT_TOT[r10] : 0x3FF) : r10;
        // Layout of a value: bits 0-13 first, 14-23 second, 24-28 third. The third has five bits
        // because a 4-bit count plus its column shift can exceed 15.
        frame[x + 256 * y] = u64(first & 0x3FFF) | u64(second & 0x3FF) << 14 | u64(third & 0x1F) << 24;
    }
}

// Triggers the conversions without collecting their results here, and the sense commands do not
// wait for a reply. Failures of the single sends are not reported; 0 means only that a command
// manager exists.
int Tpx3Mgr::readTemperatureDuringAcq()
{
    if (!mCmdMgr)
        return -1;
    setupADC(5, false, false);
    const u8 cmd[2] = {0x19, 0x80};
    mCmdMgr->send(TPX3_MGR_ACQ_SPI, 0, cmd, 2, 0);
    const u8 codes[2] = {28, 29};
    for (u8 code : codes) {
        sendTpx3CmdRecvPacket(0, 0x00, 0, 0, code, nullptr, CMD_TIMEOUT, false);
        mCmdMgr->send(TPX3_MGR_ACQ_SPI, 2, 0, 0, 0, 1, 0);
        mCmdMgr->send(TPX3_MGR_ACQ_SPI, 3, 0, 0, 0, 0, 0);
        mCmdMgr->send(TPX3_MGR_ACQ_SPI, 2, 0, 0, 0, 0, 0);
    }
    if (mSensedDac >= 0)
        sendTpx3CmdRecvPacket(0, 0x00, 0, 0, static_cast<u8>(mSensedDac), nullptr, CMD_TIMEOUT, false);
    mCmdMgr->send(TPX3_MGR_ACQ_TPX, 4, 0, 0, 0, 1, 0);
    sleepThread(0.001);
    mCmdMgr->send(TPX3_MGR_ACQ_TPX, 4, 0, 0, 0, 0, 0);
    return 0;
}

int Tpx3Mgr::discardRemainingData()
{
    return mCmdMgr ? mCmdMgr->getAllRemainingData(true) : -1;
}

// Stops the source before draining, and resets the matrix only after the drain. The result is that
// of the final reset alone; earlier failures do not show in it.
int Tpx3Mgr::breakMeasurementAndReadRemainingData()
{
    abortAcq();
    enableToaTimestamp(false);
    sleepThread(0.2);
    std::vector<u8> scratch(DRAIN_BYTES);
    // a board that never stops sending must not keep the thread here
    const double until = steadyTime() + 5.0;
    for (;;) {
        // Set anew on each pass, because the call replaces the capacity with the count received.
        size_t n = scratch.size();
        if (receiveAllPackets(scratch.data(), &n, 5.0) != 0 || n == 0 || steadyTime() > until)
            break;
    }
    stopMatrixReadout();
    return resetMatrix();
}

} // namespace HwOvarin
