// The bias-module protocol object: the frames it writes, the replies it
// reads and the log lines of both, its failures, and its start-up against
// the simulated module.
#include "BiasMod.h"
#include "kyz/SimBiasModule.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace {

using Frame = std::array<unsigned char, 6>;

// Records the frames and log lines; answers from a queue of replies; each
// transfer can be made to fail from its n-th call on.
class RecordingBias : public BiasMod {
public:
    // Each frame is recorded before a failure is decided, so a test can see a refused frame too.
    // With failNoCmd set, a BM_CMD_NOCMD frame returns writeRc early and does not advance the
    // writes counter.
    int writeData(unsigned char* frame) override
    {
        written.push_back(toFrame(frame));
        if (failNoCmd && frame[1] == BM_CMD_NOCMD)
            return writeRc;
        // The counter is compared before it is raised, so failWriteFrom is the number of writes
        // that still succeed: 0 fails the first one.
        return writes++ >= failWriteFrom ? writeRc : 0;
    }
    // Hands out one queued reply per successful call, oldest first. With an empty queue it still
    // returns 0 and leaves the caller's buffer as it was; a failing call consumes no reply.
    int readData(unsigned char* reply) override
    {
        if (reads++ >= failReadFrom)
            return readRc;
        if (!replies.empty()) {
            for (size_t i = 0; i < 6; i++)
                reply[i] = replies.front()[i];
            replies.pop_front();
        }
        return 0;
    }
    // Command titles and frame lines are kept apart, so a test can check that a command has no
    // title although its frame was logged.
    void logCommand(std::string text) override { titles.push_back(text); }
    void logDbg(std::string text) override { lines.push_back(text); }

    static Frame toFrame(const unsigned char* f) { return {f[0], f[1], f[2], f[3], f[4], f[5]}; }

    std::vector<Frame> written;
    std::deque<Frame> replies;
    std::vector<std::string> titles, lines;
    int writes = 0, reads = 0;
    // 1 << 30 is a call number no test reaches, so by default no transfer fails. The two return
    // codes differ, so a result tells which direction failed and whether its code was passed on or
    // replaced.
    int failWriteFrom = 1 << 30, writeRc = -7;
    int failReadFrom = 1 << 30, readRc = -3;
    bool failNoCmd = false; // only the writes before reply reads fail
};

// Carries the frames to a simulated module, polling its busy flag.
class SimBridgeBias : public BiasMod {
public:
    // Only a reference is kept: the simulated module must be declared before the bridge and
    // outlive it.
    explicit SimBridgeBias(SimBiasModule& m) : module(m) {}
    int writeData(unsigned char* frame) override
    {
        module.command(frame);
        return 0;
    }
    int readData(unsigned char* reply) override
    {
        // The busy flag is asked before the reply is fetched. Twenty-one busy answers in a row
        // (poll 0 to 20) end the read with -3, which keeps a module that stays busy from hanging
        // the test.
        for (int poll = 0; module.busy(); poll++)
            if (poll == 20)
                return -3;
        const SimBiasModule::Frame r = module.reply();
        for (size_t i = 0; i < 6; i++)
            reply[i] = r[i];
        return 0;
    }
    SimBiasModule& module;
};

