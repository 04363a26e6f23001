// Data-driven acquisition of a single-chip Timepix3 board through the kyz
// plug-in (loaded as a host loads it) against a simulated camera whose link
// rate limit is lifted: hits per second that reach the host (block reads
// into the ring, block events, decoding, the host copying the hits out),
// beside the decoder alone on the same stream and block size.
//
// The plug-in is found beside this program's build tree
// (../kyz/libkyz.so) or through RV_KYZ_PLUGIN.
#include "Tpx3AcqBenchParts.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/tpx3/SimTpx3Board.h"

namespace {

using namespace tpx3bench;

// The decoder alone: the simulated chip's hit packets.
void BM_DecoderSameStream(benchmark::State& state)
{
    SimTpx3Chip chip;
    chip.setGeneratedHits(GENERATED_HITS);
    std::vector<uint8_t> stream((size_t(BLOCK_MIB) << 20) * 16);
    chip.hitPackets(0, stream.size() / SimTpx3Chip::PACKET, stream.data());
    decodeStream(state, stream, false);
}
BENCHMARK(BM_DecoderSameStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The whole acquisition path.
void BM_DataDrivenAcquisition(benchmark::State& state)
{
    TestTarvo host("tpx3acqbench");
    SimBoardSet boards;
    auto& board = boards.add<TimedBoard<SimTpx3Board>>(1);
    board.setLinkRate(0);
    TestTarvo::writeFile(host.appPath(SimTpx3Board::firmwareImage(1)), "bitstream");
    acquire(
        state, host,
        [&] {
            board.setGeneratedHits(GENERATED_HITS);
            board.resetStreamNs();
        },
        [&] { return board.hitsSent(); }, [&] { return board.streamNs(); });
}
BENCHMARK(BM_DataDrivenAcquisition)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace
