// The four-chip Timepix3 device: start-up, chip numbering, settings and the
// failures of initialisation, against the simulated four-chip board.
#include "Tpx3QuadRig.h"

#include "tpx3/Tpx3CmdMgrQuad.h"

#include <algorithm>

using HwKyz::Tpx3DevQuad;

namespace {

// Brings the four-chip device up on simulated boards with different chips present and checks what
// it then reports: chip order, channel masks, parameters, log path and errors. Each test builds a
// rig from a mask of occupied positions, changes the board before init() where it needs a fault,
// and reads the outcome from the device, its debug log or the host. A failed start shows in
// different ways: init() may fail, or return 0 and leave the device unconnected, or connected but
// not ready. These names are indexed by board position, not by logical chip number.
const char* const CHIP_NAMES[4] = {"A01-W0011", "B02-W0012", "C03-W0013", "D04-W0014"};

std::vector<std::string> chipIds(Tpx3DevQuad& dev)
{
    rv::StrList list;
    dev.chipIDList(&list);
    std::vector<std::string> out;
    for (u32 i = 0; i < list.size(); i++)
        out.push_back(list.get(i));
    return out;
}

} // namespace

struct InitCase {
    // One bit per board position that holds a chip.
    unsigned present;
    // One byte per position, lowest byte first, holding the channels used by that chip. The cases
    // show the share per chip shrinking as chips are added: five channels (0x1F) for one chip,
    // four (0x0F) for two, two (0x03) for four.
    u32 chanMask;
    // In position order with the absent chips left out; the index here is the logical chip number.
    std::vector<std::string> ids;
    // The command manager's mask for addressing all chips at once: one bit per position, so it
    // equals the present mask in each case.
    u32 allChips;
};

class QuadInit : public ::testing::TestWithParam<InitCase> {};

