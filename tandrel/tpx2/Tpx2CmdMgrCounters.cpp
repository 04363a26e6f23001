// Tpx2CmdMgr: counter resets and writes, trim and configuration streams, and
// the read-out of a counter or the pixel configuration.
#include "tpx2/Tpx2CmdMgr.h"

#include "codecs/Tpx2Stream.h"
#include "rv/IHwDev.h"
#include "runtime/StrUtils.h"

#include <vector>

namespace HwTandrel {

namespace {
// Packs, sends, receives and unpacks the per-pixel streams that hold the chip's counters, trims
// and configuration. A write goes through sendStream, which serializes the values and sends them
// as one command; a read switches the output, starts the readout, receives the whole block and
// then decodes it. The pixel-configuration calls split or join one byte per pixel over the trim
// and configuration streams. These calls nest while holding mSync, so that lock must let its
// holder take it again.
const double READOUT_TIMEOUT = 1.0;
const u8 PERF_TPX2_READOUT = 3;
// Offset of the stream in a received block: 7 of the 11 extra bytes come before it, which leaves 4
// behind it.
const size_t READ_HEAD = 7;
const size_t READ_EXTRA = 11; // head and tail bytes around the stream
} // namespace

const char* Tpx2CmdMgr::counterName(u8 counter)
{
    static const char* const NAMES[6] = {"Counter A", "Counter B", "Counter C", "Counter D", "Conf", "Trim"};
    return counter < 6 ? NAMES[counter] : "???";
}

int Tpx2CmdMgr::resetCounter(u8 counter)
{
    if (counter > COUNTER_D)
        return CMD_ERROR_INVALID_ARGUMENT;
    ThreadLock l(&mSync);
    logFunction(str::format("Reset Counter %c", 'A' + counter).c_str());
    const u8 zeros[40] = {0};
    // The command codes must follow each other in counter order: counter 2 is logged as C and
    // sends CMD_RESET_COUNTER_A + 2.
    return sendTpx2CmdRecv(u8(CMD_RESET_COUNTER_A + counter), zeros, nullptr, sizeof zeros, true, 1.0);
}

int Tpx2CmdMgr::resetCounters()
{
    // Held over the whole loop, so the four resets run as one step; the first negative result ends
    // it and the later counters are not reset.
    ThreadLock l(&mSync);
    for (u8 c = COUNTER_A; c <= COUNTER_D; c++) {
        int rc = resetCounter(c);
        if (rc < 0)
            return rc;
    }
    return 0;
}

// Takes no lock itself: its callers hold mSync. The buffer size follows from bits alone, not from
// count, and a packing error returns before anything is sent.
int Tpx2CmdMgr::sendStream(u8 command, const u16* values, size_t count, unsigned bits)
{
    if (!values || count < PIXELS)
        return rv::ERR_BUFFER;
    std::vector<u8> stream(tpx2Bytes(bits), 0);
    int rc = serializeTpx2(values, count, stream.data(), stream.size(), bits);
    if (rc != 0)
        return rc;
    return sendTpx2Cmd(command, stream.data(), stream.size());
}

int Tpx2CmdMgr::writeCounter(int counter, const u16* values, size_t count)
{
    if (counter < COUNTER_A || counter > COUNTER_D)
        return CMD_ERROR_INVALID_ARGUMENT;
    ThreadLock l(&mSync);
    logFunction(str::format("Write Counter %c", 'A' + counter).c_str());
    return sendStream(u8(CMD_SET_COUNTER_A + counter), values, count, counterBits(u8(counter)));
}

int Tpx2CmdMgr::setTrim(const u16* trims, size_t count)
{
    ThreadLock l(&mSync);
    logFunction("Set Trim");
    return sendStream(CMD_SET_TRIM, trims, count, 10);
}

int Tpx2CmdMgr::setConf(const u16* confs, size_t count)
{
    ThreadLock l(&mSync);
    logFunction("Set Conf");
    return sendStream(CMD_SET_CONF, confs, count, 4);
}

int Tpx2CmdMgr::setPixCfg(const u8* pixels, size_t count)
{
    if (!pixels || count < PIXELS)
        return rv::ERR_BUFFER;
    ThreadLock l(&mSync);
    logFunction("Set Pixel Configuration");
    std::vector<u16> trims(count), confs(count);
    for (size_t i = 0; i < count; i++) {
        const u8 b = pixels[i];
        // Bits 2 to 6 are the trim, bits 0 and 1 change places for the configuration, and bit 7 is
        // dropped: 0x4D gives trim 19 and configuration 2.
        trims[i] = u16((b >> 2) & 0x1F);
        confs[i] = u16(((b >> 1) & 1) | ((b & 1) << 1));
    }
    int rc = setTrim(trims.data(), count);
    if (rc >= 0)
        rc = setConf(confs.data(), count);
    return rc;
}

int Tpx2CmdMgr::startReadout(u8 mask)
{
    ThreadLock l(&mSync);
    // Bit 0 is always set and the counter mask sits above it: counter 4 arrives as mask 0x10 and
    // is written as 0x21.
    return writeRegister(PERF_CHIP, PERF_TPX2_READOUT, u16(mask << 1 | 1), false);
}

int Tpx2CmdMgr::readout(u8 counter, u8* block, size_t length, double timeout)
{
    ThreadLock l(&mSync);
    setOutputCfg(0, 1, 0);
    startReadout(u8(1u << counter));
    int rc = receiveData(block, length, nullptr, true, timeout);
    // Runs after a failed receive too, so the output returns to the setting that start-up chose.
    setOutputCfg(0, 0, 1);
    return rc;
}

int Tpx2CmdMgr::readCounter(u8 counter, u16* values, size_t count, Derandomize derandomize, double)
{
    if (counter > COUNTER_TRIM)
        return CMD_ERROR_INVALID_ARGUMENT;
    if (!values || count < PIXELS)
        return rv::ERR_BUFFER;
    ThreadLock l(&mSync);
    logFunction(str::format("Read %s", counterName(counter)).c_str());
    const unsigned bits = counterBits(counter);
    const size_t length = tpx2Bytes(bits) + READ_EXTRA;
    std::vector<u8> block(length, 0);
    int rc = readout(counter, block.data(), length, READOUT_TIMEOUT);
    // a short block decodes too: zeros where no data came
    int drc = deserializeTpx2(block.data() + READ_HEAD, length - READ_HEAD, values, count, bits, true);
    if (derandomize == DERANDOMIZE)
        derandomizeTpx2(values, count, bits);
    return rc != 0 ? rc : drc;
}

int Tpx2CmdMgr::readTrim(u16* trims, size_t count, double timeout)
{
    return readCounter(COUNTER_TRIM, trims, count, RAW, timeout);
}

int Tpx2CmdMgr::readConf(u16* confs, size_t count, double timeout)
{
    return readCounter(COUNTER_CONF, confs, count, RAW, timeout);
}

int Tpx2CmdMgr::readPixCfg(u8* pixels, size_t count, double timeout)
{
    if (!pixels || count < PIXELS)
        return rv::ERR_BUFFER;
    ThreadLock l(&mSync);
    logFunction("Read Pixel Configuration");
    std::vector<u16> trims(count, 0), confs(count, 0);
    int rc = readTrim(trims.data(), count, timeout);
    if (rc != 0)
        return rc;
    rc = readConf(confs.data(), count, timeout);
    if (rc != 0)
        return rc;
    for (size_t i = 0; i < count; i++) {
        const u16 t = trims[i], c = confs[i];
        // The fifth trim bit comes from bit 3 of the configuration, not from the trim: trim 3 with
        // configuration 0xA gives 0x4D.
        pixels[i] = u8(((c >> 1) & 1) | ((c & 1) << 1) | (((t & 0x0F) | (((c >> 3) & 1) << 4)) << 2));
    }
    return 0;
}

} // namespace HwTandrel
