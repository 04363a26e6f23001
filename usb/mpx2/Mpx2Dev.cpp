#include "mpx2/Mpx2Dev.h"

#include "devices/ValueRange.h"
#include "codecs/Mpx2DacStream.h"
#include "codecs/Mpx2Stream.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace HwUsb {

namespace {
const char* const NOT_READY = "Device not connected or no chip";
const char* const PREFIX = "Medipix2";

void le24(u32 value, char* out)
{
    out[0] = static_cast<char>(value & 0xFF);
    out[1] = static_cast<char>((value >> 8) & 0xFF);
    out[2] = static_cast<char>((value >> 16) & 0xFF);
}

std::string serialText(const std::string& description)
{
    size_t at = description.find(": ");
    return at == std::string::npos ? std::string() : description.substr(at + 2);
}
} // namespace

Mpx2Dev::Mpx2Dev(std::string description, ITarvo* host, std::string logDir, std::string iniPath)
    : AMpx2Dev(description, host, std::move(logDir), std::move(iniPath)), mDescription(std::move(description))
{
    // a stop whose writes the board took none of is the run's failure
    setRunWritesRefused([this] { return mFtdi && mFtdi->lastWriteTookNothing(); });
    mSerial = serialText(mDescription);
    mDevInfo.ifaceName = "USB";
    mDevInfo.devKind = 3;
    mDevInfo.hostValue1 = 1;
    mDevInfo.serialNumber = static_cast<u32>(std::strtoul(mSerial.c_str(), nullptr, 10));
    mMpxInfo.acqTimeMin = 1e-6;
    mMpxInfo.acqTimeMax = 3600.0;
    mMpxInfo.hostValue1 = 1;
}

Mpx2Dev::~Mpx2Dev()
{
    closeDevice();
}

std::vector<std::string> Mpx2Dev::listConnectedDevices()
{
    const char* prefixes[1] = {PREFIX};
    std::vector<FtdiDevInfo> list;
    FtdiDev::listDevicesByNameFast(prefixes, 1, list, true, false);
    std::vector<std::string> names;
    for (const FtdiDevInfo& d : list)
        names.push_back(d.description);
    return names;
}

std::string Mpx2Dev::getFirstConnectedDevice()
{
    std::vector<std::string> names = listConnectedDevices();
    return names.empty() ? std::string() : names.front();
}

u16 Mpx2Dev::voltToCode(double volts)
{
    double v = volts * 1638.6;
    if (!(v > 0))
        return 0;
    return static_cast<u16>(static_cast<unsigned>(std::min(v, 4294967295.0)) & 0xFFFF);
}

int Mpx2Dev::initDevice()
{
    // an interface still held from an earlier start-up is let go first
    return startUp(mAcqRunning, [this] { return mFtdi || mCmdMgr; }, [this] { return openInterface(); });
}

int Mpx2Dev::openInterface()
{
    mConnected = false;
    mNoChip = true;
    int rc = AMpx2Dev::initDevice();
    if (rc != 0)
        return rc;
    {
        ThreadLock lock(&mDevLock);
        mFtdi = new FtdiDev(mDescription, false);
        mCmdMgr = new CmdMgr(mFtdi, mLog, MPX2CMDTABLE);
        rc = mFtdi->openDevice(true, 0);
        if (rc != 0) {
            logError(rc, "Cannot open device %s, error=%d (%s)", mDescription.c_str(), rc, mFtdi->getLastError());
            releaseFtdiTransport(mFtdi, mCmdMgr);
            return rc;
        }
    }
    rc = globalReset();
    if (rc == 0)
        rc = resetMedipix();
    if (rc == 0)
        rc = readChipInfo();
    if (rc != 0) {
        ThreadLock lock(&mDevLock);
        releaseFtdiTransport(mFtdi, mCmdMgr); // the interface is free for another try
        return rc;
    }
    mMpxInfo.chipType = mTimepix ? static_cast<u32>(rv::CHIPTYPE_TPX) : 1u; // 1: Medipix2
    mMpxInfo.chipCount = mChipCount;
    mConnected = true;
    if (mChipCount >= 1)
        mNoChip = false;
    return 0;
}

