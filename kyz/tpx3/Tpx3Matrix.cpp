#include "tpx3/Tpx3Matrix.h"

#include "tpx3/Tpx3Dev.h"

#include <cstring>
#include <vector>

namespace HwKyz {

namespace {
const size_t PIXCFG_CHUNK = 12288; // 64 columns
const size_t PIXCFG_HEADER = 32;   // column-select header
} // namespace

int tpx3SendPixelConfig(Tpx3CmdMgr* cm, const u8* host)
{
    std::vector<u8> stream(Tpx3Dev::PIXCFG_STREAM_BYTES);
    Tpx3Dev::pixCfgToBuffer(host, stream.data());
    std::vector<u8> packet(PIXCFG_HEADER + PIXCFG_CHUNK, 0xFF);
    for (size_t i = 0; i < 4; i++) {
        u8* header = packet.data() + (3 - i) * 8;
        std::memset(header, 0, 8);
        std::memcpy(packet.data() + PIXCFG_HEADER, stream.data() + i * PIXCFG_CHUNK, PIXCFG_CHUNK);
        int rc = cm->sendTpx3PixCmdRecvAck(0, TPX3_MTX_LOAD_CFG, packet.data(), packet.size());
        if (rc != 0)
            return rc;
        std::memset(header, 0xFF, 8);
    }
    return 0;
}

} // namespace HwKyz
