// Models of the single-chip Timepix3 FPGA boards and what differs between
// them: type name, device family code, firmware image, channel-mask and
// clock defaults, shutter timer clock and the ADC channel of the chip's DAC
// output.
#ifndef KYZ_QUORDEVTYPE_H
#define KYZ_QUORDEVTYPE_H

#include "rv/rvtypes.h"

namespace HwKyz {

enum QuorDevType : unsigned {
    QUOR_DAQ = 0,     // DAQ board
    QUOR_CAMERA = 1,  // Timepix3 camera
    QUOR_DAQ_NEW = 2, // newer DAQ board
};

struct QuorDevModel {
    const char* typeName;
    u32 familyCode;
    const char* firmwareFile;
    u32 defaultChanMask;
    bool defaultExtClock;
    double timerClock; // Hz: shutter time to timer counts
    u32 adcChannel;    // board ADC channel of the chip's DAC output
};

// The model's properties; an unknown number is treated as the newer DAQ board.
inline const QuorDevModel& quorDevModel(unsigned type)
{
    static const QuorDevModel MODELS[3] = {
        {"QuorDAQ", 16, "kyztpx3.rbf", 0xFB, false, 1e8, 3},
        {"Quorlen", 18, "kyztpx3pix.rbf", 0xFF, true, 4e7, 0},
        {"QuorDAQ", 16, "kyztpx3pix.rbf", 0xFF, true, 4e7, 3},
    };
    return MODELS[type < 3 ? type : 2];
}

} // namespace HwKyz

#endif // KYZ_QUORDEVTYPE_H
