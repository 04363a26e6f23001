// The start-up steps that the single- and the four-chip Timepix3 board
// devices share: the Medipix information they begin with, the names of
// their debug log and firmware image, the opening of the board and the
// readout clock they report. What differs between the two boards (the
// device information, the set-up sequence, the attempts, the log lines and
// their locking) stays with each device.
#ifndef KYZ_TPX3BOARDSTART_H
#define KYZ_TPX3BOARDSTART_H

#include "FPDev.h"

#include "rv/IHwDev.h"
#include "rv/rvtypes.h"

#include <string>

class ITarvo;

namespace HwKyz {

// Medipix information of a Timepix3 board before initDevice: no pixels, no
// chips and bias limits 0 (initDevice sets them), chip type Timepix3,
// acquisition times from 2e-8 s, or one tick of a slower timer, to the
// longest shutter the board's timer holds at timerClock Hz (the range a
// start enforces), acquisition modes 5
// (trigger start and software trigger), data formats 1 (frame) and 3
// (Timepix3 pixels).
void setTpx3StartMpxInfo(rv::_DevMpxInfo& info, double timerClock);

// Readout clock in MHz of a readout speed setting: 80, 160 or 320 for 0, 1
// or 2, else 0.
u32 tpx3ReadoutMHz(u32 speed);

// Debug log of a board: logDir + "/kyztpx3_" + serial + ".log". The serial
// text comes from the board, so it is kept tame as a part of a file name.
std::string tpx3DebugLogPath(const std::string& logDir, const std::string& serial);

// A firmware image in the host's application directory ("" as the directory
// without a host or when the host names none).
std::string tpx3FirmwarePath(ITarvo* host, const std::string& file);

// Opens the board by its FrontPanel serial and loads the firmware image; the
// transport closes itself when a later transfer fails. Null when the board
// does not open, with *code the code to report (the transport's negative
// code, else -1) and *error the transport's text.
FPDev* openTpx3Board(const std::string& serial, const std::string& firmware, int* code, std::string* error);

} // namespace HwKyz

#endif // KYZ_TPX3BOARDSTART_H