TEST_P(QuadInit, ChipsFoundSynchronisedAndNumberedInPositionOrder)
{
    const InitCase& c = GetParam();
    Tpx3QuadRig rig(c.present);
    // Empty positions get a name too, so the cases with fewer chips would show an ID reported from
    // the wrong position.
    for (unsigned p = 0; p < 4; p++)
        rig.board.setChipId(p, SimTpx3Chip::chipIdFromName(CHIP_NAMES[p]));
    ASSERT_EQ(0, rig.init()) << rig.dev->lastError();
    Tpx3DevQuad& dev = *rig.dev;
    EXPECT_TRUE(dev.isConnected());
    EXPECT_TRUE(dev.isReady()) << dev.lastError();
    EXPECT_EQ(c.chanMask, dev.channelMask());
    EXPECT_EQ(c.allChips, dev.commandManager()->getAllChipMask());

    std::vector<std::string> ids = chipIds(dev);
    ASSERT_EQ(c.ids.size(), ids.size());
    for (size_t i = 0; i < ids.size(); i++)
        EXPECT_EQ(c.ids[i], ids[i]) << i;

    rv::_DevInfo info{};
    dev.devInfo(&info);
    EXPECT_EQ(42u, info.serialNumber);
    EXPECT_STREQ("Quorlen", info.ifaceName);
    rv::_DevMpxInfo mpx{};
    dev.devMpxInfo(&mpx);
    EXPECT_EQ(c.ids.size(), mpx.chipCount);
    // Each chip contributes 65536 pixels, so the two-chip board reports 131072.
    EXPECT_EQ(c.ids.size() * 65536, mpx.pixelCount);
    EXPECT_DOUBLE_EQ(-500.0, mpx.biasMin); // the simulated module's range
    EXPECT_DOUBLE_EQ(500.0, mpx.biasMax);
    // The serial number 42 is padded to four digits in the file name.
    EXPECT_EQ(rig.host.logPath("kyztpx3_0042.log"), dev.debugLogPath());
    // The same count for one, two and four chips: the parameter list does not shrink with absent
    // chips.
    EXPECT_EQ(30u, dev.parameters()->count());
    ASSERT_NE(nullptr, rig.param("ChanMask"));
    // A normal start shows the user no message.
    EXPECT_EQ(rig.host.guiObject().count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Boards, QuadInit,
                         ::testing::Values(InitCase{0xF, 0x03030303, {CHIP_NAMES[0], CHIP_NAMES[1], CHIP_NAMES[2], CHIP_NAMES[3]}, 0xF},
                                           InitCase{0x5, 0x000F000F, {CHIP_NAMES[0], CHIP_NAMES[2]}, 0x5},
                                           InitCase{0x2, 0x00001F00, {CHIP_NAMES[1]}, 0x2}));

namespace {

// The host parameters as the device publishes them: name, type,
// description, flags (1 information, 2 settable) and the first value where
// it does not depend on readings ("" = not checked).
struct QuadParamRow {
    const char* name;
    _DataType type;
    const char* description;
    u32 flags;
    const char* value;
};

// Turns a value into the text used in the table, with booleans as words and integers in decimal. A
// type without a case gives "?", which matches no expected value and so fails the row.
std::string quadParamValueText(const rv::IParam& p)
{
    switch (p.type()) {
    case DT_STRING:
        return p.getString();
    case DT_BOOL:
        return p.getBOOL() ? "true" : "false";
    case DT_BYTE:
        return std::to_string(p.getByte());
    case DT_U16:
        return std::to_string(p.getU16());
    case DT_U32:
        return std::to_string(p.getU32());
    case DT_DOUBLE:
        return std::to_string(p.getDouble());
    default:
        return "?";
    }
}

} // namespace

TEST(QuadDev, ParametersWithTheirTypesDescriptionsAndFlags)
{
    Tpx3QuadRig rig(0xF);
    // The IsMaster row below expects "Yes" because of this status.
    rig.board.setBoardStatus(1); // the trigger master
    ASSERT_EQ(0, rig.init());
    // Masks are published as hexadecimal text without leading zeros, so 0x03030303 reads
    // "0x3030303". A new or changed device parameter needs its row changed here, since both the
    // number of rows and their texts are compared.
    const QuadParamRow rows[] = {
        {"HwLibVer", DT_STRING, "Library Version", 1, "Version 3.0 (Nov 28 2024)"},
        {"Firmware", DT_STRING, "Fimware version", 1, ""},
        {"DeviceName", DT_STRING, "Device Name", 1, ""},
        {"BiasFirmware", DT_STRING, "Bias Module Firmware", 1, ""},
        {"BiasCalibDate", DT_STRING, "Bias Module Calibration Date", 1, ""},
        {"DebugLog", DT_BOOL, "Debug log file", 2, "false"},
        {"DDBlockSize", DT_U32, "Data Driven Read Block Size", 2, "50"},
        {"DDBuffSize", DT_U32, "Data Driven Buffer Size", 2, "600"},
        {"DDDummyDataSpeed", DT_U16, "Data Driven Dummy data speed", 2, "24831"},
        {"BlockCount", DT_U32, "Measured block count", 2, ""},
        {"ProcessData", DT_BOOL, "Process Data", 2, "true"},
        {"DummyAcqNegativePolarity", DT_BOOL, "Dummy Acquisition For negative polarity sensors", 2, "true"},
        {"BiasSenseVoltage", DT_DOUBLE, "Bias Sense Voltage", 1, ""},
        {"BiasSenseCurrent", DT_DOUBLE, "Bias Sense Current", 1, ""},
        {"ChanMask", DT_STRING, "Active channels mask", 1, "0x3030303"},
        {"ChipChanMask", DT_STRING, "Available chip channles", 1, "0x3"},
        {"ReadoutClock", DT_U32, "Readout clock in MHz", 1, "320"},
        {"TrgStg", DT_BYTE,
         "Settings of trigger (0=logical 0, 1 = logical 1, 2 = rising edge, 3 = falling edge)", 2, "3"},
        {"TrgMulti", DT_BOOL, "Multiple Pulse Trigger", 2, "false"},
        {"TrgT0SyncReset", DT_BOOL, "Reset TOA counter and shutter during measurement on trigger", 2, "false"},
        {"TrgTimestamp", DT_BOOL, "Sends TPX3 global TOA on trigger", 2, "false"},
        {"TrgReady", DT_BOOL, "Use trigger ready singnal for synchronization", 2, "false"},
        {"TrgCmos", DT_BOOL, "Use CMOS trigger input signal for synchronization instead of LVDS", 2, "false"},
        {"Chip0Temperature", DT_DOUBLE, "Temperature Chip 0 (deg. C) from TPX3", 1, ""},
        {"Chip1Temperature", DT_DOUBLE, "Temperature Chip 1 (deg. C) from TPX3", 1, ""},
        {"Chip2Temperature", DT_DOUBLE, "Temperature Chip 2 (deg. C) from TPX3", 1, ""},
        {"Chip3Temperature", DT_DOUBLE, "Temperature Chip 3 (deg. C) from TPX3", 1, ""},
        {"DacBandGap", DT_DOUBLE, "Dac Band Gap", 1, ""},
        {"DacTemp", DT_DOUBLE, "Dac Temp", 1, ""},
        {"IsMaster", DT_STRING, "Master Device", 1, "Yes"},
    };
    // The loop finds missing or altered parameters; this comparison also finds extra ones.
    EXPECT_EQ(sizeof rows / sizeof rows[0], rig.dev->parameters()->count());
    for (const QuadParamRow& r : rows) {
        SCOPED_TRACE(r.name);
        rv::IParam* p = rig.param(r.name);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(r.type, p->type());
        EXPECT_STREQ(r.description, p->description());
        EXPECT_EQ(r.flags, p->flags());
        if (*r.value) {
            EXPECT_EQ(r.value, quadParamValueText(*p));
        }
    }
}

TEST(QuadDev, ChipTablesCountOnlyChipsWithChannels)
{
    Tpx3QuadRig rig(0x2);
    ASSERT_EQ(0, rig.init());
    Tpx3DevQuad& dev = *rig.dev;
    // The index of a position is the number of chips with channels below it. With a chip in
    // position 1 alone, positions 0 and 1 give 0, and positions 2 and 3 give 1. An absent position
    // therefore gets an index as well, so the result does not tell whether a chip is there.
    EXPECT_EQ((std::vector<u32>{0, 0, 1, 1}),
              (std::vector<u32>{dev.chipToIndex(0), dev.chipToIndex(1), dev.chipToIndex(2), dev.chipToIndex(3)}));
    EXPECT_EQ(1u, dev.indexToChip(0));
    // A clear bit marks a chip as present. 0b1110 leaves position 0, which gets five channels; 0
    // means four chips with two channels each; 0b1010 leaves positions 0 and 2 with four each. The
    // answer follows the argument, not the chip this rig holds in position 1.
    EXPECT_EQ(0x0000001Fu, dev.chanMaskFromPowerGood(0b1110));
    EXPECT_EQ(0x03030303u, dev.chanMaskFromPowerGood(0));
    EXPECT_EQ(0x000F000Fu, dev.chanMaskFromPowerGood(0b1010));
}

TEST(QuadDev, DeviceIdWithoutSerialAndHostileSerialText)
{
    {
        Tpx3QuadRig plain;
        // Without a serial in the text the device reports number 1, and the log name carries "001"
        // instead of a four-digit number.
        plain.board.setBoardDeviceID("QuorQuad KX7");
        ASSERT_EQ(0, plain.init());
        rv::_DevInfo info{};
        plain.dev->devInfo(&info);
        EXPECT_EQ(1u, info.serialNumber);
        EXPECT_EQ(plain.host.logPath("kyztpx3_001.log"), plain.dev->debugLogPath());
    }

    // A serial text from the board cannot move the debug log elsewhere.
    Tpx3QuadRig hostile;
    hostile.board.setBoardDeviceID("QuorQuad KX7 WA sn: ../../x");
    ASSERT_EQ(0, hostile.init());
    const std::string path = hostile.dev->debugLogPath();
    const std::string dir = hostile.host.logsDir();
    // Found at index 0, meaning the path begins with the logs directory and the usual file prefix.
    ASSERT_EQ(0u, path.find(dir + "/kyztpx3_")) << path;
    // The search starts behind the separator that follows the directory, so any further slash
    // would mean the serial text had added a path component.
    EXPECT_EQ(std::string::npos, path.find('/', dir.size() + 1)) << path;
}

TEST(QuadDev, MissingImageLeavesTheDeviceUnconnected)
{
    Tpx3QuadRig rig(0xF, "", false);
    // A missing image is not a failure of init() itself: it returns 0, and the problem shows in
    // isConnected(), lastError() and the -1 from later calls.
    EXPECT_EQ(0, rig.init());
    EXPECT_FALSE(rig.dev->isConnected());
    EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find("Cannot find firmware file"));
    EXPECT_EQ(-1, rig.dev->setDac(0, 0, 10));
}

