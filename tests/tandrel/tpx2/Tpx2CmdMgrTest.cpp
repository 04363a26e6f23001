// The Timepix2 command manager against the simulated Timepix2 camera: chip
// frames on the wire, the operation-mode register, DACs, chip ID, shutter
// timer, counter resets and read-outs, pixel configuration.
#include "tpx2/Tpx2CmdMgr.h"

#include "../TandrelLinkRig.h"
#include "codecs/Tpx2Stream.h"
#include "tandrel/tpx2/SimTandrelTpx2Board.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

using HwTandrel::OMR;
using HwTandrel::Tpx2CmdMgr;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Each test builds its own Rig, so no register write, chip frame or DAC value carries over from
// another test. The set-up traffic is wiped at the end of the constructor: a test such as the
// shutter timer one compares the whole list of register writes, and leftover pin writes would make
// it fail.
struct Rig : TandrelLinkRig<SimTandrelTpx2Board, Tpx2CmdMgr> {
    Rig() : TandrelLinkRig("Tandrel KB8: 0042")
    {
        // chip powered and out of reset, as after the device's start-up
        mgr->pins().power = 1;
        mgr->pins().reset = 1;
        // pins() hands out the manager's own pin record, so the two assignments above change
        // memory only; this call puts them on the board, both in one write.
        mgr->setPins(mgr->pins());
        mgr->setOutputCfg(0, 0, 1);
        board.clearRegWrites();
        board.clearReceived();
    }
    std::vector<std::vector<uint8_t>> blocksFrom(size_t first) const
    {
        auto all = board.chipBlocks();
        return std::vector<std::vector<uint8_t>>(all.begin() + long(first), all.end());
    }
};

// Takes ints so that expected frames can be written as plain literals and compared directly with a
// board block. Each value is cut to its low 8 bits, so entries have to stay within 0 to 255.
std::vector<uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<uint8_t> v;
    for (int b : list)
        v.push_back(uint8_t(b));
    return v;
}

} // namespace

TEST(TandrelTpx2CmdMgr, DacFramesOnTheWire)
{
    Rig rig;
    ASSERT_EQ(0, rig.mgr->setDac(6, 2000));
    auto blocks = rig.board.chipBlocks();
    ASSERT_EQ(1u, blocks.size());
    // DAC 6 is set by command byte 0xFF, which the frame carries twice. 2000 is 0x07D0 and goes
    // out high byte first. Five leading bytes, two of value and seven trailing zeros give the 14
    // bytes.
    EXPECT_EQ(bytes({0, 0, 0xFF, 0xFF, 0, 0x07, 0xD0, 0, 0, 0, 0, 0, 0, 0}), blocks[0]);
    ASSERT_EQ(0, rig.mgr->setDac(7, 7));
    // DAC 7 takes a one-byte value, so its frame is 13 bytes, one shorter than that of DAC 6. The
    // board keeps adding to its list of blocks, hence index 1.
    EXPECT_EQ(bytes({0, 0, 0x96, 0x96, 0, 0x07, 0, 0, 0, 0, 0, 0, 0}), rig.board.chipBlocks().at(1));
    {
        // The chip model is read under the board's mutex, and the braces give the lock back before
        // the next command goes to the manager.
        Lock l(rig.board.mutex());
        EXPECT_EQ(2000, rig.board.chip().dacs.at(0xFF));
        EXPECT_EQ(7, rig.board.chip().dacs.at(0x96));
    }
    EXPECT_EQ(0u, rig.board.pendingToHost()); // the 14-byte reply was read
    EXPECT_TRUE(rig.logFile().find("Set DAC 6 (TH) value = 2000") != std::string::npos);

    rig.board.clearReceived();
    // The index is checked before anything is sent: the byte log, emptied just above, must still
    // be empty after both refusals.
    EXPECT_EQ(HwTandrel::CMD_ERROR_INVALID_ARGUMENT, rig.mgr->setDac(25, 1));
    EXPECT_EQ(HwTandrel::CMD_ERROR_INVALID_ARGUMENT, rig.mgr->setDacOut(26));
    EXPECT_TRUE(rig.board.received().empty());

    // the enable-in pin is 0 while a command goes out and 1 again after it
    rig.board.clearRegWrites();
    ASSERT_EQ(0, rig.mgr->setDacOut(5));
    std::vector<uint16_t> pins;
    for (const auto& w : rig.board.regWrites())
        if (w.perif == 1 && w.addr == 1)
            pins.push_back(w.value);
    // Bit 0 is power, bit 1 reset and bit 2 enable-in. With power and reset held at 1 by the Rig,
    // 3 means enable-in low and 7 means it is high again.
    EXPECT_EQ((std::vector<uint16_t>{3, 7}), pins);
    Lock l(rig.board.mutex());
    // The output select has its own codes: DAC index 5 is chosen on the chip by code 7, so the
    // index must be translated, not passed on.
    EXPECT_EQ(7, rig.board.chip().dacOut);
}

