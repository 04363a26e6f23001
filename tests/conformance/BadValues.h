// Bad values for every setter of the device's interfaces, made from the
// parameter lists the headers declare and the ranges the device declares
// through them, and the row that makes each call.
#ifndef TESTS_CONFORMANCE_BADVALUES_H
#define TESTS_CONFORMANCE_BADVALUES_H

#include "SetterSlots.h"

#include <string>
#include <vector>

namespace conformance {

// The ranges the device declares: devMpxInfo's chip and pixel counts, bias
// range and acquisition modes, and its chips' DAC count (by their kind).
struct DeclaredLimits {
    u32 chips = 0;
    size_t pixels = 0;
    double biasMin = 0;
    double biasMax = 0;
    u32 acqModes = 0;
    u32 dacCount = 0;     // a chip's DACs (the fewest its boards have)
    u32 dacCountMost = 0; // the most DACs its boards number
    u32 senseCountMost = 0; // the lines senseDac selects, where more than the DACs
    size_t pixelCfgBytes = 1; // per pixel
    bool dacsOfOneChip = false; // setDacs takes the DACs of the chip addressed only
};
DeclaredLimits declaredLimits(rv::IHwDevMpx* dev);

struct BadValueCall {
    const SetterSlot* slot;
    Args args;
    std::string name;  // "setDac(chip=0, index=20, value=100)"
    std::string value; // the bad value as the text of a refusal may give it ("20", "nan", "null")
    std::vector<std::string> bounds; // the bounds of its range, as a text may give them
};

// For each setter of the device's interfaces and each of its parameters,
// the calls with one bad value in that parameter and valid values in the
// others; with the baseline calls (every parameter valid) in `baselines`.
// `unknown` receives the setters or parameters that cannot be generated
// (a setter of the table without a call made from arguments, a parameter
// list that differs from its header).
std::vector<BadValueCall> badValueCalls(rv::IHwDevMpx* dev, const DeclaredLimits& lim,
                                        std::vector<BadValueCall>* baselines, std::vector<std::string>* unknown);

// Opens the kind once and makes every generated call: each is either
// refused (a negative code and a fresh text that names the value or its
// range, no byte sent to the boards and no busy event) or applied (a
// getter reads the value back). A frame is still taken afterwards.
void checkBadValues(const std::string& kind);

} // namespace conformance

#endif // TESTS_CONFORMANCE_BADVALUES_H