// Checks one command per fresh object, then the log lines of several commands on one object.
// Voltages travel as tenths in a 16-bit word, low byte first: 100.0 V is 1000 = 0x03E8, sent as E8
// 03, and -12.34 V becomes -123 = 0xFF85, sent as 85 FF.
TEST(BiasMod, CommandFramesAndTheirLines)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        std::function<int(BiasMod&)> call;
        Frame frame;
        // A null title means that the case leaves the title unchecked, which differs from the
        // empty string, where a title is an error. Load enable 7 shows that title and frame can
        // differ: the frame carries 7, the title says 1.
        const char* title; // "" when the command has none
    } cases[] = {
        {"volts 100", [](BiasMod& b) { return b.setVolts(100.0); }, {0xAA, 0x02, 0xE8, 0x03, 0, 0}, "Bias set volts = 100.000000"},
        {"volts -12.34", [](BiasMod& b) { return b.setVolts(-12.34); }, {0xAA, 0x02, 0x85, 0xFF, 0, 0}, "Bias set volts = -12.340000"},
        // out of range saturates to 32 bits before the low 16 bits are taken
        {"volts 1e12", [](BiasMod& b) { return b.setVolts(1e12); }, {0xAA, 0x02, 0xFF, 0xFF, 0, 0}, nullptr},
        {"volts -1e12", [](BiasMod& b) { return b.setVolts(-1e12); }, {0xAA, 0x02, 0x00, 0x00, 0, 0}, nullptr},
        {"volts NaN", [nan](BiasMod& b) { return b.setVolts(nan); }, {0xAA, 0x02, 0x00, 0x00, 0, 0}, nullptr},
        {"pulse sample", [](BiasMod& b) { return b.setPulse(0x1234, 2); }, {0xAA, 0x05, 0x34, 0x12, 0x02, 0x00},
         "Bias Set pulse pulseSample = 4660, pulseIndex = 2"},
        {"write pulse", [](BiasMod& b) { return b.writePulse(12.5, 300); }, {0xAA, 0x06, 0x7D, 0x00, 0x2C, 0x01},
         "Bias Write pulse sampleValue = 12.500000, sampleDelayMs = 300"},
        {"write pulse negative", [](BiasMod& b) { return b.writePulse(-3.0, 5); }, {0xAA, 0x06, 0, 0, 5, 0}, nullptr},
        {"write pulse 1e12", [](BiasMod& b) { return b.writePulse(1e12, 0); }, {0xAA, 0x06, 0xFF, 0xFF, 0, 0}, nullptr},
        {"write pulse NaN", [nan](BiasMod& b) { return b.writePulse(nan, 0); }, {0xAA, 0x06, 0, 0, 0, 0}, nullptr},
        {"run pulse", [](BiasMod& b) { return b.runPulse(3); }, {0xAA, 0x07, 3, 0, 0, 0}, "Bias run pulse = 3"},
        {"load enable 7", [](BiasMod& b) { return b.loadEnable(7); }, {0xAA, 0x08, 7, 0, 0, 0}, "Bias load enable = 1"},
        {"load enable 0", [](BiasMod& b) { return b.loadEnable(0); }, {0xAA, 0x08, 0, 0, 0, 0}, "Bias load enable = 0"},
        {"raw", [](BiasMod& b) { return b.setRaw(9); }, {0xAA, 0x01, 9, 0, 0, 0}, ""},
        {"raw flag", [](BiasMod& b) { return b.setFlagRaw(1); }, {0xAA, 0x03, 1, 0, 0, 0}, ""},
        {"mode", [](BiasMod& b) { return b.setMode(5); }, {0xAA, 0x04, 5, 0, 0, 0}, ""},
    };
    for (const Case& c : cases) {
        // A new recorder for each case makes written[0] the frame of this call and lets the count
        // of one catch extra frames.
        RecordingBias b;
        EXPECT_EQ(0, c.call(b)) << c.what;
        ASSERT_EQ(1u, b.written.size()) << c.what;
        EXPECT_EQ(c.frame, b.written[0]) << c.what;
        // The empty string is tested first, as it is a non-null pointer and would otherwise be
        // compared as a real title.
        if (c.title && !*c.title) {
            EXPECT_TRUE(b.titles.empty()) << c.what;
        } else if (c.title) {
            EXPECT_EQ(std::vector<std::string>{c.title}, b.titles) << c.what;
        }
    }

    RecordingBias b;
    b.setVolts(100.0);
    // Command 9 has no name, so its line ends in an empty cmd=. The four data bytes are sent in
    // the order given.
    b.sendCommand(9, 1, 2, 3, 4);
    // The casts pass the data as two 16-bit words, each sent low byte first: 0xBEEF appears as EF
    // BE and 0x0102 as 02 01.
    b.sendCommand(BM_CMD_SET_PULSE, static_cast<unsigned short>(0xBEEF), static_cast<unsigned short>(0x0102));
    EXPECT_EQ((std::vector<std::string>{"CMD  [CMD=02, DATA=E8 03 00 00] (cmd=SetVolts)",
                                        "CMD  [CMD=09, DATA=01 02 03 04] (cmd=)",
                                        "CMD  [CMD=05, DATA=EF BE 02 01] (cmd=SetPulse)"}),
              b.lines);
}

// Replies are queued before each read, and each read takes one from the front, so their order must
// match the calls. A read by mode writes two frames first: SetMode with the mode number, then
// NoCmd to fetch the answer.
TEST(BiasMod, RepliesAreReadAndLogged)
{
    RecordingBias b;
    double min = 1, max = 2;
    // After mode and status come two words, low byte first. The range words are signed tenths:
    // 0xFC18 is -1000, so -100.0, and 0x03E8 is 1000, so 100.0.
    b.replies = {{1, 0x00, 0x18, 0xFC, 0xE8, 0x03}};
    ASSERT_EQ(0, b.readRange(&min, &max));
    EXPECT_DOUBLE_EQ(-100.0, min);
    EXPECT_DOUBLE_EQ(100.0, max);
    EXPECT_EQ((std::vector<Frame>{{0xAA, 4, 1, 0, 0, 0}, {0xAA, 0, 0, 0, 0, 0}}), b.written);
    EXPECT_EQ((std::vector<std::string>{"CMD  [CMD=04, DATA=01 00 00 00] (cmd=SetMode)",
                                        "CMD  [CMD=00, DATA=00 00 00 00] (cmd=NoCmd)",
                                        "RESP [MOD=01, STATUS=00 DATA=FC18 03E8] (mod=Range, status=[])"}),
              b.lines);
    EXPECT_EQ(std::vector<std::string>{"Bias read range"}, b.titles);

    // Sense words are unsigned; status bits are named bit 0 first, each followed by a blank.
    b.lines.clear();
    // Status 0x05 has bits 0 and 2 set, hence BadCmd and Spark1. The word 0xFFFF reads as 65535
    // tenths, 6553.5, where a signed reading would give -0.1.
    b.replies = {{0, 0x05, 0xFF, 0xFF, 0x0C, 0x00}};
    ASSERT_EQ(0, b.updateSense());
    EXPECT_DOUBLE_EQ(6553.5, b.senseVolt());
    EXPECT_DOUBLE_EQ(1.2, b.senseCurrent());
    EXPECT_EQ("RESP [MOD=00, STATUS=05 DATA=FFFF 000C] (mod=Default, status=[BadCmd Spark1 ])", b.lines.back());
    b.replies = {{0, 0xFF, 0, 0, 0, 0}};
    // Both outputs may be null: the reply is still read and logged, which is all this step checks.
    b.readSense(nullptr, nullptr);
    EXPECT_EQ("RESP [MOD=00, STATUS=FF DATA=0000 0000] (mod=Default, status=[BadCmd PolarityNeg Spark1 RawData "
              "LutsErr LoadEnabled Reserved1 Reserved2 ])",
              b.lines.back());

    // The first word is the build number or the year, and the two bytes after it are read last
    // byte first. So 0x07E7, 0C, 1F gives 2023, month 12, day 31, printed as 31.12.2023.
    b.replies = {{2, 0, 0x07, 0x00, 0x02, 0x01}, {3, 0, 0xE7, 0x07, 0x0C, 0x1F}};
    EXPECT_EQ("Firmware 01.02.0007", b.readFirmware());
    EXPECT_EQ("CalibDate 31.12.2023", b.readCalibDate());

    // Byte form: the identification read; unknown modes have no name.
    b.replies = {{5, 0, BM_KNOWN_SEQ[0], BM_KNOWN_SEQ[1], BM_KNOWN_SEQ[2], BM_KNOWN_SEQ[3]}, {6, 0x20, 1, 2, 3, 4}};
    EXPECT_TRUE(b.checkBiasModuleConnected());
    // Four two-digit bytes with three blanks take 11 characters, and the terminating zero makes
    // 12. The text is built from BM_KNOWN_SEQ, so the expected line follows that constant.
    char known[12];
    std::snprintf(known, sizeof(known), "%02X %02X %02X %02X", BM_KNOWN_SEQ[0], BM_KNOWN_SEQ[1], BM_KNOWN_SEQ[2],
                  BM_KNOWN_SEQ[3]);
    EXPECT_EQ(std::string("RESP [MOD=05, STATUS=00 DATA=") + known + "] (mod=KnownSeq, status=[])", b.lines.back());
    unsigned char mode = 0, status = 0, d[4] = {0};
    // Takes the second queued reply, of mode 6. The byte form logs the data as four single bytes,
    // not as two words, and status 0x20 is bit 5, LoadEnabled.
    ASSERT_EQ(0, b.readFrame(&mode, &status, &d[0], &d[1], &d[2], &d[3]));
    EXPECT_EQ(6, mode);
    EXPECT_EQ(0x20, status);
    EXPECT_EQ(4, d[3]);
    EXPECT_EQ("RESP [MOD=06, STATUS=20 DATA=01 02 03 04] (mod=, status=[LoadEnabled ])", b.lines.back());

    // One byte different is another device.
    Frame other{5, 0, BM_KNOWN_SEQ[0], BM_KNOWN_SEQ[1], BM_KNOWN_SEQ[2], static_cast<unsigned char>(BM_KNOWN_SEQ[3] ^ 1)};
    b.replies = {other};
    EXPECT_FALSE(b.checkBiasModuleConnected());
}

// Shows how codes change on the way up: a single frame passes on the write's own code but turns a
// read failure into -1, while the mode reads report the stage that failed.
TEST(BiasMod, FailuresKeepOutputs)
{
    // A failing write ends the command with its code; a failing read gives -1.
    RecordingBias w;
    w.failWriteFrom = 0;
    EXPECT_EQ(-7, w.setVolts(5.0));
    unsigned short word = 0x55;
    EXPECT_EQ(-7, w.readFrame(nullptr, nullptr, &word, nullptr));
    RecordingBias r;
    r.failReadFrom = 0;
    EXPECT_EQ(-1, r.readFrame(nullptr, nullptr, &word, nullptr));
    // The word still holds its starting value after both the failed write and the failed read.
    EXPECT_EQ(0x55, word);

    struct Case {
        int failWriteFrom, failReadFrom;
        bool failNoCmd;
        // -1 means that the SetMode write failed; -2 means that the fetch after it failed, either
        // in its NoCmd write or in reading the reply.
        int rc;
    } cases[] = {{0, 1 << 30, false, -1}, {1 << 30, 1 << 30, true, -2}, {1 << 30, 0, false, -2}};
    for (const Case& c : cases) {
        RecordingBias b;
        b.failWriteFrom = c.failWriteFrom;
        b.failReadFrom = c.failReadFrom;
        b.failNoCmd = c.failNoCmd;
        // These replies would decode to 0.1 for both values, so finding 7 and 8 afterwards proves
        // that no reply data reached the outputs.
        b.replies = {{1, 0, 1, 0, 1, 0}, {0, 0, 1, 0, 1, 0}};
        double lo = 7, hi = 8;
        EXPECT_EQ(c.rc, b.readRange(&lo, &hi));
        EXPECT_EQ(c.rc, b.readSense(&lo, &hi));
        EXPECT_EQ(7, lo);
        EXPECT_EQ(8, hi);
        EXPECT_EQ("", b.readFirmware());
        EXPECT_EQ("", b.readCalibDate());
        EXPECT_FALSE(b.checkBiasModuleConnected());
    }
}

// Only logDbg is overridden, so the base class's own transfers run: they report success and the
// replies read as zeros. Start-up therefore returns 0 although no module is recognised.
TEST(BiasMod, BaseClassReadsZeroReplies)
{
    struct LinesOnly : BiasMod {
        void logDbg(std::string text) override { lines.push_back(text); }
        std::vector<std::string> lines;
    } b;
    EXPECT_EQ(0, b.setVolts(50.0));
    EXPECT_EQ(0, b.initialize());
    EXPECT_FALSE(b.biasModulePresent());
    EXPECT_EQ("Firmware 00.00.0000", b.firmware()); // the answer is kept, recognised or not
    EXPECT_EQ(0.0, b.biasMax());
    // The last line belongs to the closing SetFlagRaw command, which reads no reply, so the line
    // before it is that of the last reply.
    EXPECT_EQ("RESP [MOD=00, STATUS=00 DATA=0000 0000] (mod=Default, status=[])", b.lines[b.lines.size() - 2]);
    EXPECT_EQ("CMD  [CMD=03, DATA=00 00 00 00] (cmd=SetFlagRaw)", b.lines.back());
}

// Runs start-up through the bridge, first on a module with its own settings, then on modules that
// are foreign, absent or stuck. The settings must be made before initialize(), which reads and
// keeps them.
TEST(BiasMod, InitializeOnTheSimulatedModule)
{
    SimBiasModule module;
    module.setFirmware(3, 4, 17);
    module.setCalibDate(1, 6, 2024);
    module.setRange(-200.0, 150.5);
    module.setBusyPolls(2);
    SimBridgeBias bias(module);
    EXPECT_EQ(0, bias.initialize());
    EXPECT_TRUE(bias.biasModulePresent());
    EXPECT_EQ("Firmware 03.04.0017", bias.firmware());
    EXPECT_EQ("CalibDate 01.06.2024", bias.calibDate());
    EXPECT_DOUBLE_EQ(-200.0, bias.biasMin());
    EXPECT_DOUBLE_EQ(150.5, bias.biasMax());
    ASSERT_EQ(9u, module.frames().size()); // four mode reads (SetMode, NoCmd), one flag
    EXPECT_EQ((SimBiasModule::Frame{0xAA, 0x03, 0, 0, 0, 0}), module.frames().back());

    // Voltage set and read back: the magnitude, polarity in the status.
    ASSERT_EQ(0, bias.setVolts(-80.0));
    // The module holds the signed value, -80.0 V as -800 tenths, while the sense read below gives
    // 80.0 without the sign.
    EXPECT_EQ(-800, module.voltageTenths());
    ASSERT_EQ(0, bias.updateSense());
    EXPECT_DOUBLE_EQ(80.0, bias.senseVolt());
    // Until this call the module reported the voltage that had been set; from here on it reports
    // these readings instead.
    module.setSense(12.3, 4.5);
    ASSERT_EQ(0, bias.updateSense());
    EXPECT_DOUBLE_EQ(12.3, bias.senseVolt());
    EXPECT_DOUBLE_EQ(4.5, bias.senseCurrent());

    // Every step runs whatever the identification gave. A module answering
    // another identification is not recognised but keeps its answers, range
    // included, so that its bias can still be set; one that answers zeros
    // (absent) or never answers keeps a range of 0 to 0.
    struct Case {
        const char* name;
        std::function<void(SimBiasModule&)> setUp;
        // An absent module still gives 0, because its transfers succeed and merely carry zeros.
        // The code is -2 only when the replies cannot be read.
        int rc;
        const char* firmware;
        double min, max;
    };
    const Case cases[] = {
        {"other identification", [](SimBiasModule& m) { m.setIdentification({1, 2, 3, 4}); }, 0,
         "Firmware 01.02.0007", -500.0, 500.0},
        {"absent", [](SimBiasModule& m) { m.setPresent(false); }, 0, "Firmware 00.00.0000", 0.0, 0.0},
        {"for ever busy", [](SimBiasModule& m) { m.setBusyPolls(-1); }, -2, "", 0.0, 0.0},
    };
    for (const Case& c : cases) {
        // Each case has its own module, so the frame count starts at zero and no setting carries
        // over from the case before.
        SimBiasModule m;
        c.setUp(m);
        SimBridgeBias b(m);
        EXPECT_EQ(c.rc, b.initialize()) << c.name;
        EXPECT_FALSE(b.biasModulePresent()) << c.name;
        EXPECT_EQ(c.firmware, b.firmware()) << c.name;
        EXPECT_DOUBLE_EQ(c.min, b.biasMin()) << c.name;
        EXPECT_DOUBLE_EQ(c.max, b.biasMax()) << c.name;
        // The count is nine even for the module that stays busy: each frame is sent before its
        // reply is polled, and a failed read does not stop the steps that follow.
        ASSERT_EQ(9u, m.frames().size()) << c.name;
        EXPECT_EQ((SimBiasModule::Frame{0xAA, 0x03, 0, 0, 0, 0}), m.frames().back()) << c.name;
    }
}

} // namespace