TEST(TandrelTpx2CmdMgr, DefaultDacsReachTheChip)
{
    Rig rig;
    ASSERT_EQ(0, rig.mgr->setDefaultDacs());
    Lock l(rig.board.mutex());
    // The simulated chip files a DAC value under its set command, not its index, so the comparison
    // goes through DACS_SET_CMD. The loop covers indices 0 to 19, the DACs that have defaults to
    // set.
    for (u8 i = 0; i < 20; i++)
        EXPECT_EQ(Tpx2CmdMgr::DEFAULT_DAC_VALS[i], rig.board.chip().dacs.at(Tpx2CmdMgr::DACS_SET_CMD[i])) << int(i);
}

TEST(TandrelTpx2CmdMgr, ShutterTimerAndAcquisitionRegisters)
{
    Rig rig;
    ASSERT_EQ(0, rig.mgr->setShutterTime(0.001));
    std::vector<std::pair<int, int>> got;
    for (const auto& w : rig.board.regWrites())
        got.push_back({w.addr, w.value});
    // The timer counts at 50 MHz: 0.001 s is 50000 ticks, 0xC350. The 64-bit count is spread over
    // four 16-bit registers, with the lowest word in register 5. The list is not filtered, so a
    // write to any other register fails the test too.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{5, 0xC350}, {6, 0}, {14, 0}, {15, 0}}), got);

    // A time that cannot be a tick count must not reach a plain cast, since converting an
    // out-of-range double to an integer is undefined in C++. Negative and NaN become 0, and 1e30 s
    // stops at the largest 64-bit value.
    EXPECT_EQ(0u, Tpx2CmdMgr::shutterTicks(-1.0));
    EXPECT_EQ(0u, Tpx2CmdMgr::shutterTicks(std::nan("")));
    EXPECT_EQ(~u64(0), Tpx2CmdMgr::shutterTicks(1e30));
    // A count above 32 bits has to come through whole: 5 * 2^32 ticks are about 429.5 s, and the
    // multiplication must round back to the exact number.
    EXPECT_EQ(u64(5) << 32, Tpx2CmdMgr::shutterTicks(double(u64(5) << 32) / 50e6));

    // With a time scale of 0 the 2 s shutter is over at once, so the status already reads idle,
    // while the timer still holds the full 2 * 50e6 ticks.
    rig.board.setTimeScale(0.0);
    ASSERT_EQ(0, rig.mgr->startAcquisition(2.0));
    EXPECT_EQ(100000000u, rig.board.shutterTicks());
    EXPECT_EQ(0, rig.mgr->readAcqStatus());
    // At scale 1 board time follows real time, so a 100 s shutter is surely still open when the
    // status is read and there is something to abort.
    rig.board.setTimeScale(1.0);
    ASSERT_EQ(0, rig.mgr->startAcquisition(100.0));
    EXPECT_NE(0, rig.mgr->readAcqStatus());
    ASSERT_EQ(0, rig.mgr->abortAcquisition());
    EXPECT_EQ(0, rig.mgr->readAcqStatus());
    EXPECT_EQ(1u, rig.board.aborts());

    rig.board.setStatusSilent(true);
    EXPECT_EQ(HwTandrel::CMD_ERROR_TIMEOUT, rig.mgr->readAcqStatus());
}

TEST(TandrelTpx2CmdMgr, OperationModeRegister)
{
    Rig rig;
    u8 wire[2];
    OMR().getBytes(wire);
    // The mode takes the upper four bits of the first byte, 0 here; the 3 below it is aMask and
    // aGain. In the second byte 0x7C sets bits 2 to 6, pixProbe to shutTime, and leaves the last
    // two fields at 0.
    EXPECT_EQ(0x03, wire[0]);
    EXPECT_EQ(0x7C, wire[1]);
    ASSERT_EQ(0, rig.mgr->setOMR());
    EXPECT_EQ(bytes({0, 0, 0x80, 0x80, 0, 0x03, 0x7C, 0, 0, 0, 0, 0, 0, 0}), rig.board.chipBlocks().at(0));

    OMR o;
    o.opm = Tpx2CmdMgr::OPM_CONT_CNT10;
    o.polar = OMR::OMR_POL_NEGATIVE;
    o.digPix = 0;
    o.toaOvrflw = 1;
    ASSERT_EQ(0, rig.mgr->setOMR(o));
    OMR back;
    // The record o keeps the default 1 in aMask, so starting from 0 here shows that getOMR fills
    // in this field and does not just leave a default that happens to match.
    back.aMask = 0;
    ASSERT_EQ(0, rig.mgr->getOMR(back));
    EXPECT_TRUE(back == o) << back.text();
    EXPECT_EQ(size_t(17), rig.board.chipBlocks().back().size()); // 5 bytes out, 5 back
    EXPECT_TRUE(rig.logFile().find("[opm=6, pixClkGate=0, polar=1, aMask=1, aGain=1, pixProbe=1, matrixOcc=1, "
                                   "digPix=0, sShut=1, shutTime=1, colParClkGate=0, toaOvrflw=1]") !=
                std::string::npos);

    // a chip that does not answer leaves the record as it was
    rig.mgr->powerOff();
    OMR kept;
    // A value that differs from the default and from the mode set above, so that a partial
    // overwrite or a reset of the record on time-out would show.
    kept.opm = 9;
    EXPECT_EQ(HwTandrel::CMD_ERROR_TIMEOUT, rig.mgr->getOMR(kept));
    EXPECT_EQ(9, kept.opm);
}

