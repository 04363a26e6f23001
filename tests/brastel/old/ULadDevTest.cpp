// ctest-labels: threaded
// The older Brastel ladder over simulated chain boards: composition (a chain
// that fails, a chain without chips), chip numbering for DACs and ADCs, the
// matrix across chains and modules, the shutter time from the trailer, and
// frame series with a stop, a close or a destroy (each breaks the chains'
// measurement off), a lost status frame and a refused switch.
#include "OldRig.h"
#include "../BadValueCheck.h"
#include "../SenseRecordCheck.h"

#include "codecs/Mpx2DacStream.h"
#include "codecs/Mpx2Stream.h"
#include "rv/IData.h"

#include "devices/HwAcqRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cmath>
#include <thread>

namespace {

using HwBrastel::ULadDev;
using HwBrastel::UMpx2Dev;

const char* const LINK = "MPX2 LINK 1: 0001";
const char* const OVARIN = "Brastel Ovarin 1: 0002 A";

// Two chains of two modules of two chips: ladder chips 0-3 on the link
// interface, 4-7 on the Ovarin one; module m of chain k counts 2k + m + 1 per shutter.
// The frames of one command a chain's board received.
size_t sent(const SimOldChainBoard* b, uint8_t cmd)
{
    size_t n = 0;
    for (const SimFrame& f : b->frames())
        n += f.cmd == cmd;
    return n;
}

struct TwoChains : OldRig {
    SimOldChainBoard* link;
    SimOldChainBoard* ovarin;
    TwoChains() : OldRig("oldladder")
    {
        link = &add(LINK, 2, 2);
        ovarin = &add(OVARIN, 2, 2);
        settings(section("0001", 2) + section("0002", 2));
        for (unsigned m = 0; m < 2; m++) {
            link->setModuleExposure(m, static_cast<uint16_t>(m + 1));
            ovarin->setModuleExposure(m, static_cast<uint16_t>(m + 3));
        }
    }
};

TEST(OldLadder, ChipsOfEveryChainInOneRow)
{
    TwoChains rig;
    ASSERT_EQ(0, rig.initLadder());
    EXPECT_EQ(8u, rig.ladder->chipCount());
    rv::_DevMpxInfo info{};
    rig.ladder->devMpxInfo(&info);
    EXPECT_EQ(8u, info.chipCount);
    EXPECT_EQ(8u * 65536, info.pixelCount);
    EXPECT_STREQ("Brastel", rig.ladder->deviceName());
    ASSERT_EQ(8u, rig.ladder->chipIDs().size());
    EXPECT_EQ("A11-W0200", rig.ladder->chipIDs()[0]);
    EXPECT_EQ("B10-W0211", rig.ladder->chipIDs()[7]);
    rv::IParam* version = rig.ladder->parameters()->get("Version");
    ASSERT_NE(nullptr, version);
    EXPECT_EQ("Version 1.0", std::string(version->getString()));
}

TEST(OldLadder, MatrixRoundTripAcrossChainsAndModules)
{
    TwoChains rig;
    ASSERT_EQ(0, rig.initLadder());
    std::vector<u16> in(8 * 65536);
    for (size_t i = 0; i < in.size(); i++)
        in[i] = static_cast<u16>((i / 65536) * 1000 + i % 997);
    ASSERT_EQ(0, rig.ladder->writeMatrix(in.data(), in.size(), true));
    std::vector<u16> out(in.size());
    ASSERT_EQ(0, rig.ladder->readMatrix(out.data(), out.size(), true));
    EXPECT_EQ(in, out);
    // one value short is refused before any chain is read
    EXPECT_EQ(-1005, rig.ladder->readMatrix(out.data(), out.size() - 1, true));
    EXPECT_EQ(-1005, rig.ladder->writeMatrix(in.data(), in.size() - 1, true));
    EXPECT_EQ("Invalid size for matrix (524287 < 524288)", std::string(rig.ladder->lastError()));
}

TEST(OldLadder, DacsAndAdcsByLadderChip)
{
    TwoChains rig;
    ASSERT_EQ(0, rig.initLadder());
    std::vector<u16> dacs(8 * 14);
    for (size_t i = 0; i < dacs.size(); i++)
        dacs[i] = static_cast<u16>((i / 14 + i % 14) % 16);
    const size_t linkFrames = rig.link->frames().size();
    const size_t ovarinFrames = rig.ovarin->frames().size();
    ASSERT_EQ(0, rig.ladder->setDacs(dacs.data(), dacs.size(), 7));
    // the link chain is not touched; the Ovarin chain writes its module 1 only
    EXPECT_EQ(linkFrames, rig.link->frames().size());
    std::vector<SimFrame> sent = rig.ovarin->frames();
    std::vector<uint8_t> cmds;
    for (size_t i = ovarinFrames; i < sent.size(); i++)
        cmds.push_back(sent[i].cmd);
    EXPECT_EQ((std::vector<uint8_t>{0x43, 0x24, 0x24}), cmds);
    EXPECT_EQ(1u, rig.ovarin->selectedModule());
    // module 1 holds ladder chips 6 and 7: their DACs from value 56 on
    std::vector<uint8_t> stream(1, 0xFF);
    for (unsigned c = 0; c < 2; c++) {
        std::vector<uint8_t> r = rig.ovarin->moduleChain(1).dacRecord(c);
        stream.insert(stream.end(), r.begin(), r.end());
    }
    int code = 0, mode = 0;
    u32 value = 0;
    std::vector<u16> back(2 * 14);
    streamTPXToDacs(stream.data(), 2, 0, code, mode, value, back.data());
    EXPECT_EQ(std::vector<u16>(dacs.begin() + 6 * 14, dacs.end()), back);
    // a DAC array without every chip, a chip the ladder has not
    EXPECT_EQ(-1005, rig.ladder->setDacs(dacs.data(), dacs.size() - 1, -1));
    EXPECT_EQ(-1005, rig.ladder->setDacs(dacs.data(), dacs.size(), 8));

    rig.ovarin->setAdcCode(1, 0x800);
    EXPECT_EQ(32u, rig.ladder->adcCount());
    EXPECT_DOUBLE_EQ(2.5, rig.ladder->adcValue(17));
    EXPECT_EQ(-1005.0, rig.ladder->adcValue(32));
    EXPECT_STREQ("Invalid ADC index.", rig.ladder->lastError());
}

TEST(OldLadder, ShutterTimeFromTheTrailer)
{
    OldRig rig;
    SimOldChainBoard& b = rig.add(LINK, 1, 1);
    b.setShutterScale(1e-12);
    rig.settings(OldRig::section("0001", 1));
    auto chain = rig.chain(LINK);
    ASSERT_EQ(0, chain->initDevice());
    // ticks with their top byte above 0x7F
    const double seconds = double(0x80A0C0E0F011ull) / 48e6;
    ASSERT_EQ(0, chain->prepareAcquisition(seconds));
    ASSERT_EQ(0, chain->startAcquisition());
    ASSERT_EQ(0, chain->waitForAcqFinish());
    std::vector<u16> m(65536);
    ASSERT_EQ(0, chain->readMatrix(m.data(), m.size(), true));
    EXPECT_NEAR(seconds, chain->measuredAcqTime(), seconds * 1e-9);
    EXPECT_EQ(std::vector<u16>(65536, 1), m);
}

TEST(OldLadder, FrameSeriesReadInTheEventCallback)
{
    TwoChains rig;
    std::vector<std::vector<u16>> frames;
    rig.host.devEvents().setHook([&](u32 id, long) {
        if (id != 1)
            return;
        rv::IData* data = rig.ladder->lastData();
        auto* frame = dynamic_cast<rv::IMpxFrame*>(data);
        if (!frame) {
            frames.emplace_back();
            return;
        }
        rv::RefDataBuff<u16> view;
        frame->pixelBuffer(&view, 0.0);
        frames.emplace_back(view.data(), view.data() + view.size());
        frame->destroy();
    });
    ASSERT_EQ(0, rig.initLadder());
    ASSERT_EQ(0, rig.ladder->startAcquisition(3, 0.5));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    rig.ladder->closeDevice();
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {1, 1}, {1, 2}, {2, 0}}), rig.events());
    std::vector<u16> expected;
    for (u16 v : {1, 1, 2, 2, 3, 3, 4, 4})
        expected.insert(expected.end(), 65536, v);
    ASSERT_EQ(3u, frames.size());
    for (const std::vector<u16>& f : frames)
        EXPECT_EQ(expected, f);
    EXPECT_EQ(0.5, rig.ladder->lastAcqTime());
}

