// The host configuration the Tandrel Timepix3 and Timepix2 cameras keep in
// the external flash behind their board CPU: "TQCF", the blob's length as 32
// bits big-endian, then the blob (at most 8 MiB), erased in 64 KiB blocks
// and written in 256-byte pages.
//
// The device passes its own error reporter (its logError) and progress
// reporter (event 10) and the texts of its load failures.
#ifndef TANDREL_FLASHCONFIG_H
#define TANDREL_FLASHCONFIG_H

#include "FpgaLink.h"

#include <functional>
#include <string>

namespace rv {
class ISettingsBin;
}

namespace HwTandrel {

class FlashConfig {
public:
    using ErrorFn = std::function<int(int code, const std::string& text)>;
    // Called with each new percentage; false when the save may not go on
    // (the device was closed, or began a run, from the progress event).
    using ProgressFn = std::function<bool(int percent)>;
    // Formats of the load failures: the first two take the link's last
    // error text and the code, the third nothing.
    struct LoadTexts {
        const char* headReadFailed;
        const char* dataReadFailed;
        const char* blobRefused;
    };

    static bool has(FpgaLink* link);
    static int load(FpgaLink* link, rv::ISettingsBin* blob, const LoadTexts& texts, const ErrorFn& error);
    static int save(FpgaLink* link, rv::ISettingsBin* blob, const ErrorFn& error, const ProgressFn& progress);
};

} // namespace HwTandrel

#endif // TANDREL_FLASHCONFIG_H