TEST(QuadDev, BoardThatDoesNotOpenFailsInitialisation)
{
    Tpx3QuadRig rig;
    rig.board.refuseOpen(true);
    // Unlike a missing image, a board that cannot be opened makes init() return an error.
    EXPECT_NE(0, rig.init());
    EXPECT_NE(std::string::npos, std::string(rig.dev->lastError()).find("Cannot open device"));
}

TEST(QuadDev, LinksThatNeverSyncLeaveAConnectedDeviceWithoutChip)
{
    Tpx3QuadRig rig(0x5);
    // Covers both chips of this board, so no link is left to work with.
    rig.board.setLinksNeverSync(0x5);
    EXPECT_EQ(0, rig.init());
    // The board itself was opened, so the device counts as connected; isReady() is what tells
    // whether chips can be used.
    EXPECT_TRUE(rig.dev->isConnected());
    EXPECT_FALSE(rig.dev->isReady());
    EXPECT_NE(std::string::npos, rig.debugLog().find("Cannot setup device."));
    EXPECT_STREQ("No chip connected.", rig.dev->lastError());
    EXPECT_EQ(-1, rig.dev->setDac(0, 1, 5));
    // The refused setDac() has replaced the error text left by the initialisation.
    EXPECT_STREQ("Device not connected or no chip", rig.dev->lastError());
}

