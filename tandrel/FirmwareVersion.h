// The version number in a firmware text of the Tandrel cameras' FPGA or
// board CPU ("Firmware 1.2 (...)", "TDCP 1.9 ...").
#ifndef TANDREL_FIRMWAREVERSION_H
#define TANDREL_FIRMWAREVERSION_H

#include <string>

namespace HwTandrel {

class FirmwareVersion {
public:
    // The number of the first word of the text that consists of digits, '-'
    // and '.' only; 0 when there is none.
    static double parse(const std::string& text);
};

} // namespace HwTandrel

#endif // TANDREL_FIRMWAREVERSION_H
