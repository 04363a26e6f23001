// The Tandrel Timepix device's private interface (privateInterface()): raw
// command exchanges for service tools.
#ifndef TANDREL_ITANDRELMPX2DEV_H
#define TANDREL_ITANDRELMPX2DEV_H

#include "rv/IHwDev.h"

namespace HwTandrel {

class ITandrelMpx2Dev : public rv::IObject {
public:
    static constexpr u32 OBJECT_ID = 1412157341;

    // One command with its payload and an answer of outLen bytes; the
    // command layer's result (-1 without one).
    virtual int sendCmdAndWaitForResp(char cmd, char* data, unsigned len, char* out, unsigned outLen,
                                      double timeout) = 0;

protected:
    ~ITandrelMpx2Dev() = default;
};

} // namespace HwTandrel

#endif // TANDREL_ITANDRELMPX2DEV_H