TEST(TandrelTpx2CmdMgr, ChipIdentifier)
{
    // The low four bits give the column letter (0 is X, 1 is A, 5 is E), the next four the row,
    // bits 8 to 19 the wafer. 0x00012345 thus reads E, 04 and 0x123 = 291. Bits 20 and 21 hold the
    // mode, which lets bits 22 to 31 replace one of the three parts. A word of all zeros or all
    // ones counts as no ID and gives an empty text.
    struct Case {
        std::array<u8, 4> id;
        const char* text;
    } cases[] = {
        {{0x00, 0x00, 0x00, 0x10}, "X01-W0000"},
        {{0x00, 0x01, 0x23, 0x45}, "E04-W0291"},
        {{0x00, 0x00, 0x00, 0x00}, ""},
        {{0xFF, 0xFF, 0xFF, 0xFF}, ""},
        {{0x00, 0x50, 0x01, 0x00}, "A00-W0001"}, // mode 1: bits 22-31 give the column
        {{0x00, 0xA0, 0x01, 0x35}, "E02-W0001"}, // mode 2: ... the row
        {{0x00, 0xF0, 0x01, 0x35}, "E03-W0003"}, // mode 3: ... the wafer
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, Tpx2CmdMgr::chipIdText(c.id.data())) << c.text;

    Rig rig;
    EXPECT_EQ("E04-W0291", rig.mgr->readChipID());
    rig.board.setChipId(0);
    EXPECT_EQ("", rig.mgr->readChipID());
    rig.board.setChipIdMissing(true);
    // Preset to nonzero bytes because a time-out must clear the ID, unlike getOMR, which keeps the
    // caller's record on the same failure.
    u8 id[4] = {1, 2, 3, 4};
    EXPECT_EQ(HwTandrel::CMD_ERROR_TIMEOUT, rig.mgr->getChipID(id));
    EXPECT_EQ((std::vector<u8>{0, 0, 0, 0}), std::vector<u8>(id, id + 4));
}

TEST(TandrelTpx2CmdMgr, LongFramesGoInBlocksOfAtMost65530Bytes)
{
    Rig rig;
    std::vector<u8> payload(100000, 0x11);
    ASSERT_EQ(0, rig.mgr->sendTpx2Cmd(0x42, payload.data(), payload.size()));
    auto blocks = rig.board.chipBlocks();
    ASSERT_EQ(2u, blocks.size());
    EXPECT_EQ(65530u, blocks[0].size());
    // The two blocks add up to 100042 bytes, 42 more than the payload. The frame is simply cut at
    // 65530; the command bytes stand at its start and so in the first block.
    EXPECT_EQ(34512u, blocks[1].size());
    EXPECT_EQ(bytes({0, 0, 0x42, 0x42, 0, 0x11}), std::vector<uint8_t>(blocks[0].begin(), blocks[0].begin() + 6));

    // reset with its 40 zero bytes: a 52-byte frame with reply
    ASSERT_EQ(0, rig.mgr->resetCounter(2));
    EXPECT_EQ(52u, rig.board.chipBlocks().back().size());
    // The four counters have consecutive reset commands from 0xFA on, so counter 2 gives 0xFC and
    // index 4 would run past the last one, 0xFD.
    EXPECT_EQ(0xFC, rig.board.chipBlocks().back()[2]);
    EXPECT_EQ(HwTandrel::CMD_ERROR_INVALID_ARGUMENT, rig.mgr->resetCounter(4));
}

