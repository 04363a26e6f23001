/*
 * Turns each bias operation into six-byte exchanges over the two virtual transfer hooks.
 * Operations that only send end in the byte form of sendCommand, which builds, logs and writes the
 * frame and then waits. Operations that read first select a reply mode with setMode and then
 * collect the answer through fetchReply. The selected mode is state held in the module, so another
 * exchange between the select and the read could change what the data words mean. initialize and
 * updateSense keep the decoded values in members, which the getters return without any transfer.
 */
#include "BiasMod.h"

#include "runtime/StrUtils.h"
#include "runtime/TimeUtils.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// In seconds, as sleepThread takes it. Used after each written frame and again as the extra wait
// after a mode select.
constexpr double FRAME_PAUSE = 0.01;

// Indexed by command code, so the order must follow the BM_CMD_ constants. A new code without a
// name would leave a null entry, which getCmd cannot turn into a std::string.
const char* const STR_CMDS[BM_CMD_COUNT] = {"NoCmd",      "SetRaw",     "SetVolts",  "SetFlagRaw", "SetMode",
                                            "SetPulse",   "WritePulse", "RunPulse",  "LoadEnable"};
const char* const STR_MODE[BM_MOD_COUNT] = {"Default", "Range", "Firmware", "CalibDate", "WorkTime", "KnownSeq"};
// Indexed by bit number, lowest bit first.
const char* const STR_STATUS[8] = {"BadCmd",  "PolarityNeg", "Spark1",    "RawData",
                                   "LutsErr", "LoadEnabled", "Reserved1", "Reserved2"};

// Codes from BM_CMD_COUNT up give an empty text, which keeps the index inside the table.
std::string getCmd(unsigned char cmd) { return cmd < BM_CMD_COUNT ? STR_CMDS[cmd] : ""; }

std::string getMode(unsigned char mode) { return mode < BM_MOD_COUNT ? STR_MODE[mode] : ""; }

// Each name is followed by a space, the last one too: 0x22 gives "[PolarityNeg LoadEnabled ]" and
// 0 gives "[]".
std::string getStatusBitsString(unsigned char status)
{
    std::string text = "[";
    for (int bit = 0; bit < 8; bit++)
        if (status & (1u << bit))
            text += std::string(STR_STATUS[bit]) + " ";
    return text + "]";
}

} // namespace

BiasMod::BiasMod() {}

BiasMod::~BiasMod() {}

int BiasMod::writeData(unsigned char*) { return 0; }

// Leaves the buffer untouched. The zeros a reader then sees come from readFrame, which clears its
// buffer before the fetch.
int BiasMod::readData(unsigned char*) { return 0; }

void BiasMod::logCommand(std::string) {}

void BiasMod::logDbg(std::string) {}

// Gives the tenths of a volt as a two's complement word: -12.34 becomes -123.4, is cut to -123 and
// leaves as 0xFF85. The word represents the value itself only from -3276.8 to 3276.7 V.
unsigned short BiasMod::voltsToWord(double volts)
{
    const double tenths = volts * 10.0;
    int32_t code = 0;
    // The tests must come before the cast, because converting NaN or a value outside the integer's
    // range is undefined behaviour in C++.
    if (std::isnan(tenths))
        code = 0;
    else if (tenths >= 2147483647.0)
        code = INT32_MAX;
    else if (tenths <= -2147483648.0)
        code = INT32_MIN;
    else
        code = static_cast<int32_t>(tenths);
    return static_cast<unsigned short>(static_cast<uint32_t>(code) & 0xFFFF);
}

// Unsigned counterpart of voltsToWord: 2.57 becomes 25.7, is cut to 25 and leaves as 0x0019.
// Negative values end as 0 instead of wrapping to a large word.
unsigned short BiasMod::pulseToWord(double sampleValue)
{
    const double tenths = sampleValue * 10.0;
    uint32_t code = 0;
    if (std::isnan(tenths) || tenths <= 0.0)
        code = 0;
    else if (tenths >= 4294967295.0)
        code = UINT32_MAX;
    else
        code = static_cast<uint32_t>(tenths);
    return static_cast<unsigned short>(code & 0xFFFF);
}

// Splits each word low byte first, so 0x1234 travels as 34 12.
int BiasMod::sendCommand(unsigned char cmd, unsigned short word1, unsigned short word2)
{
    return sendCommand(cmd, static_cast<unsigned char>(word1 & 0xFF), static_cast<unsigned char>(word1 >> 8),
                       static_cast<unsigned char>(word2 & 0xFF), static_cast<unsigned char>(word2 >> 8));
}