int Mpx2Dev::closeDevice()
{
    // the close stops a run, whose frame thread sends the interface's stop
    // itself; after a close the host hears of the run only its end event (no
    // busy change)
    // the interface and its manager go once, after the run no longer uses
    // them: a second closer waits for the first one's release, and a close
    // from the run's callback leaves the release to the run's thread
    // once no call of another thread still uses them (those check the
    // manager under the device lock); the log and the parameter managers
    // stay until the device goes: a host thread may still be reading them
    return closeRun([this] {
        mConnected = false;
        mNoChip = true;
        ThreadLock lock(&mDevLock);
        releaseFtdiTransport(mFtdi, mCmdMgr);
    });
}

int Mpx2Dev::globalReset()
{
    if (!mCmdMgr)
        return logError(1, "%s", NOT_READY);
    for (int i = 0; i < 2; i++) {
        int rc = mCmdMgr->send('_', nullptr, 0);
        if (rc != 0)
            logError(rc, "Cannot reset device: %d (%s)", rc, mCmdMgr->getLastError());
    }
    int rc = mCmdMgr->receive('_', nullptr, nullptr, CMD_TIMEOUT);
    if (rc != 0)
        logError(rc, "Cannot reset device: %d (%s)", rc, mCmdMgr->getLastError());
    mCmdMgr->receiveText(CMD_TIMEOUT);
    mCmdMgr->getAllRemainingData(true);
    return 0;
}

int Mpx2Dev::readChipInfo()
{
    mChipIDs.clear();
    mChipCount = 1;
    if (!mCmdMgr)
        return logError(1, "%s", NOT_READY);
    const char payload[3] = {0x06, 0x00, 0x00};
    char answer[6] = {0};
    unsigned len = sizeof(answer);
    if (mCmdMgr->sendAndWaitForResp('#', payload, 3, answer, &len, CMD_TIMEOUT) != 0)
        return logError(1, "Cannot read chip count (%s)", mCmdMgr->getLastError());
    if (len < sizeof(answer))
        return logError(1, "Cannot read chip count (answer of %u bytes)", len);
    int chips = static_cast<u8>(answer[1]);
    if (chips == 0)
        return logError(1, "Invalid chip count received (%d)", chips);
    mChipCount = static_cast<u32>(chips);
    // the ID fuses sit where a one-chip DAC stream read back holds them
    u8 image[9] = {0};
    std::memcpy(image + 6, answer + 3, 3);
    bool timepix = false;
    getChipIDsFromDACStreamMpx2(image, 1, &timepix, mChipIDs);
    mTimepix = timepix;
    return 0;
}

int Mpx2Dev::getFirmwareVersion(std::string&) { return 0; }

int Mpx2Dev::setPower(bool) { return 0; }

int Mpx2Dev::sendCmos(u8 byte)
{
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(1, "%s", NOT_READY);
    char b = static_cast<char>(byte);
    if (mCmdMgr->sendAndWaitForResp('D', &b, 1, nullptr, nullptr, CMD_TIMEOUT) != 0)
        return logError(1, "Cannot set CMOS (%s)", mCmdMgr->getLastError());
    return 0;
}

int Mpx2Dev::resetMedipix()
{
    ThreadLock lock(&mDevLock);
    if (int refused = refuseDuringRun("reset the chip"))
        return refused;
    int rc = sendCmos(CMOS_RESET);
    if (rc == 0)
        rc = sendCmos(CMOS_POL_POS);
    return rc;
}

