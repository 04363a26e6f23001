/*
 * Formats register accesses, pipe dumps and the firmware word as text, keeping no state: the
 * caller supplies the log, the data and the target string.
 */
#include "FPCmdLog.h"

#include <cstdio>

namespace HwKyz {

void logFpRegister(FileLog* log, u8 perif, u32 reg, u32 value, bool write, const char* perifName,
                   const char* regName)
{
    if (!log)
        return;
    log->log(DBG, write ? "RGIN  [PRF=%02X, ADR=%03X, DATA=%04X]  (%s|%s|%u)"
                        : "RGOUT [PRF=%02X, ADR=%03X, DATA=%04X]  (%s|%s|%u)",
             unsigned(perif), unsigned(reg), unsigned(value), perifName, regName, unsigned(value));
}

void logFpPipe(FileLog* log, const u8* data, size_t length, bool toBoard)
{
    if (!log)
        return;
    if (length <= 31)
        log->logBuffer(0, DBG, data, length, toBoard ? "IN " : "OUT", false, 0, true);
    else
        log->logBuffer(0, DBG, data, length, toBoard ? "Send data:" : "Received data:", toBoard, 0, false);
}

bool fpFirmwareText(i64 word, std::string* text)
{
    // Also filters the negative error codes that a failed wire read returns in place of a word.
    if (word <= 0 || !text)
        return false;
    char buf[64];
    // The hex digits are printed without conversion to decimal: 0x120A0B0C gives "Firmware v 1.2
    // (0A.0B.200C)".
    std::snprintf(buf, sizeof(buf), "Firmware v %01X.%01X (%02X.%02X.20%02X)", unsigned(word >> 28 & 0xF),
                  unsigned(word >> 24 & 0xF), unsigned(word >> 16 & 0xFF), unsigned(word >> 8 & 0xFF),
                  unsigned(word & 0xFF));
    *text = buf;
    return true;
}

} // namespace HwKyz