TEST(QuadDev, ChanMaskOnlySettingsSkipDetectionAndPruneUnsyncedChips)
{
    // All four chips asked for, two present: the first attempt fails, the
    // absent chips are dropped and the second attempt succeeds.
    Tpx3QuadRig rig(0x6, "[Settings]\nChanMask=0x03030303\n");
    ASSERT_EQ(0, rig.init());
    EXPECT_TRUE(rig.dev->isReady()) << rig.dev->lastError();
    // The bytes of positions 1 and 2 are kept as they were asked for, two channels each. Detection
    // would have given two chips four channels each, so this value also shows that it did not run.
    EXPECT_EQ(0x00030300u, rig.dev->channelMask());
    EXPECT_EQ(2u, rig.dev->chipCount());
    EXPECT_NE(std::string::npos, rig.debugLog().find("New mask based on synced channels: 0x00030300"));
}

TEST(QuadDev, GivenChipChanMaskIsUsedByTheDetection)
{
    Tpx3QuadRig rig(0x5, "[Settings]\nChanMask=0x1\nChipChanMask=0x7\nClkPhaseShift=9\n");
    ASSERT_EQ(0, rig.init());
    // The detected chips in positions 0 and 2 each get the given 0x7 in place of the usual 0xF for
    // two chips; the ChanMask of 0x1 does not limit the result.
    EXPECT_EQ(0x00070007u, rig.dev->channelMask());
    EXPECT_EQ(4u, rig.dev->clockPhaseShift()); // beyond the column table: the largest valid shift
}

TEST(QuadDev, Usb2PortShowsOneMessageAndWorks)
{
    Tpx3QuadRig rig(0x1);
    // The slower port is reported to the user once, but must not keep the device from becoming
    // ready.
    rig.board.setUsbSpeed(OK_USBSPEED_HIGH);
    ASSERT_EQ(0, rig.init());
    EXPECT_EQ(1u, rig.host.guiObject().count());
    EXPECT_STREQ("QuorQuad", rig.host.guiObject().last().title.c_str());
    EXPECT_TRUE(rig.dev->isReady());
}

TEST(QuadDev, AbsentBiasModuleGivesNoRangeAndRefusesBias)
{
    Tpx3QuadRig rig(0x1);
    rig.board.setBiasModulePresent(false);
    // The bias module is optional: initialisation succeeds without it, and its absence is noted in
    // the debug log.
    ASSERT_EQ(0, rig.init());
    rv::_DevMpxInfo mpx{};
    rig.dev->devMpxInfo(&mpx);
    // Both limits stay at 0 without a module, where the simulated module would give -500 and 500.
    EXPECT_EQ(0.0, mpx.biasMin);
    EXPECT_EQ(0.0, mpx.biasMax);
    EXPECT_NE(std::string::npos, rig.debugLog().find("Bias module not connected"));
    EXPECT_EQ(-1, rig.dev->setBias(10.0));
    EXPECT_STREQ("Bias module not present.", rig.dev->lastError());
}
