// Tpx2Dev: the chip operations of the Timepix2 interface.
#include "tpx2/Tpx2Dev.h"

#include "devices/ValueRange.h"

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

namespace HwKyz {

// The checks come first, so a refused chip, index or value reaches neither the base class nor the
// board. withBoard() returning false is reported as not connected; the command's own result comes
// back separately through rc, captured by reference, and is returned unchanged.
int Tpx2Dev::setDac(u32 chip, u32 index, u16 value)
{
    if (!ready())
        return notConnected();
    if (chip >= mChipCount)
        return logError(rv::ERR_INVALID_ARG, "Invalid chip index %u (the device has %u chips)", chip, mChipCount);
    if (int rc = refuseDacValue(index, value))
        return rc;
    // The base class gets the value before the board does, and a failed command does not take that
    // back.
    ATpx2Dev::setDac(0, index, value);
    int rc = 0;
    if (!withBoard([&](Tpx2CmdMgr& cm) { rc = cm.setDac(static_cast<int>(index), value); }))
        return notConnected();
    return rc;
}

// Returns 0 when the value may be set and logError()'s code otherwise. The index must be checked
// first because it then selects the entry in DAC_BITS_SIZE: for 8 bits the limit is (1 << 8) - 1 =
// 255, so 256 is refused.
int Tpx2Dev::refuseDacValue(u32 index, u16 value)
{
    if (index >= static_cast<u32>(TPX2_DAC_COUNT))
        return logError(rv::ERR_INVALID_ARG, "Invalid DAC index %u (0 to %d)", index, TPX2_DAC_COUNT - 1);
    // a value beyond the DAC's bits would reach the chip cut short
    const u32 max = (1u << DAC_BITS_SIZE[index]) - 1;
    if (value > max)
        return logError(rv::ERR_INVALID_ARG, "DAC %u (%s) out of range (%u, at most %u)", index, DAC_NAMES[index],
                        unsigned(value), max);
    return 0;
}

int Tpx2Dev::setDacs(const u16* values, size_t count, int chip)
{
    // all of them checked before the first one reaches the chip
    if (int rc = refuseDacsGiven(values, count))
        return rc;
    // The array position is the DAC index: values[3] is checked against the width of DAC 3.
    for (size_t i = 0; i < count; i++)
        if (int rc = refuseDacValue(static_cast<u32>(i), values[i]))
            return rc;
    return ATpx2Dev::setDacs(values, count, chip);
}

int Tpx2Dev::senseDac(u32 chip, u32 index)
{
    if (!ready())
        return notConnected();
    // The chip number is only range-checked here; setDacOut() gets just the sense index.
    if (chip >= mChipCount)
        return logError(rv::ERR_INVALID_ARG, "Invalid chip index %u (the device has %u chips)", chip, mChipCount);
    if (index >= static_cast<u32>(TPX2_SENSE_COUNT))
        return logError(rv::ERR_INVALID_ARG, "Invalid sense DAC index %u (0 to %d)", index, TPX2_SENSE_COUNT - 1);
    int rc = 0;
    if (!withBoard([&](Tpx2CmdMgr& cm) { rc = cm.setDacOut(static_cast<int>(index)); }))
        return notConnected();
    return rc;
}

int Tpx2Dev::setPixelCfg(const u8* cfg, size_t count)
{
    if (!ready())
        return notConnected();
    // the whole matrix, or a recovery would load part of it
    if (int rc = refuseMatrixSize(*this, cfg, count, PIXELS, rv::ERR_INVALID_ARG, "pixel configuration"))
        return rc;
    ATpx2Dev::setPixelCfg(cfg, count);
    std::vector<u8> buffer(count);
    // Bit 7 is kept from the chip: the base class got the bytes whole, while this copy drops the
    // bit, so 0x85 goes out as 0x05. readPixelCfg() relies on the same split.
    for (size_t i = 0; i < count; i++)
        buffer[i] = cfg[i] & 0x7F;
    int rc = 0;
    if (!withBoard([&](Tpx2CmdMgr& cm) { rc = cm.setPixCfg(buffer.data(), count); }))
        return notConnected();
    return rc;
}

// The buffer is both input and output, since bit 7 of each byte is preserved, so the caller must
// fill it beforehand. Fewer than PIXELS values are accepted, unlike in setPixelCfg(). The read
// goes into a separate buffer, which leaves cfg untouched on failure.
int Tpx2Dev::readPixelCfg(u8* cfg, size_t count)
{
    if (!ready())
        return notConnected();
    if (!cfg || count > PIXELS)
        return logError(rv::ERR_INVALID_ARG, "Invalid pixel configuration buffer (%s, %lu values)",
                        cfg ? "buffer" : "null", static_cast<unsigned long>(count));
    std::vector<u8> buffer(count, 0);
    int rc = 0;
    std::string cause;
    if (!withBoard([&](Tpx2CmdMgr& cm) {
            rc = cm.readPixCfg(buffer.data(), count);
            if (rc < 0)
                cause = cm.lastError();
        }))
        return notConnected();
    if (rc < 0)
        return logError(1, "Cannot read pixel configuration (rc=%d, %s)", rc, cause.c_str());
    // Bits 0 to 6 come from the chip and bit 7 from the caller: 0x80 in cfg and 0x05 read give
    // 0x85.
    for (size_t i = 0; i < count; i++)
        cfg[i] = static_cast<u8>((cfg[i] & 0x80) | (buffer[i] & 0x7F));
    return 0;
}

int Tpx2Dev::setConfig(rv::_Tpx2Config cfg)
{
    if (!ready())
        return notConnected();
    {
        std::lock_guard<std::mutex> lk(mCopyLock); // two host threads may set it at once
        ATpx2Dev::setConfig(cfg);
    }
    int rc = 0;
    if (!withBoard([&](Tpx2CmdMgr& cm) {
            // the held register is read by frame read-outs in the acquisition thread
            ThreadLock lock(cm.lock());
            // This is a reference to the held register, so fields not assigned below keep their
            // values, and the lock has to cover both the edits and the send.
            Tpx2OMR& omr = cm.omr();
            // Settings compared with == 0 are inverted: a setting of 0 becomes 1 in the register.
            // opm is copied and toaOvrflw keeps its sense, so the assignments cannot be treated
            // alike.
            omr.polar = cfg.polar == 0;
            omr.opm = cfg.opm;
            omr.pixClkGate = cfg.pixClkGate == 0;
            omr.aMask = cfg.aMask == 0;
            omr.aGain = cfg.aGain == 0;
            omr.pixProbe = cfg.pixProbe == 0;
            omr.matrixOcc = cfg.matrixOcc == 0;
            omr.digPix = cfg.digPix == 0;
            omr.sShut = cfg.sShut == 0;
            omr.shutTime = cfg.shutTime == 0;
            omr.colParClkGate = cfg.colParClkGate == 0;
            omr.toaOvrflw = cfg.toaOvrflw != 0;
            rc = cm.setOMR(omr);
        }))
        return notConnected();
    return rc;
}

int Tpx2Dev::setPolarity(int chip, bool positive)
{
    if (!ready())
        return notConnected();
    ATpx2Dev::setPolarity(chip, positive);
    int rc = 0;
    if (!withBoard([&](Tpx2CmdMgr& cm) {
            ThreadLock lock(cm.lock());
            // Uses the inverted sense of setConfig(): positive polarity is 0 in the register. The
            // other fields go out again as they are held.
            cm.omr().polar = positive ? 0 : 1;
            rc = cm.sendOMR();
        }))
        return notConnected();
    return rc;
}

int Tpx2Dev::setDigProbeSel(u8 sel0, u8 sel1)
{
    if (!ready())
        return notConnected();
    int rc = 0;
    // Both selections are sent even if one fails. The language does not fix which operand of the
    // sum runs first, so neither call may depend on the other.
    if (!withBoard([&](Tpx2CmdMgr& cm) { rc = cm.setDigProbesel0(sel0) + cm.setDigProbesel1(sel1); }))
        return notConnected();
    if (rc < 0)
        return logError(1, "Cannot set dig probe sel.");
    return 0;
}

int Tpx2Dev::setColHitThl(u32 value)
{
    if (!ready())
        return notConnected();
    // the chip takes 9 bits: a larger value would reach it cut short
    if (value > COL_HIT_THL_MAX)
        return logError(rv::ERR_INVALID_ARG, "Invalid column hit threshold %u (0 to %u)", value, COL_HIT_THL_MAX);
    int rc = 0;
    if (!withBoard([&](Tpx2CmdMgr& cm) { rc = cm.setColHitThreshold(static_cast<u16>(value)); }))
        return notConnected();
    if (rc < 0)
        return logError(1, "Cannot set col hit threshold.");
    return 0;
}

// Only null is refused; no length comes with the pointer, so the caller must supply as many bytes
// as setPreampOut() reads.
int Tpx2Dev::setPreampOutSel(u8* sel)
{
    if (!ready())
        return notConnected();
    if (!sel)
        return logError(rv::ERR_INVALID_ARG, "Invalid preamp out selection (null)");
    int rc = 0;
    if (!withBoard([&](Tpx2CmdMgr& cm) { rc = cm.setPreampOut(sel); }))
        return notConnected();
    if (rc < 0)
        return logError(1, "Cannot set preamp out sel.");
    return 0;
}

// Needs no connected board and ignores its argument: every call is logged as an error.
int Tpx2Dev::setMaskZCS(u8*) { return logError(-1026, "Set mask ZCS not yet supported."); }

// The argument is the wanted clock on entry and is overwritten with the one the divider gives: 40
// MHz yields floor(2 + 0.5) - 1 = 1, and 80 / 2 is 40 again.
int Tpx2Dev::setTotClock(double* mhz)
{
    if (!ready())
        return notConnected();
    if (!mhz)
        return logError(rv::ERR_INVALID_ARG, "Invalid ToT clock (null)");
    // divider = round(80 / MHz) - 1, 0 to 255: a clock that is no positive
    // number of MHz has none
    const double want = *mhz;
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too.
    if (!(want > 0.0) || !std::isfinite(want))
        return logError(rv::ERR_INVALID_ARG, "Invalid ToT clock %g MHz (above 0, finite)", want);
    const double q = std::floor(80.0 / want + 0.5) - 1.0;
    // Clamped before the cast, because converting an out-of-range double to an integer is
    // undefined. 200 MHz gives q = -1 and so divider 0; 0.1 MHz gives 799 and so 255.
    const u32 divider = q <= 0 ? 0u : q >= 255 ? 255u : static_cast<u32>(q);
    const double clock = static_cast<double>(80u / (divider + 1));
    *mhz = clock;
    int rc = 0;
    std::string cause;
    if (!withBoard([&](Tpx2CmdMgr& cm) {
            rc = cm.setMeasClock(true, static_cast<int>(divider));
            if (rc < 0)
                cause = cm.lastError();
        }))
        return notConnected();
    if (rc < 0)
        return logError(1, "Cannot set ToT clock (rc=%d, %s).", rc, cause.c_str());
    // Stored only once the board has accepted the divider, since sendTestPulses() computes its
    // pulse width from it.
    mTotClock = clock;
    return 0;
}

int Tpx2Dev::setToaDivider(u32 code)
{
    if (!ready())
        return notConnected();
    // the chip takes the code in one byte and test pulses read codes 0 to 31
    if (code > TOA_CODE_MAX)
        return logError(rv::ERR_INVALID_ARG, "Invalid ToA divider code %u (0 to %u)", code, TOA_CODE_MAX);
    int rc = 0;
    std::string cause;
    if (!withBoard([&](Tpx2CmdMgr& cm) {
            rc = cm.setToaDivider(static_cast<int>(code));
            if (rc < 0)
                cause = cm.lastError();
        }))
        return notConnected();
    if (rc < 0)
        return logError(1, "Cannot set ToA clock (rc=%d, %s).", rc, cause.c_str());
    // Kept only after success; sendTestPulses() derives its clock factor from this code and
    // refuses to run at 31.
    mToaCode = code;
    return 0;
}

int Tpx2Dev::sendTestPulses(u32 count, double period, bool digital)
{
    if (!ready())
        return notConnected();
    if (count > 0xFFFF)
        return logError(rv::ERR_INVALID_ARG, "Test pulse count %u out of range (0 to 65535).", count);
    if (mToaCode == 31)
        return logError(rv::ERR_INVALID_ARG, "Cannot do test pulses when ToA clock divider = 0 (disabled clock).");
    // Code 30 means an undivided clock, the other codes divide by code + 2, so code 0 halves it.
    const double factor = mToaCode == 30 ? 1.0 : static_cast<double>(mToaCode) + 2.0;
    // Half a divided clock period in seconds, as mTotClock is in MHz. At 40 MHz and code 0 that is
    // 25 ns, so a period of 1e-6 s gives a width of 40.
    const double half = (1.0 / (mTotClock / factor)) * 1e-6 / 2.0;
    // a whisker above the quotient, so that 1 us at 40 MHz gives 40, not 39
    const double width = std::floor(period / half * (1.0 + 1e-12));
    if (!std::isfinite(width) || width < 1.0 || width > 65534.0)
        return logError(rv::ERR_INVALID_ARG, "Test pulse period out of range.");
    // Ten times the pulse train plus 50 ms: 100 pulses of 1 us give 0.051 s.
    const double duration = count * period * 10.0 + 0.05;
    int rc = 0;
    if (!withBoard([&](Tpx2CmdMgr& cm) {
            rc = cm.setTestPulseCount(count) + cm.setTestPulseWidth(static_cast<u32>(width));
            // A statement of its own, so the pulses start after both settings were sent.
            rc += digital ? cm.doDigitalTestPulses(duration) : cm.doAnalogTestPulses(duration);
        }))
        return notConnected();
    if (rc < 0)
        return logError(-1008, "Test pulses failed (rc=%d).", rc);
    return 0;
}

int Tpx2Dev::burnChipID(const char* id)
{
    if (!ready())
        return notConnected();
    std::string text = id ? id : "";
    // A null ID has become an empty string and fails here. The text must have nine characters with
    // "-W" anywhere in them, as in "A12-W0034".
    if (text.size() != 9 || text.find("-W") == std::string::npos)
        return logError(rv::ERR_INVALID_ARG, "Invalid chip ID %s", text.c_str());
    int rc = 0;
    if (!withBoard([&](Tpx2CmdMgr& cm) { rc = cm.burnChipID(text); }))
        return notConnected();
    // Tested before the general failure, so that an ID refused by burnChipID() is reported as an
    // invalid argument and not as -1030.
    if (rc == rv::ERR_INVALID_ARG)
        return logError(rv::ERR_INVALID_ARG, "Invalid chip ID %s", text.c_str());
    if (rc < 0)
        return logError(-1030, "Cannot burn chip ID %s (rc=%d)", text.c_str(), rc);
    // Read again after the burn, so that the chip information is not left from before it.
    readChipInfo();
    return 0;
}

} // namespace HwKyz