int Mpx2Dev::setPolarity(int, bool positive)
{
    // during a series it waits for the frame under way, whose lock it shares
    ThreadLock lock(&mDevLock);
    mAcqPolarity = positive;
    mPolarity = positive;
    if (sendCmos(positive ? CMOS_POL_POS : CMOS_POL_NEG) != 0)
        return logError(1, "Cannot set polarity (%s)", mCmdMgr ? mCmdMgr->getLastError() : NOT_READY);
    return 0;
}

int Mpx2Dev::setBias(double volts)
{
    if (!ready())
        return logError(1, "%s", NOT_READY);
    if (int rc = refuseBias(*this, volts))
        return rc;
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(1, "%s", NOT_READY);
    double v = std::min(94.0, std::max(5.4, volts));
    int code = static_cast<int>((v - 5.4) / 88.6 * 254);
    char b = static_cast<char>(~code & 0xFF);
    if (mCmdMgr->sendAndWaitForResp('b', &b, 1, nullptr, nullptr, CMD_TIMEOUT) != 0)
        return logError(1, "Cannot set bias (%s)", mCmdMgr->getLastError());
    mBias = v;
    return 0;
}

int Mpx2Dev::setInterfaceDac(u8 channel, double volts)
{
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(1, "%s", NOT_READY);
    double scaled = volts * 1638.3996;
    unsigned code = scaled > 0 ? static_cast<unsigned>(std::min(scaled, 65535.0)) : 0;
    const char payload[3] = {static_cast<char>(channel), static_cast<char>(code & 0xFF),
                             static_cast<char>((code >> 8) & 0xFF)};
    if (mCmdMgr->sendAndWaitForResp('>', payload, 3, nullptr, nullptr, CMD_TIMEOUT) != 0)
        return logError(1, "Cannot set interface dac (%s)", mCmdMgr->getLastError());
    return 0;
}

int Mpx2Dev::setTimepixClock(double* clock)
{
    // any clock a Timepix runs at picks one of the board's three
    if (int rc = refuseTimepixClock(*this, clock, 0.0, TIMEPIX_CLOCK_MAX_MHZ))
        return rc;
    ThreadLock lock(&mDevLock);
    if (int refused = refuseDuringRun("set the clock"))
        return refused;
    if (!mCmdMgr)
        return logError(1, "%s", NOT_READY);
    double mhz = *clock;
    char code = 0;
    double actual = 10;
    if (mhz >= 15 && mhz < 30) {
        code = 1;
        actual = 20;
    } else if (mhz >= 30 && mhz < 60) {
        code = 2;
        actual = 40;
    } // below 15 and from 60 on: the 10 MHz code, and 10 is what is reported
    if (mCmdMgr->sendAndWaitForResp('t', &code, 1, nullptr, nullptr, CMD_TIMEOUT) != 0)
        return logError(1, "Cannot set TPX clock (%s)", mCmdMgr->getLastError());
    *clock = actual;
    mTimepixClock = actual;
    return 0;
}

int Mpx2Dev::getADC(u32 channel, u16* code)
{
    if (channel >= ADC_CHANNELS)
        return logError(rv::ERR_INVALID_ARG, "Invalid ADC channel (%u)", channel);
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(1, "%s", NOT_READY);
    const char payload[3] = {0x1A, 0x00, 0x00};
    char answer[2 * ADC_CHANNELS] = {0};
    unsigned len = sizeof(answer);
    if (mCmdMgr->sendAndWaitForResp('M', payload, 3, answer, &len, CMD_TIMEOUT) != 0)
        return logError(1, "Cannot read ADCs (%s)", mCmdMgr->getLastError());
    if (len < sizeof(answer))
        return logError(1, "Cannot read ADCs (answer of %u bytes)", len);
    for (unsigned k = 0; k < ADC_CHANNELS; k++) {
        u8 hi = static_cast<u8>(answer[2 * k]);
        u8 lo = static_cast<u8>(answer[2 * k + 1]);
        mAdc[k] = static_cast<u16>(((hi << 8) & 0x0F00) | lo);
    }
    if (code)
        *code = mAdc[channel];
    return 0;
}