TEST(OldLadder, TimesAndBiasesNoBoardTakesAreRefused)
{
    TwoChains rig;
    ASSERT_EQ(0, rig.initLadder());
    expectBadBiasRefused(rig.ladder);
    expectBadTimesRefused(rig.ladder, rig.host.devEvents());
    rig.ladder->closeDevice();
}

// After the close the chains are gone: a call that would reach them is
// refused, never answered as done.
TEST(OldLadder, CallsThatReachTheChainsAfterTheCloseAreRefused)
{
    TwoChains rig;
    ASSERT_EQ(0, rig.initLadder());
    ASSERT_EQ(0, rig.ladder->closeDevice());
    std::vector<u16> matrix(8 * 65536);
    std::vector<u8> cfg(8 * 65536);
    std::vector<u16> dacs(8 * UMpx2Dev::DACS);
    double mhz = 10.0;
    double value = 0;
    const std::vector<std::pair<const char*, std::function<int()>>> calls = {
        {"resetMedipix", [&] { return rig.ladder->resetMedipix(); }},
        {"eraseMatrix", [&] { return rig.ladder->eraseMatrix(); }},
        {"setBias", [&] { return rig.ladder->setBias(10.0); }},
        {"setTimepixClock", [&] { return rig.ladder->setTimepixClock(&mhz); }},
        {"setDacs", [&] { return rig.ladder->setDacs(dacs.data(), dacs.size(), -1); }},
        {"analogValue", [&] { return rig.ladder->analogValue(0, &value); }},
        {"readMatrix", [&] { return rig.ladder->readMatrix(matrix.data(), matrix.size(), true); }},
        {"writeMatrix", [&] { return rig.ladder->writeMatrix(matrix.data(), matrix.size(), true); }},
        {"setPixelCfg", [&] { return rig.ladder->setPixelCfg(cfg.data(), cfg.size()); }},
    };
    for (const auto& c : calls) {
        EXPECT_NE(0, c.second()) << c.first;
        EXPECT_STRNE("", rig.ladder->lastError()) << c.first;
    }
}