TEST(TandrelTpx2CmdMgr, CounterReadOutAndDerandomising)
{
    Rig rig;
    {
        Lock l(rig.board.mutex());
        for (size_t i = 0; i < 65536; i++) {
            // Counter A is 10 bits deep and counter D 4 bits, so the test values wrap at 1024 and
            // at 16.
            rig.board.chip().counters[0][i] = uint16_t(i % 1024);
            rig.board.chip().counters[3][i] = uint16_t(i % 16);
        }
    }
    std::vector<u16> v(65536);
    rig.board.clearRegWrites();
    ASSERT_EQ(0, rig.mgr->readCounter(Tpx2CmdMgr::COUNTER_A, v.data(), v.size(), Tpx2CmdMgr::DERANDOMIZE, 1.0));
    std::vector<std::pair<int, int>> writes;
    for (const auto& w : rig.board.regWrites())
        if (w.perif == 1)
            writes.push_back({w.addr, w.value});
    EXPECT_EQ((std::vector<std::pair<int, int>>{{2, 3}, {3, 0x03}, {2, 5}}), writes);
    for (size_t i : {size_t(0), size_t(1), size_t(700), size_t(65535)})
        EXPECT_EQ(i % 1024, v[i]) << i;
    // 65536 pixels of 10 bits pack into 81920 bytes, and the reply has 11 bytes more.
    EXPECT_EQ(0u, rig.board.pendingToHost()); // all 81931 bytes were taken

    ASSERT_EQ(0, rig.mgr->readCounter(Tpx2CmdMgr::COUNTER_D, v.data(), v.size(), Tpx2CmdMgr::RAW, 1.0));
    // RAW hands out the chip's code for a count instead of the count itself. The indices are below
    // 16, so here index and stored count are the same number.
    for (size_t i : {size_t(3), size_t(5), size_t(15)})
        EXPECT_EQ(SimTpx2Chip::codeOf(uint16_t(i), 4), v[i]) << i;

    // too small an array: nothing is asked of the board
    rig.board.clearRegWrites();
    EXPECT_EQ(rv::ERR_BUFFER, rig.mgr->readCounter(0, v.data(), 100, Tpx2CmdMgr::RAW, 1.0));
    EXPECT_TRUE(rig.board.regWrites().empty());

    // a chip that does not answer: -100, zeros decoded
    rig.mgr->powerOff();
    // Sevens beforehand make the zero checked below proof that the failed read wrote to the array.
    std::fill(v.begin(), v.end(), 7);
    EXPECT_EQ(HwTandrel::CMD_ERROR_TIMEOUT, rig.mgr->readCounter(0, v.data(), v.size(), Tpx2CmdMgr::RAW, 1.0));
    EXPECT_EQ(0, v[5]);
}

TEST(TandrelTpx2CmdMgr, CounterWriteAndPixelConfigurationRoundTrip)
{
    Rig rig;
    std::vector<u16> counts(65536);
    for (size_t i = 0; i < counts.size(); i++)
        counts[i] = u16(SimTpx2Chip::codeOf(uint16_t(i * 7 % 1024), 10));
    ASSERT_EQ(0, rig.mgr->writeCounter(1, counts.data(), counts.size()));
    {
        Lock l(rig.board.mutex());
        EXPECT_EQ(7 * 3 % 1024, rig.board.chip().counters[1][3]);
    }

    std::vector<u8> cfg(65536, 0);
    cfg[0] = 0x7D; // trim 31, configuration bits 01 -> chip configuration 2
    // The two configuration bits are swapped on their way to the chip: 10 here arrives as 1, just
    // as 01 above arrives as 2.
    cfg[1] = 0x02;
    // Trim sits in bits 2 to 6: 0x44 >> 2 is 17, with both configuration bits 0.
    cfg[2] = 0x44;
    ASSERT_EQ(0, rig.mgr->setPixCfg(cfg.data(), cfg.size()));
    {
        Lock l(rig.board.mutex());
        EXPECT_EQ(31, rig.board.chip().trim[0]);
        EXPECT_EQ(2, rig.board.chip().conf[0]);
        EXPECT_EQ(1, rig.board.chip().conf[1]);
        EXPECT_EQ(17, rig.board.chip().trim[2]);
    }
    rig.board.clearRegWrites();
    // Filled with ones to show that the manager overwrites the whole byte, top bit included.
    // Keeping the host's top bit is the work of the device's readPixelCfg.
    std::vector<u8> back(65536, 0xFF);
    ASSERT_EQ(0, rig.mgr->readPixCfg(back.data(), back.size(), 1.0));
    EXPECT_EQ(cfg, back);
    // trim read first (READ 0x41, 32779 bytes), then the configuration (0x21)
    std::vector<int> reads;
    for (const auto& w : rig.board.regWrites())
        if (w.perif == 1 && w.addr == 3)
            reads.push_back(w.value);
    EXPECT_EQ((std::vector<int>{0x41, 0x21}), reads);

    EXPECT_EQ(rv::ERR_BUFFER, rig.mgr->setPixCfg(cfg.data(), 1000));
    EXPECT_EQ(rv::ERR_BUFFER, rig.mgr->readPixCfg(back.data(), 1000, 1.0));
}