int Mpx2Dev::analogValue(u32, double* volts)
{
    if (!volts)
        return refuseNull("analogValue", "place for the value");
    u16 code = 0;
    int rc = getADC(0, &code);
    if (rc != 0)
        return rc;
    if (volts)
        *volts = codeToVolt(code);
    return 0;
}

int Mpx2Dev::eraseMatrix()
{
    ThreadLock lock(&mDevLock);
    if (int refused = refuseDuringRun("erase the matrix"))
        return refused;
    if (!mCmdMgr)
        return logError(1, "%s", NOT_READY);
    int rc = mCmdMgr->sendAndWaitForResp('d', nullptr, 0, nullptr, nullptr, CMD_TIMEOUT);
    if (rc != 0)
        return logError(rc, "Cannot erase matrix (%s)", mCmdMgr->getLastError());
    return 0;
}

int Mpx2Dev::setMpx2Dacs(const u16* dacs, size_t count, int chip, int senseChip, int senseDac, int extDac, u32 word)
{
    // the interface loads every chip at once, whatever chip is named; a chip
    // it does not have is still a wrong call
    if (int rc = refuseDacLoad(dacs, count, chip))
        return rc;
    if (int rc = refuseDacSense(*this, senseChip, senseDac, extDac, std::max<u32>(mChipCount, 1)))
        return rc;
    std::vector<char> scratch(size_t(std::max<u32>(mChipCount, 1)) * 33);
    return setDACs(dacs, count, scratch.data(), senseChip, senseDac, extDac, word);
}

int Mpx2Dev::setDACs(const u16* dacs, size_t count, char* readback, int senseChip, int senseDac, int extDac,
                     u32 word)
{
    const size_t perChip = mTimepix ? TPX_DAC_COUNT : MPX2_DAC_COUNT;
    const size_t needed = size_t(mChipCount) * perChip;
    if (!dacs || count != needed)
        return logError(-1, "Set DACs: %zu DAC values given, %zu needed", dacs ? count : 0, needed);
    if (!readback)
        return logError(rv::ERR_INVALID_ARG, "Set DACs: no place for the read-back");
    ThreadLock lock(&mDevLock);
    if (int refused = refuseDuringRun("set the DACs"))
        return refused;
    if (!mCmdMgr)
        return logError(1, "%s", NOT_READY);
    const int chips = static_cast<int>(mChipCount);
    const u32 n = mChipCount * 33;
    std::vector<char> payload(3 + n, 0);
    le24(n, payload.data());
    u8* stream = reinterpret_cast<u8*>(payload.data() + 3);

    auto sendStream = [&]() {
        unsigned len = n;
        if (mCmdMgr->sendAndWaitForResp('C', payload.data(), static_cast<unsigned>(payload.size()), readback, &len,
                                        CMD_TIMEOUT) != 0)
            return logError(1, "Cannot not set DACs (%s)", mCmdMgr->getLastError());
        return 0;
    };

    if (mTimepix) {
        // DACs that change pass through 4095 first
        std::vector<u16> intermediate(std::max(count, needed), 4095);
        for (size_t i = 0; i < count; i++)
            if (mDacsKnown && i < mStoredDacs.size() && mStoredDacs.data()[i] == dacs[i])
                intermediate[i] = dacs[i];
        dacsToStreamMPX2(intermediate.data(), stream, chips, true, -1, 0, 0, 0);
        int rc = sendStream();
        if (rc != 0)
            return rc;
        std::fill(payload.begin() + 3, payload.end(), 0);
    }
    dacsToStreamMPX2(dacs, stream, chips, mTimepix, senseChip, senseDac, extDac, word);
    int rc = sendStream();
    if (rc != 0)
        return rc;
    mStoredDacs.assignData(dacs, count);
    mDacsKnown = true;
    return 0;
}