TEST(OldLadder, StopDuringTheSecondFrame)
{
    TwoChains rig;
    // from the first frame's event on, the shutters take 50 s
    rig.host.devEvents().setHook([&](u32 id, long arg) {
        if (id == 1 && arg == 0) {
            rig.link->setShutterScale(1000.0);
            rig.ovarin->setShutterScale(1000.0);
        }
    });
    ASSERT_EQ(0, rig.initLadder());
    ASSERT_EQ(0, rig.ladder->startAcquisition(3, 0.05));
    // the second shutter is open on both chains
    auto starts = [&] {
        size_t n = 0;
        for (const SimFrame& f : rig.ovarin->frames())
            n += f.cmd == 0x22;
        return n;
    };
    for (int i = 0; i < 4000 && starts() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(2u, starts());
    EXPECT_EQ(0, rig.ladder->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, 60000));
    rig.ladder->closeDevice();
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {1, 1}, {6, 0}}), rig.events());
}

// A chain whose board stops taking writes as the first frame ends, the
// ladder stopped from that frame's callback: the chain's break is not taken,
// and the stopped series ends with that failure, event 4 and then 6.
TEST(OldLadder, StopOfAChainThatTakesNoWritesFails)
{
    TwoChains rig;
    std::string failure; // read in the event-4 callback
    rig.host.devEvents().setHook([&](u32 id, long arg) {
        if (id == 1 && arg == 0) {
            rig.ovarin->setWriteStall(true);
            rig.ladder->stopAcquisition();
        }
        if (id == 4)
            failure = rig.ladder->lastError();
    });
    ASSERT_EQ(0, rig.initLadder());
    ASSERT_EQ(0, rig.ladder->startAcquisition(3, 0.05));
    const bool ended = rig.host.devEvents().waitFor(6, 60000);
    rig.host.devEvents().setHook(nullptr);
    rig.ovarin->setWriteStall(false);
    ASSERT_TRUE(ended);
    rig.ladder->closeDevice();
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{1, 0}, {4, -1}, {6, 0}}), rig.events());
    EXPECT_EQ("The board takes no commands (a write was not taken until the stop)", failure);
}

// A chain's answer to an ADC read would come between the status frames the
// series waits for: beside a series the readings are refused; after it they
// are read again.
TEST(OldLadder, AnalogReadingsBesideASeriesAreRefused)
{
    TwoChains rig;
    // shutters of 50 s: the series runs whatever holds this thread back
    rig.link->setShutterScale(1000.0);
    rig.ovarin->setShutterScale(1000.0);
    ASSERT_EQ(0, rig.initLadder());
    ASSERT_EQ(0, rig.ladder->startAcquisition(3, 0.05));
    double v = 0;
    EXPECT_EQ(HwAcqRun::BUSY_CODE, rig.ladder->analogValue(0, &v));
    EXPECT_EQ("Cannot read the analog value: an acquisition is running", std::string(rig.ladder->lastError()));
    EXPECT_EQ(double(HwAcqRun::BUSY_CODE), rig.ladder->adcValue(0));
    EXPECT_EQ(0, rig.ladder->stopAcquisition());
    ASSERT_TRUE(rig.host.devEvents().waitFor(6, 60000));
    EXPECT_EQ(0, rig.ladder->analogValue(0, &v));
    rig.ladder->closeDevice();
}

