/*
 * Checks host requests for DACs, the sense output and pixel configurations, and loads a pixel
 * matrix. The fault functions touch no hardware: each returns the text of the first problem it
 * meets, or an empty string. tpx3SendPixelConfig checks nothing about its input, so null and size
 * are for the caller to rule out first, as tpx3PixelCfgFault does.
 */
#include "tpx3/Tpx3Matrix.h"

#include "tpx3/Tpx3Dev.h"

#include "runtime/StrUtils.h"

#include <cstring>
#include <vector>

namespace HwKyz {

namespace {
// 64 columns of 256 pixels at 6 bits each: 64 * 256 * 6 / 8 = 12288 bytes.
const size_t PIXCFG_CHUNK = 12288; // 64 columns
const size_t PIXCFG_HEADER = 32;   // column-select header
} // namespace

std::string tpx3DacsFault(const u16* values, size_t count, int chip, u32 chips)
{
    if (!values)
        return "Set DACs: no DAC values given";
    // The cast is reached only for chip >= 0; -1 as a u32 would exceed the chip count.
    if (chip < -1 || (chip >= 0 && static_cast<u32>(chip) >= chips))
        return str::format("Set DACs: invalid chip index %d (%u chips)", chip, chips);
    const size_t perChip = TPX3_DAC_LAST_INDEX + 1;
    if (count == 0)
        return str::format("Set DACs: 0 DAC values given, out of range (1 to %lu a chip)",
                           static_cast<unsigned long>(perChip));
    if (count > perChip)
        return str::format("Set DACs: %lu DAC values given, a chip has %lu", static_cast<unsigned long>(count),
                           static_cast<unsigned long>(perChip));
    for (size_t i = 0; i < count; i++) {
        const u16 max = tpx3DacMaxValue(static_cast<u32>(i));
        // DAC 1 has 4 bits, so 15 passes and 16 is refused.
        if (values[i] > max)
            return str::format("Set DACs: DAC %lu out of range (%u, at most %u)", static_cast<unsigned long>(i),
                               static_cast<unsigned>(values[i]), static_cast<unsigned>(max));
    }
    return std::string();
}

u16 tpx3DacMaxValue(u32 index)
{
    // the chip's DACs by code (index + 1): 4 bits for the off currents and
    // the coarse threshold, 9 for the fine threshold and test-pulse level,
    // 8 for the others; past them the codes only select sense outputs
    static const u8 BITS[] = {8, 4, 8, 8, 8, 9, 4, 8, 4, 8, 4, 8, 8, 8, 8, 9, 8, 8};
    if (index >= sizeof BITS)
        return TPX3_DAC_MAX_VALUE;
    return static_cast<u16>((1u << BITS[index]) - 1);
}

std::string tpx3SenseFault(u32 chip, u32 index, u32 chips)
{
    if (chip >= chips)
        return str::format("Sense DAC: invalid chip index %u (%u chips)", chip, chips);
    if (index > TPX3_DAC_LAST_INDEX)
        return str::format("Sense DAC: invalid DAC %u (0 to %u)", index, TPX3_DAC_LAST_INDEX);
    return std::string();
}

std::string tpx3PixelCfgFault(const u8* cfg, size_t size, u32 chips)
{
    // Widened before multiplying; 4 chips need 262144 bytes.
    const size_t needed = static_cast<size_t>(chips) * TPX3_MATRIX_PIXELS;
    if (!cfg)
        return "Set Pixel Config: no pixel configuration given";
    if (size != needed)
        return str::format("Pixel configuration of %lu bytes: the device takes %lu", static_cast<unsigned long>(size),
                           static_cast<unsigned long>(needed));
    return std::string();
}

int tpx3SendPixelConfig(Tpx3CmdMgr* cm, const u8* host)
{
    std::vector<u8> stream(Tpx3Dev::PIXCFG_STREAM_BYTES);
    Tpx3Dev::pixCfgToBuffer(host, stream.data());
    std::vector<u8> packet(PIXCFG_HEADER + PIXCFG_CHUNK, 0xFF);
    for (size_t i = 0; i < 4; i++) {
        // Eight zero bytes among the 0xFF ones mark the chunk's 64 columns, one bit a column. The
        // groups run from the end: chunk 0 clears bytes 24-31, chunk 3 bytes 0-7.
        u8* header = packet.data() + (3 - i) * 8;
        std::memset(header, 0, 8);
        std::memcpy(packet.data() + PIXCFG_HEADER, stream.data() + i * PIXCFG_CHUNK, PIXCFG_CHUNK);
        int rc = cm->sendTpx3PixCmdRecvAck(0, TPX3_MTX_LOAD_CFG, packet.data(), packet.size());
        if (rc != 0)
            return rc;
        // Without this the next packet would still mark the previous chunk's columns as well as
        // its own.
        std::memset(header, 0xFF, 8);
    }
    return 0;
}

} // namespace HwKyz