int Mpx2Dev::setPixelCfg(const u8* cfg, size_t size)
{
    const size_t pixels = size_t(mChipCount) * MPX2_PIXELS;
    if (!cfg || size != pixels)
        return logError(rv::ERR_INVALID_ARG, "Invalid size of pixel configuration (%zu given, %zu needed)",
                        cfg ? size : size_t(0), pixels);
    ThreadLock lock(&mDevLock);
    if (int refused = refuseDuringRun("set the pixel configuration"))
        return refused;
    return AMpx2Dev::setPixelCfg(cfg, size);
}

int Mpx2Dev::writeMatrix(const u16* matrix, size_t count, bool convert)
{
    if (!ready())
        return logError(1, "%s", NOT_READY);
    const size_t pixels = size_t(mChipCount) * MPX2_PIXELS;
    if (int rc = refuseMatrixCount(*this, matrix, count, pixels))
        return rc;
    ThreadLock lock(&mDevLock);
    if (int refused = refuseDuringRun("write the matrix"))
        return refused;
    if (!mCmdMgr)
        return logError(1, "%s", NOT_READY);
    std::vector<u16> copy(matrix, matrix + pixels);
    if (convert)
        convertCountsMpx2(copy.data(), pixels, false);
    const u32 n = mChipCount * static_cast<u32>(CHIP_STREAM);
    std::vector<char> payload(3 + size_t(n), 0);
    le24(n, payload.data());
    serializeMpx2(copy.data(), pixels, reinterpret_cast<u8*>(payload.data() + 3), n, true);
    if (mCmdMgr->sendAndWaitForResp('E', payload.data(), static_cast<unsigned>(payload.size()), nullptr, nullptr,
                                    CMD_TIMEOUT) != 0)
        return logError(1, "Cannot write matrix (%s)", mCmdMgr->getLastError());
    return 0;
}

int Mpx2Dev::readMatrix(u16* out, size_t count, bool convert)
{
    if (!ready())
        return logError(1, "%s", NOT_READY);
    const size_t pixels = size_t(mChipCount) * MPX2_PIXELS;
    if (!out || count < pixels)
        return logError(rv::ERR_BUFFER, "Matrix buffer too small (%zu < %zu)", out ? count : 0, pixels);
    ThreadLock lock(&mDevLock);
    if (!mCmdMgr)
        return logError(1, "%s", NOT_READY);
    std::fill(out, out + count, 0);
    const u32 n = mChipCount * static_cast<u32>(CHIP_STREAM);
    std::vector<char> buf(n, 0);
    char payload[3];
    // the interface sends the read-out in two parts
    const u32 half = n / 2;
    le24(half, payload);
    unsigned first = half;
    if (mCmdMgr->sendAndWaitForResp('m', payload, 3, buf.data(), &first, CMD_TIMEOUT) != 0)
        return logError(1, "Cannot read matrix (%s)", mCmdMgr->getLastError());
    const u32 rest = n - first;
    le24(rest, payload);
    unsigned second = rest;
    if (mCmdMgr->sendAndWaitForResp('r', payload, 3, buf.data() + first, &second, CMD_TIMEOUT) != 0)
        return logError(1, "Cannot read matrix (%s)", mCmdMgr->getLastError());
    if (size_t(first) + second < n)
        return logError(1, "Cannot read matrix (%u of %u bytes received)", first + second, n);
    deserializeMpx2(reinterpret_cast<const u8*>(buf.data()), n, out, pixels, true);
    if (convert)
        convertCountsMpx2(out, pixels, true);
    return 0;
}