TEST(OldLadder, CloseEndsARunningSeries)
{
    TwoChains rig;
    rig.link->setShutterScale(1000.0);
    rig.ovarin->setShutterScale(1000.0);
    ASSERT_EQ(0, rig.initLadder());
    ASSERT_EQ(0, rig.ladder->startAcquisition(3, 0.05));
    EXPECT_EQ(HwAcqRun::BUSY_CODE, rig.ladder->startAcquisition(1, 0.05)); // one series at a time
    EXPECT_EQ(0, rig.ladder->closeDevice());
    // the thread has ended: its last event is in, and none follows
    const std::vector<std::pair<u32, long>> ev = rig.events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ((std::pair<u32, long>{6, 0}), ev.back());
    EXPECT_FALSE(rig.ladder->isConnected());
}

// However a running series ends, each chain's measurement is broken off
// before the chains go: by the close, and by the host's destroy without one.
TEST(OldLadder, EveryEndOfARunningSeriesBreaksTheChains)
{
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "close");
        TwoChains rig;
        rig.link->setShutterScale(1000.0);
        rig.ovarin->setShutterScale(1000.0);
        ASSERT_EQ(0, rig.initLadder());
        ASSERT_EQ(0, rig.ladder->startAcquisition(3, 0.05));
        // the shutter is open on both chains (MEAS START)
        for (int i = 0; i < 4000 && (sent(rig.link, 34) == 0 || sent(rig.ovarin, 34) == 0); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(1u, sent(rig.link, 34));
        ASSERT_EQ(1u, sent(rig.ovarin, 34));
        if (destroy) {
            rig.ladder->destroy();
            rig.ladder = nullptr;
        } else {
            EXPECT_EQ(0, rig.ladder->closeDevice());
        }
        // MEAS BREAK, once a chain
        EXPECT_EQ(1u, sent(rig.link, 35));
        EXPECT_EQ(1u, sent(rig.ovarin, 35));
    }
}

// A series that failed on one chain leaves the other measuring: the close
// breaks it off though the run's thread has already ended.
TEST(OldLadder, ACloseAfterAFailedSeriesBreaksTheChainsStillMeasuring)
{
    TwoChains rig;
    rig.ovarin->setShutterScale(1000.0);
    ASSERT_EQ(0, rig.initLadder());
    rig.link->setNoOpenStatus(true);
    ASSERT_EQ(0, rig.ladder->startAcquisition(1, 0.05));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    const std::vector<std::pair<u32, long>> ev = rig.events();
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(4u, ev[ev.size() - 2].first);
    EXPECT_EQ(0u, sent(rig.ovarin, 35));
    EXPECT_EQ(0, rig.ladder->closeDevice());
    // MEAS BREAK, once a chain: neither told the end of its measurement
    EXPECT_EQ(1u, sent(rig.link, 35));
    EXPECT_EQ(1u, sent(rig.ovarin, 35));
}

TEST(OldLadder, LostStatusFrameEndsTheSeries)
{
    TwoChains rig;
    ASSERT_EQ(0, rig.initLadder());
    rig.ovarin->setNoCloseStatus(true);
    ASSERT_EQ(0, rig.ladder->startAcquisition(2, 0.001));
    ASSERT_TRUE(rig.host.devEvents().waitFor(2, 60000));
    EXPECT_EQ(0, rig.ladder->stopAcquisition()); // answered after the end
    rig.ladder->closeDevice();
    EXPECT_EQ((std::vector<std::pair<u32, long>>{{4, -1}, {2, 0}}), rig.events());
    // the failure's text, logged once, is event 4's
    const std::string failure = std::string("Device ") + OVARIN + " reported error: Acquisition timeout";
    const std::string log = rig.libLogText();
    const size_t at = log.find(failure);
    EXPECT_NE(std::string::npos, at);
    EXPECT_EQ(std::string::npos, log.find(failure, at + 1));
    EXPECT_EQ(0u, std::string(rig.ladder->lastError()).find(failure)) << rig.ladder->lastError();
}

