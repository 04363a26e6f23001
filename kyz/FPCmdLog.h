// Command-log lines and texts that the kyz command managers share: the
// register access line, the dump of a pipe transfer and the board firmware
// text of wire-out 0x20.
#ifndef KYZ_FPCMDLOG_H
#define KYZ_FPCMDLOG_H

#include "runtime/FileLog.h"

#include "rv/rvtypes.h"

#include <string>

namespace HwKyz {

// "RGIN  [PRF=%02X, ADR=%03X, DATA=%04X]  (%s|%s|%u)" for a write, "RGOUT ..."
// for a read, at DBG. Nothing without a log.
void logFpRegister(FileLog* log, u8 perif, u32 reg, u32 value, bool write, const char* perifName,
                   const char* regName);

// Dump of a pipe transfer at DBG: up to 31 bytes on one line titled "IN " (to
// the board) or "OUT" without ASCII column; longer ones titled "Send data:"
// (with ASCII column) or "Received data:" (without). Nothing without a log.
void logFpPipe(FileLog* log, const u8* data, size_t length, bool toBoard);

// "Firmware v %01X.%01X (%02X.%02X.20%02X)" from the firmware word (bits
// 28-31, 24-27, 16-23, 8-15, 0-7); false (text unchanged) for a word that is
// not positive.
bool fpFirmwareText(i64 word, std::string* text);

} // namespace HwKyz

#endif // KYZ_FPCMDLOG_H