int Mpx2Dev::startAcquisition(u32 count, double time)
{
    if (int refused = refuseStart(time))
        return refused;
    if (!ready())
        return logError(1, "%s", NOT_READY);
    // A stop from now on (while the chip is prepared below) is this run's:
    // its start does not clear it. Marked before the claim, so that a stop
    // which finds the acquisition claimed, and so sends nothing itself, has
    // come after the mark.
    const uint64_t stops = mRun.stopMark();
    // claimed before the device lock, which a running frame holds
    bool idle = false;
    if (!mAcqRunning.compare_exchange_strong(idle, true))
        return refuseBusy("start an acquisition");
    // busy goes to the host before the device lock is taken: its callback
    // may read the matrix, which another host thread may be doing meanwhile
    setBusy(true);
    int rc = 0;
    {
        ThreadLock lock(&mDevLock);
        mAcqTime = time;
        mLastAcqTime = time;
        mFrameCount = count;
        if (!mFtdi) {
            rc = logError(1, "%s", NOT_READY);
        } else if (setPolarity(0, mAcqPolarity) != 0) {
            rc = -1;
        } else if (eraseMatrix() != 0) {
            rc = -2;
        } else {
            // a stop ends a write that the interface does not take
            mFtdi->setStopFlag(mRun.stopFlag());
            if (!startAcqThread(stops)) {
                mFtdi->setStopFlag(nullptr);
                rc = logError(1, "%s", mRun.startFailure());
            }
        }
    }
    if (rc != 0) {
        mAcqRunning = false;
        setBusy(false);
    }
    return rc;
}

int Mpx2Dev::stopAcquisition()
{
    if (!ready())
        return logError(1, "%s", NOT_READY);
    const uint64_t run = mRun.starts();
    // a start still preparing the chip takes the stop along (its stop mark)
    mRun.requestStop();
    // A running acquisition sends 'c' from its thread: the stop waits for
    // no transfer of the frame. A run goes idle itself, before its end
    // event: a busy event from here could reach the host after that end (or
    // after a close from its callback).
    if (mAcqRunning)
        return 0;
    // None: the stop sends 'c' itself, unless an acquisition has been
    // claimed or started meanwhile (from another thread, or from the end
    // event's callback): neither its chip nor its frame is the stop's.
    if (!lockUnlessRestarted(run))
        return 0;
    const bool idle = !mAcqRunning;
    if (idle && mCmdMgr)
        mCmdMgr->sendAndWaitForResp('c', nullptr, 0, nullptr, nullptr, CMD_TIMEOUT);
    mDevLock.unlock();
    if (idle && !mRun.running())
        setBusy(false);
    return 0;
}

int Mpx2Dev::exposeFrame(const u8* ticks, bool* skipped, bool* lost, std::string* why)
{
    *skipped = false;
    *lost = false;
    if (mRun.stopRequested()) {
        *skipped = true;
        return 0;
    }
    int sent = mCmdMgr->sendAndWaitForResp('O', reinterpret_cast<const char*>(ticks), 6, nullptr, nullptr, CMD_TIMEOUT);
    if (sent != 0) {
        if (mRun.stopRequested()) { // a stop ended the write the interface did not take: no failure
            *skipped = true;
            return 0;
        }
        *lost = !CmdMgr::answered(sent);
        *why = std::string("Cannot open shutter (") + mCmdMgr->getLastError() + ")";
        return 1;
    }
    char byte = 0;
    unsigned len = 1;
    // a stop sends 'c' from the wait, which takes its answer and the exposure's end
    int rc = mCmdMgr->waitBackground('<', &byte, &len, mAcqTime + 1.0, 'c', mRun.stopFlag());
    if (rc != 0) {
        if (mRun.stopRequested()) { // stopped, and the exposure's end did not come: no frame, no failure
            *skipped = true;
            return 0;
        }
        *why = std::string("Not received measurement finished (") + mCmdMgr->getLastError() + ")";
        *lost = !linkAnswers();
        return 1;
    }
    return 0;
}