TEST(OldLadder, RefusedSwitchIsReportedAndNoFrameIsMadeUp)
{
    TwoChains rig;
    ASSERT_EQ(0, rig.initLadder());
    std::vector<u16> out(8 * 65536, 77);
    rig.ovarin->setSwitchRefused(true);
    // the ladder returns the chain's own code
    EXPECT_EQ(-2, rig.ladder->readMatrix(out.data(), out.size(), true));
    EXPECT_NE(std::string::npos,
              std::string(rig.ladder->lastError()).find(std::string("Device ") + OVARIN + " reported error: Cannot switch"));
    // the second chain's slice holds nothing of another module
    EXPECT_EQ(std::vector<u16>(4 * 65536, 0), std::vector<u16>(out.begin() + 4 * 65536, out.end()));
    EXPECT_EQ(nullptr, rig.ladder->lastData());
    EXPECT_EQ(-2, rig.ladder->startAcquisition(1, 0.01));
}

TEST(OldLadder, CompositionLeavesOutFailedAndEmptyChains)
{
    OldRig rig;
    rig.add("MPX2 LINK 1: 0001", 1, 2);
    rig.add("MPX2 LINK 1: 0002", 1, 2).setSilent(true);
    SimOldChainBoard& third = rig.add("MPX2 LINK 1: 0003", 1, 3);
    rig.add("MPX2 LINK 1: 0004", 1, 2).setReportedChips(0);
    rig.settings(OldRig::section("0001", 1) + OldRig::section("0002", 1) + OldRig::section("0003", 1) +
                 OldRig::section("0004", 1));
    ASSERT_EQ(0, rig.initLadder());
    EXPECT_EQ(2u, rig.ladder->members().size());
    EXPECT_EQ(5u, rig.ladder->chipCount());
    EXPECT_EQ("MPX2 LINK 1: 0003", rig.ladder->members()[1]->name());
    const std::string log = rig.libLogText();
    EXPECT_NE(std::string::npos, log.find("Initialization of Brastel device MPX2 LINK 1: 0002 failed: Device not responding"));
    EXPECT_NE(std::string::npos, log.find("Brastel device MPX2 LINK 1: 0004 has no chip: left out"));
    // chip 2 is the third chain's first; its failures name it
    third.setRefused(7, true);
    EXPECT_EQ(-2, rig.ladder->setBias(10));
    EXPECT_EQ("Device MPX2 LINK 1: 0003 reported error: Cannot set bias (Command \"Bias\" failed (FF FF FF).)",
              std::string(rig.ladder->lastError()));
    third.setAdcCode(2, 0x400);
    double v = 0;
    EXPECT_EQ(0, rig.ladder->analogValue(2, &v));
    EXPECT_DOUBLE_EQ(0x400 * 3.0 / 4096, v);
    EXPECT_EQ(-1005, rig.ladder->analogValue(5, &v));
}

TEST(OldLadder, NoChainWithChipsIsNoDevice)
{
    OldRig rig;
    rig.add("MPX2 LINK 1: 0001", 1, 2);
    rig.settings(OldRig::section("0001", 0));
    EXPECT_EQ(-1, rig.initLadder());
    EXPECT_TRUE(rig.ladder->chipIDs().empty());
}

// The ladder hands a sense selection to the chain of the sensing chip as
// that chain's own chip, with any 4-bit code and external DAC mode. Its
// chip map holds no chip -1: a sense chip -1 is refused with -1005 before
// any chain.
TEST(BrastelOldLadder, SenseSelectionGoesToTheChainsChip)
{
    OldRig rig;
    SimOldChainBoard& board = rig.add("MPX2 LINK: 0001", 1, 2);
    rig.settings(OldRig::section("0001", 1));
    ASSERT_EQ(0, rig.initLadder());
    const std::vector<u16> dacs(2 * 14, 0);
    expectSenseRecords(
        [&](int chip, int code, int mode) {
            return rig.ladder->setMpx2Dacs(dacs.data(), dacs.size(), -1, chip, code, mode, 0);
        },
        [&](unsigned c) { return board.moduleChain(0).dacRecord(c); }, 2,
        {{1, 15, 2, 1}, {0, 14, 1, 0}, {1, 15, 0, 1}});

    board.clearReceived();
    EXPECT_EQ(-1005, rig.ladder->setMpx2Dacs(dacs.data(), dacs.size(), -1, -1, 15, 0, 0));
    const std::string text = rig.ladder->lastError();
    EXPECT_NE(std::string::npos, text.find("sense chip -1 out of range")) << text;
    EXPECT_TRUE(board.received().empty());
    rig.ladder->closeDevice();
}

} // namespace
