// Data-driven acquisition of the four-chip Timepix3 board through the kyz
// plug-in (loaded as a host loads it) against a simulated four-chip board
// whose link rate limit is lifted: hits and bytes per second that reach the
// host (block reads into the ring, block events, decoding, the host copying
// the hits out), beside the four-chip decoder alone on the same merged
// stream and block size, and the simulated board alone making up and handing
// out its stream (the acquisition also reports the board's share of its
// runs).
//
// The plug-in is found beside this program's build tree
// (../kyz/libkyz.so) or through RV_KYZ_PLUGIN.
#include "Tpx3AcqBenchParts.h"
#include "kyz/SimBoardRegistry.h"
#include "kyz/tpx3/SimTpx3QuadBoard.h"
#include "okFrontPanel.h"

#include <algorithm>
#include <memory>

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
// The simulated board alone: its data-driven stream read through the
// FrontPanel stand-in in blocks of the acquisition's size, as the device
// reads it (every chip in data-driven mode, the shutter open until a stop).
void BM_SimulatedBoardAlone(benchmark::State& state)
{
    TestTarvo host("quadboardbench");
    auto board = std::make_shared<SimTpx3QuadBoard>(0xFu);
    board->setLinkRate(0);
    SimBoardRegistration reg(board);
    const std::string image = host.appPath(SimTpx3QuadBoard::firmwareImage());
    TestTarvo::writeFile(image, "bitstream");
    okFrontPanel_HANDLE h = okFrontPanel_Construct();
    auto write = [h](uint32_t perif, uint32_t r, uint32_t v) { okFrontPanel_WriteRegister(h, perif << 24 | r, v); };
    if (okFrontPanel_OpenBySerial(h, board->serial().c_str()) != 0 ||
        okFrontPanel_ConfigureFPGA(h, image.c_str()) != 0) {
        state.SkipWithError("board not opened");
        okFrontPanel_Destruct(h);
        return;
    }
    okFrontPanel_SetWireInValue(h, 0, 0x104, 0xFFFFFFFF); // chip data path, output enabled
    okFrontPanel_UpdateWireIns(h);
    write(4, 1, 0x07);
    write(4, 1, 0x05);       // powered, out of reset, EnableIn
    write(4, 2, 0x01010101); // one link per chip
    write(4, 8, 0xF);        // every chip takes the commands
    // the chips to data-driven read-out (the command's acknowledgements read and dropped)
    std::vector<uint8_t> cmd(1024, 0);
    const uint8_t dd[] = {0x00, 0x00, 0xAA, 0, 0, 0, 0, 0xB0, 0x00, 0x00};
    std::memcpy(cmd.data(), dd, sizeof dd);
    write(1, 0, sizeof dd);
    okFrontPanel_WriteToBlockPipeIn(h, 0x80, 1024, 1024, cmd.data());
    uint32_t words = 0;
    okFrontPanel_ReadRegister(h, 2u << 24 | 1, &words);
    const size_t block = size_t(BLOCK_MIB) << 20;
    std::vector<uint8_t> buf(std::max<size_t>(block, (size_t(words) * 4 + 1023) / 1024 * 1024));
    if (words)
        okFrontPanel_ReadFromBlockPipeOut(h, 0xA0, 1024, long((size_t(words) * 4 + 1023) / 1024 * 1024), buf.data());
    write(2, 0, 0);  // no output size limit
    for (unsigned c = 0; c < SimTpx3QuadBoard::CHIPS; c++)
        board->setGeneratedHits(c, GENERATED_HITS);
    write(5, 1, 0);
    write(5, 2, 0);
    write(5, 3, 0); // shutter open until STOP
    okFrontPanel_ReadFromBlockPipeOut(h, 0xA0, 1024, long(block), buf.data()); // first touch, untimed
    const uint64_t first = board->hitsSent();
    for (auto _ : state) {
        if (okFrontPanel_ReadFromBlockPipeOut(h, 0xA0, 1024, long(block), buf.data()) != long(block)) {
            state.SkipWithError("pipe read failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    const uint64_t hits = board->hitsSent() - first;
    state.counters["hits/s"] = benchmark::Counter(double(hits), benchmark::Counter::kIsRate);
    state.counters["bytes/s"] = benchmark::Counter(double(state.iterations()) * double(block), benchmark::Counter::kIsRate);
    if (hits < state.iterations() * (block / SimTpx3Chip::PACKET) * 9 / 10)
        state.SkipWithError("the board sent filler rather than hits");
    write(5, 4, 0);
    okFrontPanel_Destruct(h);
}
BENCHMARK(BM_SimulatedBoardAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

BENCHMARK(BM_DataDrivenAcquisition)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

} // namespace