bool Mpx2Dev::linkAnswers()
{
    // the chip count read: no effect on the chip or the run
    const char payload[3] = {0x06, 0x00, 0x00};
    char answer[6] = {0};
    unsigned len = sizeof(answer);
    const int rc = mCmdMgr->sendAndWaitForResp('#', payload, 3, answer, &len, CMD_TIMEOUT);
    return rc == 0 || CmdMgr::answered(rc);
}

void Mpx2Dev::acqFunc()
{
    u8 ticks[6];
    doubleToInt48(mAcqTime * 2e7, ticks);
    std::string lostText; // the failure that lost the link
    for (u32 i = 0; i < mFrameCount && !mRun.stopRequested(); i++) {
        bool skipped = false;
        bool lost = false;
        std::string why;
        int rc;
        {
            ThreadLock lock(&mDevLock);
            if (!mCmdMgr)
                break; // closed from a callback
            rc = exposeFrame(ticks, &skipped, &lost, &why);
        }
        if (skipped)
            break;
        if (rc != 0) {
            if (lost) { // the interface no longer takes or answers commands: the run fails
                lostText = why;
                break;
            }
            // the failure, named in the last error; the frame's matrix is no
            // frame. The series goes on with its next frame.
            logErrorText(rc, why);
            mRun.raise(4, 0);
            if (mRun.closed())
                break;
            continue;
        }
        setBusy(false);
        mRun.raise(1, static_cast<long>(i));
        if (mRun.closed())
            break; // closed from the callback: nothing but the end event follows
        setBusy(true);
    }
    {
        ThreadLock lock(&mDevLock);
        if (mFtdi)
            mFtdi->setStopFlag(nullptr);
    }
    const bool aborted = mRun.stopRequested();
    mAcqRunning = false;
    if (!lostText.empty() && !aborted)
        failRun(1, lostText, 0);
    else
        endRun(aborted);
}

int Mpx2Dev::sendTestPulses(u32 count, double spacing, double height)
{
    if (!ready())
        return logError(1, "%s", NOT_READY);
    if (mAcqRunning)
        return refuseBusy("send test pulses");
    // the spacing in 10 us steps of an 8-bit count, the height below the
    // interface DAC's 1.384 V, the count in 16 bits
    const TestPulseLimits limits{255e-5, 1.384 - 65535 / 1638.3996, 1.384, 0xFFFF};
    if (int rc = refuseTestPulses(*this, count, spacing, height, limits))
        return rc;
    // the pulse height as the interface DAC's voltage: scaled by setInterfaceDac only
    int rc = setInterfaceDac(0, 1.384 - height);
    if (rc != 0)
        return rc;
    double scaled = spacing * 100000;
    unsigned code = scaled > 0 ? static_cast<unsigned>(std::min(scaled, 255.0)) : 0;
    if (code == 0)
        code = 1;
    const char payload[3] = {static_cast<char>(count & 0xFF), static_cast<char>((count >> 8) & 0xFF),
                             static_cast<char>(code)};
    double timeout = code * 2 * 1e-8 * count + CMD_TIMEOUT;
    logError(1, "Period: %f, Count=%u ", static_cast<double>(code), count);
    // busy goes to the host with no device lock held
    setBusy(true);
    rc = 0;
    {
        ThreadLock lock(&mDevLock);
        if (!mCmdMgr) {
            rc = logError(1, "%s", NOT_READY);
        } else if (mCmdMgr->sendAndWaitForResp('T', payload, 3, nullptr, nullptr, timeout) != 0) {
            rc = logError(1, "Cannot send test pulses (%s)", mCmdMgr->getLastError());
        } else {
            char byte = 0;
            unsigned len = 1;
            if (mCmdMgr->waitBackground('<', &byte, &len, timeout, 0, nullptr) != 0)
                logError(1, "Not received test pulses finished (%s)", mCmdMgr->getLastError());
        }
    }
    setBusy(false);
    return rc;
}

} // namespace HwUsb