int BiasMod::sendCommand(unsigned char cmd, unsigned char d0, unsigned char d1, unsigned char d2, unsigned char d3)
{
    // Logged before the write, so a frame that fails to go out still appears in the log.
    logDbg(str::format("CMD  [CMD=%02X, DATA=%02X %02X %02X %02X] (cmd=%s)", cmd, d0, d1, d2, d3,
                       getCmd(cmd).c_str()));
    unsigned char frame[BM_FRAME_SIZE] = {BM_START_BYTE, cmd, d0, d1, d2, d3};
    const int rc = writeData(frame);
    if (rc < 0)
        return rc;
    // Reached only when the frame was written; a failed write returns without waiting.
    sleepThread(FRAME_PAUSE);
    return 0;
}

// The pause inside sendCommand also separates the NoCmd frame from the read that follows it.
int BiasMod::fetchReply(unsigned char* reply)
{
    const int rc = sendCommand(BM_CMD_NOCMD, 0, 0, 0, 0);
    if (rc < 0)
        return rc;
    return readData(reply) < 0 ? -1 : 0;
}

int BiasMod::readFrame(unsigned char* mode, unsigned char* status, unsigned short* word1, unsigned short* word2)
{
    unsigned char reply[BM_FRAME_SIZE] = {0};
    const int rc = fetchReply(reply);
    if (rc < 0)
        return rc;
    // The low byte comes first in the reply, so bytes 34 12 at positions 2 and 3 give 0x1234.
    const unsigned short w1 = static_cast<unsigned short>(reply[3] << 8 | reply[2]);
    const unsigned short w2 = static_cast<unsigned short>(reply[5] << 8 | reply[4]);
    if (mode)
        *mode = reply[0];
    if (status)
        *status = reply[1];
    if (word1)
        *word1 = w1;
    if (word2)
        *word2 = w2;
    logDbg(str::format("RESP [MOD=%02X, STATUS=%02X DATA=%04X %04X] (mod=%s, status=%s)", reply[0], reply[1], w1,
                       w2, getMode(reply[0]).c_str(), getStatusBitsString(reply[1]).c_str()));
    return 0;
}

int BiasMod::readFrame(unsigned char* mode, unsigned char* status, unsigned char* d0, unsigned char* d1,
                       unsigned char* d2, unsigned char* d3)
{
    unsigned char reply[BM_FRAME_SIZE] = {0};
    const int rc = fetchReply(reply);
    if (rc < 0)
        return rc;
    // Same order as the reply bytes, so one index serves both the target pointer and its byte.
    unsigned char* out[BM_FRAME_SIZE] = {mode, status, d0, d1, d2, d3};
    for (size_t i = 0; i < BM_FRAME_SIZE; i++)
        if (out[i])
            *out[i] = reply[i];
    logDbg(str::format("RESP [MOD=%02X, STATUS=%02X DATA=%02X %02X %02X %02X] (mod=%s, status=%s)", reply[0],
                       reply[1], reply[2], reply[3], reply[4], reply[5], getMode(reply[0]).c_str(),
                       getStatusBitsString(reply[1]).c_str()));
    return 0;
}

int BiasMod::setMode(unsigned char mode) { return sendCommand(BM_CMD_SET_MODE, mode, 0, 0, 0); }

int BiasMod::setFlagRaw(unsigned char flag) { return sendCommand(BM_CMD_SET_FLAG_RAW, flag, 0, 0, 0); }

int BiasMod::setRaw(unsigned char value) { return sendCommand(BM_CMD_SET_RAW, value, 0, 0, 0); }

int BiasMod::setVolts(double volts)
{
    logCommand(str::format("Bias set volts = %f", volts));
    return sendCommand(BM_CMD_SET_VOLTS, voltsToWord(volts), static_cast<unsigned short>(0));
}

int BiasMod::setPulse(unsigned short pulseSample, unsigned short pulseIndex)
{
    logCommand(str::format("Bias Set pulse pulseSample = %d, pulseIndex = %d", pulseSample, pulseIndex));
    return sendCommand(BM_CMD_SET_PULSE, pulseSample, pulseIndex);
}

int BiasMod::writePulse(double sampleValue, unsigned short sampleDelayMs)
{
    logCommand(str::format("Bias Write pulse sampleValue = %f, sampleDelayMs = %u", sampleValue,
                           static_cast<unsigned>(sampleDelayMs)));
    return sendCommand(BM_CMD_WRITE_PULSE, pulseToWord(sampleValue), sampleDelayMs);
}

int BiasMod::runPulse(unsigned char value)
{
    logCommand(str::format("Bias run pulse = %d", value));
    return sendCommand(BM_CMD_RUN_PULSE, value, 0, 0, 0);
}

int BiasMod::loadEnable(unsigned char value)
{
    // The log shows 1 for any non-zero value, while the frame carries the value as given: 5 is
    // logged as 1 and sent as 05.
    logCommand(str::format("Bias load enable = %d", value ? 1 : 0));
    return sendCommand(BM_CMD_LOAD_ENABLE, value, 0, 0, 0);
}

// The results -1 and -2 replace the transfer's own codes and tell the caller which of the two
// steps failed.
int BiasMod::modeRead(unsigned char mode, bool pause, unsigned short* word1, unsigned short* word2)
{
    if (setMode(mode) < 0)
        return -1;
    // sendCommand has already waited once, so this makes about 20 ms between the mode select and
    // the NoCmd frame of the read.
    if (pause)
        sleepThread(FRAME_PAUSE);
    if (readFrame(nullptr, nullptr, word1, word2) < 0)
        return -2;
    return 0;
}

// The format must take three integers, in the order high byte of word 2, low byte of word 2, word
// 1. With word 2 = 0x0203 and word 1 = 7 the firmware text is "Firmware 02.03.0007".
std::string BiasMod::versionText(const char* title, const char* format, unsigned char mode, bool pause)
{
    logCommand(title);
    unsigned short word1 = 0, word2 = 0;
    if (modeRead(mode, pause, &word1, &word2) != 0)
        return std::string();
    return str::format(format, word2 >> 8, word2 & 0xFF, word1);
}

std::string BiasMod::readFirmware()
{
    return versionText("Bias read firmware", "Firmware %02d.%02d.%04d", BM_MOD_FW_ID, false);
}

std::string BiasMod::readCalibDate()
{
    return versionText("Bias read calib date", "CalibDate %02d.%02d.%04d", BM_MOD_CALIB_DATE, true);
}

// The flag decides how the top bit counts: 0xFF85 gives -12.3 when signed and 6541.3 when
// unsigned. Either output pointer may be null.
int BiasMod::readPair(const char* title, unsigned char mode, bool signedWords, double* first, double* second)
{
    logCommand(title);
    unsigned short word1 = 0, word2 = 0;
    const int rc = modeRead(mode, true, &word1, &word2);
    if (rc != 0)
        return rc;
    auto value = [signedWords](unsigned short w) {
        return (signedWords ? static_cast<double>(static_cast<int16_t>(w)) : static_cast<double>(w)) / 10.0;
    };
    if (first)
        *first = value(word1);
    if (second)
        *second = value(word2);
    return 0;
}

int BiasMod::readRange(double* min, double* max) { return readPair("Bias read range", BM_MOD_RANGE, true, min, max); }

int BiasMod::readSense(double* volt, double* current)
{
    return readPair("Bias read sense", BM_MOD_DEFAULT, false, volt, current);
}

bool BiasMod::checkBiasModuleConnected()
{
    logCommand("Bias check if connected");
    if (setMode(BM_MOD_KNOWN_SEQ) < 0)
        return false;
    // Same extra wait as in modeRead, which cannot be used here because it delivers words rather
    // than single bytes.
    sleepThread(FRAME_PAUSE);
    unsigned char d[4] = {0};
    if (readFrame(nullptr, nullptr, &d[0], &d[1], &d[2], &d[3]) < 0)
        return false;
    // All four bytes must match in order, so an all-zero reply counts as not connected.
    return std::memcmp(d, BM_KNOWN_SEQ, sizeof(d)) == 0;
}

int BiasMod::initialize()
{
    // Every step runs and every answer is kept, whatever the identification
    // said: a module that answers another identification still gives its
    // range (the owner logs that it was not recognised). A module that does
    // not answer at all leaves the range as it was, 0 to 0, or reads zeros.
    mPresent = checkBiasModuleConnected();
    mFirmware = readFirmware();
    mCalibDate = readCalibDate();
    const int rc = readRange(&mBiasMin, &mBiasMax);
    setFlagRaw(0);
    return rc;
}

// readSense selects the default mode itself, so this works whichever mode an earlier read left
// selected. On failure the previous readings stay.
int BiasMod::updateSense()
{
    logCommand("Bias update sense");
    return readSense(&mSenseVolt, &mSenseCurrent);
}
