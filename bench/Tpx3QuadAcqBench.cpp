// Data-driven acquisition of the four-chip Timepix3 board through the kyz
// plug-in (loaded as a host loads it) against a simulated four-chip board
// whose link rate limit is lifted: hits and bytes per second that reach the
// host (block reads into the ring, block events, decoding, the host copying
// the hits out), beside the four-chip decoder alone on the same merged
// stream and block size.
//
// The plug-in is found beside this program's build tree
// (../kyz/libkyz.so) or through RV_KYZ_PLUGIN.
#include "Tpx3AcqBenchParts.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/tpx3/SimTpx3QuadBoard.h"

namespace {

using namespace tpx3bench;

void BM_DecoderSameStream(benchmark::State& state)
{
    // The merged stream as the board sends it: the chips take turns, one hit
    // each, their position in bits 7-6 of byte 6.
    SimTpx3Chip chip;
    chip.setGeneratedHits(GENERATED_HITS);
    std::vector<uint8_t> stream((size_t(BLOCK_MIB) << 20) * 16);
    const size_t packets = stream.size() / SimTpx3Chip::PACKET;
    for (size_t i = 0; i < packets; i++) {
        uint8_t* p = stream.data() + i * SimTpx3Chip::PACKET;
        chip.hitPacket(i / 4, p);
        p[6] = static_cast<uint8_t>((p[6] & 0x3F) | (i % 4) << 6);
    }
    decodeStream(state, stream, true);
}
BENCHMARK(BM_DecoderSameStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_DataDrivenAcquisition(benchmark::State& state)
{
    TestTarvo host("quadacqbench");
    SimBoardSet boards;
    auto& board = boards.add<TimedBoard<SimTpx3QuadBoard>>(0xFu);
    board.setLinkRate(0);
    TestTarvo::writeFile(host.appPath(SimTpx3QuadBoard::firmwareImage()), "bitstream");
    acquire(
        state, host,
        [&] {
            for (unsigned c = 0; c < SimTpx3QuadBoard::CHIPS; c++)
                board.setGeneratedHits(c, GENERATED_HITS);
            board.resetStreamNs();
        },
        [&] { return board.hitsSent(); }, [&] { return board.streamNs(); });
}
BENCHMARK(BM_DataDrivenAcquisition)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace
