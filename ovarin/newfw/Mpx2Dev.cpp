// Mpx2Dev: start-up, chips and DACs, pins, flash parameters, matrix transfer,
// recovery and shutdown.
#include "newfw/Mpx2Dev.h"
#include "InputRanges.h"

#include "codecs/Mpx2DacStream.h"
#include "codecs/Mpx2Stream.h"
#include "runtime/IniFile.h"
#include "runtime/TimeUtils.h"

#include <cstdlib>
#include <memory>
#include <cstring>
#include <vector>

namespace HwOvarin {

// Runs a chain of Timepix or Medipix2 chips behind an FTDI link: it starts and identifies the
// board, loads DACs, moves matrices and brings the board back after a failure. A chip operation
// sets mode and enable lines in the pin image mPins, sends the image, shifts its bytes and then
// sends the idle lines. initBoard finds the chip count and type from which the later buffer sizes
// are worked out, so it has to come first. mDevLock guards the transport and the pins; where
// mStartStopLock is needed too, it is taken before mDevLock.
const char* const MPX2_LIB_VERSION = "Version 2.3 (Nov 28 2024)";
// Values for one chip; readChipInfo repeats them along the chain to get a reply that carries the
// chip IDs.
const u16 DEF_DACS[15] = {20, 255, 255, 255, 255, 255, 300, 255, 255, 255, 255, 255, 255, 255, 255};

namespace {
// Compared as prefixes, so a build note behind the version does not matter.
const char* const FIRMWARE_OK[] = {"Firmware 1.4 KHA", "Firmware 1.5 KHA"};
const char* const FIRMWARE_ADVISED = "Firmware 1.5 KHA (01.06.2016)";
} // namespace

// One lock for all devices in the process, used only by those with InterDevSync set.
ThreadSyncObject Mpx2Dev::mInterDevSyncObj;

Mpx2Dev::Mpx2Dev(std::string description, ITarvo* host, std::string logDir, std::string iniPath,
                 std::string biasType)
    : AMpx2Dev(description, host, std::move(logDir), std::move(iniPath)), mBiasParams(biasType, false),
      mBiasType(biasType.empty() ? "A" : biasType), mDescription(std::move(description))
{
    // a stop whose writes the board took none of is the run's failure
    setRunWritesRefused([this] { return mFtdi && mFtdi->lastWriteTookNothing(); });
    mBiasParams.setDeviceType(1);
    mSerial = getDevSerNum(mDescription);
    mDevInfo.ifaceName = "OVARin";
    mDevInfo.devKind = 5;
    mDevInfo.hostValue1 = 2;
    // A serial that does not start with a digit gives 0.
    mDevInfo.serialNumber = static_cast<u32>(std::strtoul(mSerial.c_str(), nullptr, 10));
    mDevInfo.hostValue2 = 1;
    mMpxInfo.chipType = rv::CHIPTYPE_TPX;
    mMpxInfo.biasMin = 0.0;
    mMpxInfo.biasMax = 100.0;
    mMpxInfo.acqTimeMin = 4e-8;
    mMpxInfo.acqTimeMax = 86400.0;
    mMpxInfo.hostValue1 = 1;
    mMpxInfo.acqModes = 7;
    for (u32& f : mMpxInfo.dataFormats)
        f = 0;
    mMpxInfo.dataFormats[0] = 1;
    mMpx2Info.value1 = 65536;
    mMpx2Info.value2 = 1.6;
    mMpx2Info.value3 = 0.001;
    // Assumed until readChipInfo has looked at the chips: its first setDACs call already needs a
    // type to choose the table size.
    mTimepix = true;
}

Mpx2Dev::~Mpx2Dev()
{
    // The run, the event callbacks and the dispatcher thread end before anything is deleted, since
    // they may still use the transport.
    mRun.end();
    mFrameEvents.drop();
    mDispatcher.stopThreadAndWait();
    delete mFlash;
    delete mCmdMgr;
    if (mFtdi) {
        mFtdi->closeDevice();
        delete mFtdi;
    }
}

std::string Mpx2Dev::getDevSerNum(const std::string& description)
{
    size_t at = description.find(": ");
    if (at == std::string::npos)
        return "";
    // "Board: 0123 A" gives "0123": the text behind the colon without the two-character port
    // suffix.
    std::string s = description.substr(at + 2);
    if (s.size() > 2 && s.find(" A") != std::string::npos)
        s.resize(s.size() - 2);
    return s;
}

double Mpx2Dev::getMaxBias() const
{
    if (mBiasType == "C")
        return 0.0;
    if (mBiasType == "B")
        return 200.0;
    // Type A, and also a type not known here.
    return 100.0;
}

void Mpx2Dev::setEventFunc(rv::HwEventFunc func, void* user)
{
    AMpx2Dev::setEventFunc(func, user);
    mFrameEvents.setFunc(func, user);
}

void Mpx2Dev::loadSettings(const char* path)
{
    AMpx2Dev::loadSettings(path);
    IniFile ini(path ? path : "", "=");
    if (!path || ini.load() != 0)
        return;
    // A missing DebugLog keeps the present setting; a missing InterDevSync turns the shared lock
    // off.
    mDebugLog = ini.getBool("Settings", "DebugLog", mDebugLog);
    mInterDevSync = ini.getBool("Settings", "InterDevSync", false);
}

void Mpx2Dev::logFunction(const char* text) const
{
    ThreadLock lock(&mLogLock);
    if (mLog)
        mLog->logNoTime(DBG, ("\n" + std::string(text) + "\n" + std::string(117, '-') + "\n").c_str());
}

int Mpx2Dev::setPins(const TpxPins& pins)
{
    mPins = pins;
    return sendPins();
}

int Mpx2Dev::sendPins()
{
    if (!mCmdMgr)
        return -1;
    // The whole image goes out each time, so lines the caller did not touch are sent again with
    // their last value.
    return mCmdMgr->send(1, 1, 0, 0, mPins.hi(), mPins.lo(), 0);
}

int Mpx2Dev::receiveExact(u8* buf, size_t len, double timeout)
{
    if (!mCmdMgr)
        return -1;
    size_t n = len;
    int rc = mCmdMgr->receiveRaw(buf, &n, timeout);
    if (rc != 0)
        return rc;
    if (n != len) {
        // a short read is no reply: the bytes that came must not pass for one
        mCmdMgr->logError(-1, ERR, "Received %zu of %zu bytes", n, len);
        return -1;
    }
    return 0;
}

// ---- Start-up ------------------------------------------------------------------------------

int Mpx2Dev::openTransport()
{
    closeTransport();
    mFtdi = new FtdiDev(mDescription, false);
    mCmdMgr = new CmdMgr(mFtdi, mLog);
    if (mRawLog && mLog)
        mFtdi->enableLogFile((mLog->getLogFileName() + ".raw").c_str());
    // After a failure the objects stay, so that the caller can still fetch the error text from
    // mFtdi.
    return mFtdi->openDevice(true, 0);
}

void Mpx2Dev::closeTransport()
{
    // The flash object works through the command manager, and that through mFtdi, so they go in
    // this order. The pointers are nulled because other methods test them to see whether the
    // device is open.
    delete mFlash;
    mFlash = nullptr;
    delete mCmdMgr;
    mCmdMgr = nullptr;
    if (mFtdi) {
        mFtdi->setBitMode(FTDI_BITBANG);
        mFtdi->closeDevice();
        delete mFtdi;
        mFtdi = nullptr;
    }
}

int Mpx2Dev::initDevice()
{
    // an open device (a host reset) is closed first, so that it can be opened again
    return startUp(false, [this] { return mFtdi || mCmdMgr || mConnected; }, [this] { return initBoard(); });
}

int Mpx2Dev::initBoard()
{
    int rc = AMpx2Dev::initDevice();
    if (rc != 0)
        return rc;
    {
        ThreadLock lock(&mLogLock);
        if (mLog)
            mLog->setLogLevel(DBG);
    }
    logMsg("Lib Version : %s", MPX2_LIB_VERSION);
    logMsg("Device name is: %s", mDescription.c_str());

    // Same lock order as in closeDevice; both stay held until start-up has ended.
    ThreadLock ss(&mStartStopLock);
    ThreadLock lock(&mDevLock);
    rc = openTransport();
    if (rc != 0) {
        // The error text belongs to mFtdi and must be read before the delete below.
        logError(rc, "Cannot open device %s, error=%d (%s)", mDescription.c_str(), rc, mFtdi->getLastError());
        delete mCmdMgr;
        mCmdMgr = nullptr;
        delete mFtdi;
        mFtdi = nullptr;
        closeDeviceBase(false);
        return rc;
    }
    // Opening the link proves only the USB side. A board that returns no firmware text is closed
    // again.
    if (resetDeviceAndReadFirmware(mFirmware) != 0) {
        logError(-1, "Could not initialize device");
        closeTransport();
        closeDeviceBase(false);
        return -1;
    }
    logMsg("%s", mFirmware.c_str());
    checkFirmwareVersion();

    mConnected = true;
    createParameters();
    // Switching off first gives the chips a true power-up. setPower leaves them in reset, and
    // resetMedipix releases them.
    setPower(false);
    setPower(true);
    resetMedipix();
    mFtdi->clearBuffers();
    getChipCount();
    // Each call overwrites mChipCount, so the second result stands.
    getChipCount();
    mNoChip = mChipCount < 1;
    logMsg("ChipCount is: %d", static_cast<int>(mChipCount));
    // A board without chips still starts: the call returns 0, and mNoChip makes the DAC and matrix
    // calls refuse.
    if (mNoChip) {
        resetDevice();
        logError(-1, "No chip connected");
    } else {
        readChipInfo();
        if (!mChipIDs.empty()) {
            logMsg("ChipID is: %s", mChipIDs.front().c_str());
            double mhz = 10.0;
            setTimepixClock(&mhz);
        }
        // Needs the final chip count, since the stream length is worked out from it.
        setupStreamSizes();
    }
    readFlashParameters();
    mMpxInfo.pixelCount = mChipCount * 65536;
    mMpxInfo.chipCount = mChipCount;
    mMpxInfo.chipType = mTimepix ? rv::CHIPTYPE_TPX : 1u;
    // Taken after readFlashParameters, which may have changed the bias limits.
    mMpxInfo.biasMin = mBiasParams.minBias();
    mMpxInfo.biasMax = mBiasParams.maxBias();
    setBias(0.0);
    {
        ThreadLock logLock(&mLogLock);
        if (mLog)
            mLog->logNoTime(DBG, "\n\n\n\n");
    }
    return 0;
}

int Mpx2Dev::resetDeviceAndReadFirmware(std::string& text, double limit)
{
    text.clear();
    const double until = steadyTime() + limit;
    // At most 8 passes. The time limit is tested only between them, so with a limit of 3 s a pass
    // begun at 2.9 s still runs to its end. A limit of 0 or less means no time limit.
    for (int pass = 0; pass < 8 && text.empty() && (limit <= 0 || pass == 0 || steadyTime() < until); pass++) {
        logFunction("Init Device");
        resetDevice();
        sleepThread(0.01);
        getFirmwareVersion(text, nullptr);
        // The first reply can be spoilt by bytes left in the link, so the buffers are emptied and
        // the question is put once more without a reset.
        if (text.empty()) {
            if (mFtdi)
                mFtdi->clearBuffers();
            getFirmwareVersion(text, nullptr);
        }
        if (mFtdi && !mFtdi->isConnected())
            break; // an unplugged device does not come back by retrying
    }
    return text.empty() ? -1 : 0;
}

int Mpx2Dev::getFirmwareVersion(std::string& text, int* version)
{
    logFunction("Read Firmware");
    // At most 29 bytes are received into 30 zeroed ones, so the text is terminated. No reply
    // leaves it empty, and that is the sign of failure, as the method returns 0 either way.
    u8 buf[30] = {};
    if (mCmdMgr)
        mCmdMgr->sendRecv(2, 1, 0, 0, 0, 0, buf, 29, 2, mFirmwareTimeout, true);
    text = reinterpret_cast<const char*>(buf);
    if (version)
        *version = 0;
    return 0;
}

int Mpx2Dev::checkFirmwareVersion() { return checkFirmwareAgainst(FIRMWARE_OK, 2, FIRMWARE_ADVISED); }

int Mpx2Dev::checkFirmwareAgainst(const char* const* accepted, size_t count, const char* advised)
{
    // Returns 1 at the first accepted prefix. A mismatch is logged and shown but does not stop
    // start-up, because initBoard does not look at the result.
    for (size_t i = 0; i < count; i++)
        if (mFirmware.rfind(accepted[i], 0) == 0)
            return 1;
    logError(-1, "Incompatible firmware (%s). Correct firmware is: %s", mFirmware.c_str(), advised);
    if (mHost && mHost->gui()) {
        std::string msg = str::format("The Ovarin device has incompatible firmware: %s.\nPlease use %s.",
                                      mFirmware.c_str(), advised);
        mHost->gui()->messageBox("Ovarin Firmware", msg.c_str(), 3);
    }
    return 0;
}

int Mpx2Dev::resetDevice()
{
    if (!mFtdi)
        return -1;
    // The interface goes through bit-bang mode and back to synchronous FIFO; the buffers are
    // emptied last, so bytes from before the switch are not read as a reply.
    mFtdi->setBitMode(FTDI_BITBANG);
    mFtdi->setBitMode(FTDI_SYNC_FIFO);
    mFtdi->clearBuffers();
    return 0;
}

int Mpx2Dev::setPower(bool on)
{
    ThreadLock lock(&mDevLock);
    if (refuseWhileBusy(streaming(), "switch the chip power"))
        return HwAcqRun::BUSY_CODE;
    logFunction("Set Medipix Power");
    mPins[TpxPins::PWR] = on;
    // Reset is held low whether power goes on or off; resetMedipix raises it later.
    mPins[TpxPins::RST] = 0;
    return sendPins();
}

int Mpx2Dev::resetMedipix()
{
    ThreadLock lock(&mDevLock);
    if (refuseWhileBusy(streaming(), "reset the chip"))
        return HwAcqRun::BUSY_CODE;
    logFunction("Reset Medipix");
    mPins[TpxPins::RST] = 0;
    int rc = sendPins();
    // Reset is raised even when the first send failed, so that the chip is not left in reset; the
    // first error is returned.
    mPins[TpxPins::RST] = 1;
    int rc2 = sendPins();
    return rc ? rc : rc2;
}

int Mpx2Dev::setPolarity(int chip, bool positive)
{
    AMpx2Dev::setPolarity(chip, positive);
    ThreadLock lock(&mDevLock);
    if (refuseWhileBusy(streaming(), "set the polarity"))
        return HwAcqRun::BUSY_CODE;
    mPins[TpxPins::POL] = positive;
    sendPins();
    return 0;
}

int Mpx2Dev::getChipCount()
{
    logFunction("Get Chip Count");
    if (!mCmdMgr)
        return -1;
    // Counts chips by what the chain gives back: after a reset pulse, ones are shifted in with the
    // output off, then zeros with the output on, and the bytes pushed out are examined.
    mPins[TpxPins::M0] = 1;
    mPins[TpxPins::M1] = 0;
    mPins[TpxPins::ENIN] = 1;
    mPins[TpxPins::OUTEN] = 0;
    mPins[TpxPins::RST] = 0;
    sendPins();
    mPins[TpxPins::RST] = 1;
    sendPins();
    u8 ones[14];
    std::memset(ones, 0xFF, sizeof ones);
    mCmdMgr->send(1, 0, ones, sizeof ones, 7);
    mPins[TpxPins::ENIN] = 1;
    mPins[TpxPins::OUTEN] = 1;
    sendPins();
    u8 zeros[14] = {};
    mCmdMgr->send(1, 0, zeros, sizeof zeros, 7);
    u8 back[14] = {};
    int rc = receiveExact(back, sizeof back, 1.0);
    if (rc != 0) {
        // A failed count is treated as no chips, which initBoard turns into mNoChip.
        mChipCount = 0;
        logError(rc, "Cannot not set DACs (%s)", mCmdMgr->getLastError());
    } else {
        // back[0] is skipped and each non-zero byte after it stands for a chip: two such bytes
        // mean two chips. More than 10 cannot be a real chain here and counts as none.
        u32 count = 0;
        for (size_t i = 1; i < sizeof back; i++)
            if (back[i])
                count++;
        mChipCount = count > 10 ? 0 : count;
    }
    // A second reset pulse, ending with the output off, clears the test pattern out of the chips.
    mPins[TpxPins::RST] = 0;
    sendPins();
    mPins[TpxPins::RST] = 1;
    mPins[TpxPins::OUTEN] = 0;
    sendPins();
    return rc;
}

int Mpx2Dev::setDACs(const u16* dacs, size_t count, char* readback, int a, int b, int c, unsigned d,
                     double timeout)
{
    ThreadLock lock(&mDevLock);
    logFunction("Set DACs");
    size_t perChip = mTimepix ? TPX_DAC_COUNT : MPX2_DAC_COUNT;
    if (!dacs || count < size_t(mChipCount) * perChip || !mCmdMgr)
        return -1;
    // 33 bytes per chip in both directions, so a readback buffer must hold that many for the whole
    // chain.
    size_t size = size_t(mChipCount) * 33;
    std::vector<u8> stream(size, 0xFF);
    std::vector<u8> scratch(size, 0);
    u8* back = readback ? reinterpret_cast<u8*>(readback) : scratch.data();
    // A Timepix chain first gets a pass of all ones and then the real values; a Medipix2 chain
    // gets only the second pass.
    for (int pass = mTimepix ? 0 : 1; pass < 2; pass++) {
        if (pass == 1) {
            std::fill(stream.begin(), stream.end(), 0);
            dacsToStreamMPX2(dacs, stream.data(), static_cast<int>(mChipCount), mTimepix, a, b, c, d);
        }
        mPins[TpxPins::M0] = 1;
        mPins[TpxPins::M1] = 0;
        mPins[TpxPins::ENIN] = 0;
        mPins[TpxPins::OUTEN] = 1;
        mPins[TpxPins::PS] = 0;
        mPins[TpxPins::ACQOVER] = 0;
        sendPins();
        mCmdMgr->send(1, 0, stream.data(), size, 7);
        mPins[TpxPins::ENIN] = 1;
        mPins[TpxPins::OUTEN] = 0;
        sendPins();
        // The first pass's reply must be fetched too, or its bytes would be read as the second's.
        // Both land in the same buffer, so the caller sees the last one.
        int rc = receiveExact(back, size, timeout);
        if (rc != 0)
            return logError(rc, "Cannot not set DACs (%s)", mCmdMgr->getLastError());
    }
    return 0;
}

int Mpx2Dev::setMpx2Dacs(const u16* dacs, size_t count, int chip, int a, int b, int c, u32 d)
{
    if (!mConnected || mNoChip)
        return logError(1, "Device not connected or no chip");
    // the board loads the whole chain at once: the chip only names one of it
    if (int rc = refuseDacTable(dacs, count, chip, a, b, c)) // nothing stored, nothing sent
        return rc;
    AMpx2Dev::setMpx2Dacs(dacs, count, -1, 0, 0, 0, 0);
    std::vector<char> scratch(size_t(mChipCount) * 33 + 1, 0);
    return setDACs(dacs, count, scratch.data(), a, b, c, d, 1.5);
}

int Mpx2Dev::readChipInfo()
{
    mChipIDs.clear();
    std::vector<u16> values(size_t(mChipCount) * 15);
    for (u32 c = 0; c < mChipCount; c++)
        std::copy(DEF_DACS, DEF_DACS + 15, values.begin() + long(c) * 15);
    std::vector<char> back(size_t(mChipCount) * 33 + 1, 0);
    // Two loads, the first with a short time-out. If both succeed, back holds the reply to the
    // second, and the IDs are taken from that.
    int rc = setDACs(values.data(), values.size(), back.data(), 0, 0, 0, 0, 0.1);
    if (rc == 0)
        rc = setDACs(values.data(), values.size(), back.data(), 0, 0, 0, 0, 1.5);
    bool isTimepix = false;
    getChipIDsFromDACStreamMpx2(reinterpret_cast<const u8*>(back.data()) + 1, mChipCount, &isTimepix, mChipIDs);
    // From here on the DAC table size and the stream format follow the detected type.
    mTimepix = isTimepix;
    return rc;
}

int Mpx2Dev::setupStreamSizes()
{
    logFunction("Setup Streams Params");
    if (!mCmdMgr)
        return -1;
    // Two chips give 1835536 bits, sent high byte first as 00 1C 02 10.
    u32 bits = mChipCount * 917768u;
    int rc = mCmdMgr->send(3, 1, u8(bits >> 24), u8(bits >> 16), u8(bits >> 8), u8(bits), 0);
    return rc + mCmdMgr->send(3, 2, 0, 0, 0, 1, 0);
}

void Mpx2Dev::readFlashParameters()
{
    logFunction("Read Parameters in Flash");
    if (!mCmdMgr)
        return;
    // The flash object keeps using the command manager it was made with, so it is made anew here.
    delete mFlash;
    mFlash = new IBFlashOvq<CmdMgr>(mCmdMgr);
    // Without a parameter store from the host the flash object still exists, but nothing is
    // loaded.
    if (!mInDevParams)
        return;
    mFlash->loadParameters(mInDevParams, false);
    std::vector<std::string> lines = flashParameterLines(mInDevParams);
    for (const std::string& line : lines)
        logDbg("%s", line.c_str());
    mBiasParams.readFlashParameters(mInDevParams);
    if (lines.empty())
        logDbg("No parameters in IB Flash.");
}

// ---- Matrix -------------------------------------------------------------------------------------

int Mpx2Dev::readMatrixFromDevice(u16* out, size_t count, bool convert, bool prepare)
{
    if (!mConnected || mNoChip) // the transport is looked at under the device lock
        return logError(1, "Device not connected or no chip");
    if (!out)
        return logError(1, "Read matrix: matrix cannot be NULL.");
    if (count < minPixels())
        return logError(rv::ERR_BUFFER, "Read matrix: buffer too small (%zu < %zu)", count, minPixels());
    logFunction("Read Matrix");
    // Cleared before the transfer, so a failed read leaves zeros and not old counts.
    std::memset(out, 0, count * sizeof(u16));
    // the device lock before the inter-device one, as the acquisition takes them
    ThreadLock dev(&mDevLock);
    if (!mCmdMgr) // closed meanwhile
        return logError(1, "Device not connected or no chip");
    std::unique_ptr<ThreadLock> inter(mInterDevSync ? new ThreadLock(&mInterDevSyncObj) : nullptr);
    // One byte comes ahead of the counter data and is skipped when decoding; the other 8 are
    // passed on behind it.
    size_t size = size_t(mChipCount) * CHIP_STREAM + 9;
    std::vector<u8> block(size, 0);
    int rc;
    // With prepare the method sets the pins and asks for the stream itself. Without it the
    // read-out must already be under way, and the bytes are only collected.
    if (prepare) {
        mCmdMgr->send(1, 0, 0, 0, 0, 0, 2);
        mPins[TpxPins::M0] = 0;
        mPins[TpxPins::M1] = 0;
        mPins[TpxPins::ENIN] = 0;
        mPins[TpxPins::OUTEN] = 1;
        mPins[TpxPins::COMPRS] = 0;
        mPins[TpxPins::ACQOVER] = 0;
        mPins[TpxPins::PS] = 0;
        sendPins();
        mCmdMgr->send(3, 3, 0, 0, 0, 0, 0);
        rc = receiveExact(block.data(), size, 0.5);
        // The idle lines are restored before rc is looked at, so a failed read does not leave the
        // chip's output on.
        mPins[TpxPins::ENIN] = 1;
        mPins[TpxPins::OUTEN] = 0;
        mPins[TpxPins::COMPRS] = 0;
        sendPins();
    } else {
        rc = receiveExact(block.data(), size, 0.5);
    }
    if (rc != 0)
        return logError(1, "Reading matrix failed %d (%s)", rc, mCmdMgr->getLastError());
    deserializeMpx2(block.data() + 1, size - 1, out, count, true);
    if (convert)
        convertCountsMpx2(out, count, true);
    return 0;
}

int Mpx2Dev::readMatrix(u16* out, size_t count, bool convert)
{
    if (!mConnected || mNoChip)
        return logError(1, "Device not connected or no chip");
    if (!out || count < minPixels())
        return logError(rv::ERR_BUFFER, "Read matrix: buffer too small (%zu < %zu)", out ? count : size_t(0),
                        minPixels());
    // While a burst runs, the link belongs to the acquisition. The counts come from a frame it has
    // already read, and the chip is not touched.
    if (mRun.acquiring() && mBurstRunning) {
        std::memset(out, 0, count * sizeof(u16));
        const bool read = mFrameReads.read([&](const u8* frame, size_t size) {
            // The counter data of a burst frame starts at byte 10, against byte 1 in a direct
            // read.
            deserializeMpx2(frame + 10, size - 10, out, count, true);
            return true;
        });
        if (!read)
            return logError(1, "Cannot read matrix (%s)", "no frame read");
        if (convert)
            convertCountsMpx2(out, count, true);
        return 0;
    }
    int rc = readMatrixFromDevice(out, count, convert, true);
    // after a stop the board is not recovered: the run ends within the link's time-out
    if (rc != 0 && mInFrameLoop && !mRun.stopRequested()) {
        // Recovery erases the counters, so the exposure is repeated before the matrix is read
        // again.
        if (recoverDevice() != 0 || doSingleNormalAcq() != 0 || readMatrixFromDevice(out, count, convert, true) != 0)
            return logError(1, "Reading matrix failed. Could not recover the device either.");
        return 0;
    }
    return rc;
}

int Mpx2Dev::setPixelCfg(const u8* cfg, size_t size)
{
    const size_t needed = minPixels();
    // One byte per pixel. The size can only be judged when the chip count is known, so without a
    // device the call goes on to the base class.
    if (cfg && mConnected && !mNoChip && size != needed)
        return logError(rv::ERR_INVALID_ARG, PIXEL_CFG_SIZE_REFUSED, size, needed);
    {
        ThreadLock lock(&mDevLock);
        // refused before the configuration is kept: it stays as it was
        if (refusedBesideRun("set the pixel configuration", streaming()))
            return HwAcqRun::BUSY_CODE;
    }
    return AMpx2Dev::setPixelCfg(cfg, size);
}

int Mpx2Dev::writeMatrix(const u16* values, size_t count, bool convert)
{
    if (!mConnected || mNoChip)
        return logError(1, "Device not connected or no chip");
    if (int rc = refuseMatrixSize(*this, values, count, minPixels(), rv::ERR_BUFFER))
        return rc;
    ThreadLock lock(&mDevLock);
    if (refusedBesideRun("write the matrix", streaming()))
        return HwAcqRun::BUSY_CODE;
    logFunction("Write Matrix");
    if (!mCmdMgr)
        return logError(1, "Device not connected or no chip");
    size_t pixels = minPixels();
    size_t size = size_t(mChipCount) * CHIP_STREAM;
    std::vector<u8> stream(size, 0);
    if (convert) {
        // Conversion works in place and values belongs to the caller, so a copy is converted.
        std::vector<u16> copy(values, values + pixels);
        convertCountsMpx2(copy.data(), pixels, false);
        serializeMpx2(copy.data(), pixels, stream.data(), size, true);
    } else {
        serializeMpx2(values, pixels, stream.data(), size, true);
    }
    std::unique_ptr<ThreadLock> inter(mInterDevSync ? new ThreadLock(&mInterDevSyncObj) : nullptr);
    // M0 and M1 choose the operation: 0 and 1 write the matrix, 0 and 0 read it, 1 and 0 load the
    // DACs.
    mPins[TpxPins::M0] = 0;
    mPins[TpxPins::M1] = 1;
    mPins[TpxPins::ENIN] = 0;
    mPins[TpxPins::OUTEN] = 0;
    mPins[TpxPins::PS] = 0;
    mPins[TpxPins::ACQOVER] = 0;
    sendPins();
    int rc = mCmdMgr->send(1, 0, stream.data(), size, 7);
    mPins[TpxPins::ENIN] = 1;
    mPins[TpxPins::OUTEN] = 0;
    sendPins();
    // The mode lines change in a send of their own, after ENIN has gone high, so the chip does not
    // see a new mode while its input is enabled.
    mPins[TpxPins::M0] = 0;
    mPins[TpxPins::M1] = 0;
    sendPins();
    if (rc != 0)
        return logError(1, "Cannot write matrix (%s)", mCmdMgr->getLastError());
    return 0;
}

int Mpx2Dev::eraseMatrix()
{
    if (!mConnected || mNoChip)
        return logError(1, "Device not connected or no chip");
    ThreadLock lock(&mDevLock);
    if (refusedBesideRun("erase the matrix", streaming()))
        return HwAcqRun::BUSY_CODE;
    logFunction("Erase matrix");
    std::vector<u16> scratch(minPixels());
    // Reading out empties the counters, and the data is dropped. readMatrixFromDevice takes
    // mDevLock again on this thread, so the lock has to be re-entrant.
    return readMatrixFromDevice(scratch.data(), scratch.size(), false, true);
}

// ---- Recovery and shutdown --------------------------------------------------------------------------

int Mpx2Dev::recoverDevice()
{
    ThreadLock lock(&mDevLock);
    if (mRun.closed()) // the host closed the device: it is not opened again
        return logError(-1, "Could not recover device: the device was closed");
    logFunction("Recover device");
    // a board back from a stall takes the recovery: its writes wait again
    if (mFtdi)
        mFtdi->resumeWrites();
    if (!mFtdi || !mFtdi->isConnected()) {
        // the old handle is closed first: a second open of the same device fails busy
        if (mFtdi)
            mFtdi->closeDevice();
        else
            mFtdi = new FtdiDev(mDescription, false);
        // An existing manager is kept: it was built on mFtdi, which is reopened and not replaced.
        if (!mCmdMgr)
            mCmdMgr = new CmdMgr(mFtdi, mLog);
        int rc = -1;
        // Up to 8 tries, given up early when the run is asked to stop. Whether the link really
        // works shows in the firmware read below.
        for (int i = 0; i < 8 && !mRun.stopRequested(); i++) {
            rc = mFtdi->openDevice(true, 0);
            if (rc == 0)
                break;
            ThreadLock logLock(&mLogLock);
            if (mLog)
                mLog->log(rc, ERR, str::format("Cannot reconnect device %s (%d, %s)", mDescription.c_str(), rc,
                                               mFtdi->getLastError()));
            sleepThread(mReconnectWait);
        }
        mFtdi->clearBuffers();
    }
    if (resetDeviceAndReadFirmware(mFirmware, RECOVERY_LIMIT) != 0)
        return logError(-1, "Could not recover device");
    // The pins return to their defaults except for the polarity, which is a user setting.
    TpxPins fresh;
    fresh[TpxPins::POL] = mPolarity;
    mPins = fresh;
    // The power cycle loses what the chips held, so reset, bias, clock, stream sizes, pixel
    // configuration and DACs are set again from the stored values.
    setPower(false);
    setPower(true);
    mPins[TpxPins::RST] = 0;
    sendPins();
    mPins[TpxPins::RST] = 1;
    sendPins();
    setBias(mBias);
    const double set = mTimepixClock.load();
    // A clock that was never set falls back to 10, the value start-up uses.
    double clock = set > 0 ? set : 10.0;
    setTimepixClock(&clock);
    setupStreamSizes();
    // Results are added up, so a failed step does not keep the later ones from being tried; the
    // sum is tested at the end.
    int r = 0;
    if (mPixelCfg.size() > 0) {
        // Passed as a copy, because setPixelCfg stores its argument and would otherwise be handed
        // its own storage.
        std::vector<u8> cfg(mPixelCfg.data(), mPixelCfg.data() + mPixelCfg.size());
        r += setPixelCfg(cfg.data(), cfg.size());
    }
    if (mDacs.size() > 0) {
        std::vector<u16> dacs(mDacs.data(), mDacs.data() + mDacs.size());
        r += setMpx2Dacs(dacs.data(), dacs.size(), 0, 0, 0, 0, 0);
    }
    sleepThread(0.1);
    // Clears counts left by the configuration write before the next exposure.
    r += eraseMatrix();
    setAcqTriggerStg();
    if (setTimer(mAcqTime) != 0)
        return -1;
    if (r != 0)
        return logError(-2, "Could not recover device");
    logError(-1, "Device recovered");
    return 0;
}

int Mpx2Dev::closeDevice()
{
    // The run ends (from one of its own callbacks it is only told to); the
    // transport and the managers go once, after the run no longer uses them.
    return closeRun([this] {
        // Frame events are dropped before the transport goes, so none is delivered for a device
        // that is being closed.
        mFrameEvents.drop();
        {
            ThreadLock ss(&mStartStopLock); // a stop may be sending on the transport
            ThreadLock lock(&mDevLock);
            closeTransport();
            mFirmware.clear();
        }
        // Called after the block above has released both locks.
        AMpx2Dev::closeDevice();
    });
}

} // namespace HwOvarin
