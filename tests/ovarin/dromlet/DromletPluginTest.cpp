// ctest-labels: threaded
// The Dromlet table of the plug-in, driven through the C driver as the
// program drives it: discovery, the device record, hardware items, device
// calls and the frame handshake on simulated older-firmware serial boards.
#include "DromletDriver.h"
#include "TestTmp.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "ovarin/oldfw/SimFrameBoard.h"
#include "rv/IHwLib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char* const NAME_A = "Brastel Ovarin KH8A: 0101";
const char* const NAME_B = "Brastel Ovarin KH8A: 0102";

// The plug-in and two boards for the whole program: the library keeps its
// devices once found. It runs in a temporary directory, where the
// stand-alone host keeps its relative folders.
class Dromlet : public ::testing::Test {
protected:
    // A failed ASSERT only leaves this function. The table pointer then stays null, and SetUp
    // fails each test on it instead of calling through it.
    static void SetUpTestSuite()
    {
        char cwd[4096];
        ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
        // Kept only once getcwd has succeeded; an empty string tells the tear-down that there is
        // no directory to go back to.
        startDir = cwd;
        scratch = new TestScratchDir("dromlet");
        ASSERT_EQ(0, chdir(scratch->path().c_str()));
        // the libftdi1 stand-in goes first, for the plug-in to bind to it
        ASSERT_NE(nullptr, dlopen(FTDIFAKE_PATH, RTLD_NOW | RTLD_GLOBAL)) << dlerror();
        boards = new SimFtdiBoardSet;
        for (const char* name : {NAME_A, NAME_B}) {
            SimFrameBoard& b = boards->add<SimFrameBoard>(name, 1u, false);
            b.setTimeScale(0.01);
            // The acquisition tests look for this 5 in their pixels, in buffers that they mostly
            // fill with -1 beforehand.
            b.setExposureCounts(5);
            if (!boardA)
                boardA = &b;
        }
        // Starts as an empty string, so it can be printed even if the loader leaves no text.
        char err[256] = "";
        ASSERT_EQ(0, dromletLoad(OVARIN_PLUGIN_PATH, &plugin, err, sizeof err)) << err;
        // Set last: a non-null table means that the whole set-up succeeded.
        f = plugin.funcs;
    }
    static void TearDownTestSuite()
    {
        int idx[4];
        // Capacity on the way in, number of devices found on the way out.
        int count = 4;
        if (f)
            f->hwFindDevices(idx, &count); // the adapters of closed devices are made anew
        // Closes by position, which is the same as idx[i] because the boards are listed as 0 and
        // 1.
        for (int i = 0; f && i < count; i++)
            f->hwCloseDevice(i);
        // the table never closes the library: its devices go with close
        auto entry = reinterpret_cast<rv::IHwLib* (*)()>(dlsym(plugin.handle, "rvGetHwLib"));
        if (entry && entry())
            entry()->close();
        // Comes after the library's close, which still needs the plug-in's code in memory.
        dromletUnload(&plugin);
        f = nullptr;
        // The boards outlive the plug-in, whose open devices talk to them.
        delete boards;
        boards = nullptr;
        // Leaves the scratch directory before it is deleted. The negation uses the result, since a
        // cast to void alone does not quiet every compiler about an ignored chdir.
        if (!startDir.empty())
            (void)!chdir(startDir.c_str());
        delete scratch;
        scratch = nullptr;
    }
    void SetUp() override
    {
        ASSERT_NE(nullptr, f);
        int idx[4];
        int count = 4;
        ASSERT_EQ(0, f->hwFindDevices(idx, &count));
        ASSERT_EQ(2, count);
    }
    // The board of device 0 (the library lists the boards in order).
    static SimFrameBoard& board0() { return *boardA; }
    // Counts the frames with this command byte among those the board has recorded. Earlier tests'
    // frames may be among them, so callers take the count before and after a call and compare.
    static size_t framesWith(SimFrameBoard& b, uint8_t cmd)
    {
        size_t n = 0;
        for (const SimFrame& fr : b.frames())
            n += fr.cmd == cmd;
        return n;
    }

    // Static because the suite functions have no test object; the raw pointers are released in
    // TearDownTestSuite.
    static std::string startDir;
    static TestScratchDir* scratch;
    static SimFtdiBoardSet* boards;
    // Borrowed from the board set, so it is not deleted by itself.
    static SimFrameBoard* boardA;
    static DromletPlugin plugin;
    static Mpx2Funcs* f;
};

std::string Dromlet::startDir;
TestScratchDir* Dromlet::scratch = nullptr;
SimFtdiBoardSet* Dromlet::boards = nullptr;
SimFrameBoard* Dromlet::boardA = nullptr;
DromletPlugin Dromlet::plugin{};
Mpx2Funcs* Dromlet::f = nullptr;

TEST_F(Dromlet, DiscoveryAsksForRoomThenListsBothBoardsOnce)
{
    // The marker -5 is no valid index, so finding it afterwards shows that the refused call left
    // the array alone.
    int idx[2] = {-5, -5};
    int count = 0;
    EXPECT_EQ(-1, f->hwFindDevices(idx, &count));
    EXPECT_EQ(2, count);
    EXPECT_EQ(-5, idx[0]);
    // Repeated discovery must not list the boards a second time: the count stays 2 and the indices
    // stay 0 and 1.
    for (int round = 0; round < 3; round++) {
        count = 2;
        ASSERT_EQ(0, f->hwFindDevices(idx, &count));
        EXPECT_EQ(2, count);
        EXPECT_EQ(0, idx[0]);
        EXPECT_EQ(1, idx[1]);
    }
    // The count is still 2 from the last round, so the null array is the only reason left for the
    // refusal.
    EXPECT_EQ(-1, f->hwFindDevices(nullptr, &count));
    EXPECT_EQ(-1, f->hwFindDevices(idx, nullptr));
    count = -1;
    EXPECT_EQ(-1, f->hwFindDevices(idx, &count));
}

// Reads the record as raw bytes at fixed offsets, so a shifted field is caught even if the test
// and the plug-in are built with the same changed structure.
TEST_F(Dromlet, DeviceRecordHoldsTheValuesAtTheirOffsets)
{
    ASSERT_EQ(0, f->hwInit(0));
    unsigned char rec[208];
    // A field the call does not write would read as 0xABABABAB and could not pass for an expected
    // 0, such as the one at offset 108.
    std::memset(rec, 0xAB, sizeof rec);
    ASSERT_EQ(0, f->hwGetDevInfo(0, reinterpret_cast<_DevInfoPix*>(rec)));
    // Copies the bytes out because a plain byte array promises no alignment for an unsigned or a
    // double.
    auto u32at = [&](size_t o) { unsigned v; std::memcpy(&v, rec + o, 4); return v; };
    auto f64at = [&](size_t o) { double v; std::memcpy(&v, rec + o, 8); return v; };
    EXPECT_EQ(65536u, u32at(0));
    EXPECT_EQ(256u, u32at(4));
    EXPECT_EQ(1u, u32at(8));
    EXPECT_EQ(1u, u32at(12));
    EXPECT_EQ(3u, u32at(16));
    char ids[256];
    unsigned size = sizeof ids;
    ASSERT_EQ(0, f->hwGetChipIDs(0, ids, &size));
    EXPECT_STREQ(ids, reinterpret_cast<const char*>(rec + 20));
    // Without this, two empty texts would satisfy the comparison above.
    EXPECT_NE('\0', rec[20]);
    // The record holds a pointer here, not the text. With 8-byte pointers it fills offsets 88 to
    // 95, and the next value checked is at 96.
    const char* iface;
    std::memcpy(&iface, rec + 88, sizeof iface);
    ASSERT_NE(nullptr, iface);
    EXPECT_STREQ("OVARin", iface);
    // Pairs of offset and expected value: {112, 193} wants 193 in the four bytes from offset 112.
    const unsigned u32s[][2] = {{96, 14}, {100, 1}, {104, 1}, {108, 0}, {112, 193}, {116, 1}, {160, 65536}};
    for (const auto& c : u32s)
        EXPECT_EQ(c[1], u32at(c[0])) << "offset " << c[0];
    // The doubles lie at multiples of 8, so after the 4-byte value at 160 the next one is at 168.
    const std::pair<size_t, double> f64s[] = {{120, 30.0}, {128, 0.0},   {136, 1e-7},     {144, 1e8},
                                              {152, 1e-7}, {168, 1.6}, {176, 0.000236}};
    for (const auto& c : f64s)
        EXPECT_DOUBLE_EQ(c.second, f64at(c.first)) << "offset " << c.first;
    // With two devices the valid indices are 0 and 1, so 2 and -1 are the nearest values outside.
    EXPECT_EQ(-1, f->hwInit(2));
    EXPECT_EQ(-1, f->hwInit(-1));
    EXPECT_EQ(-1, f->hwGetDevInfo(0, nullptr));
}

TEST_F(Dromlet, HardwareItemsSizeAndReachTheBoard)
{
    EXPECT_EQ(2, f->hwGetHwInfoCount());
    for (int item = 0; item < 2; item++) {
        // Zeroed, so the data pointer is null. With size 0 the call answers -2 and gives the
        // needed size, 8 bytes for a double, along with flags and type.
        ItemInfo info{};
        int size = 0;
        EXPECT_EQ(-2, f->hwGetHwInfo(0, item, &info, &size));
        EXPECT_EQ(8, size);
        EXPECT_EQ(7u, info.flags);
        EXPECT_EQ(11, info.type);
        // A size that is neither 0 nor enough gives -1, unlike the size query above.
        size = 4;
        EXPECT_EQ(-1, f->hwGetHwInfo(0, item, &info, &size));
        unsigned flags = 0;
        EXPECT_EQ(0, f->hwGetHwInfoFlags(0, item, &flags));
        EXPECT_EQ(7u, flags);
    }
    ItemInfo info{};
    double value = 0;
    info.data = &value;
    // Not set again before the second read, which relies on the first one leaving 8 here.
    int size = 8;
    ASSERT_EQ(0, f->hwGetHwInfo(0, 0, &info, &size));
    EXPECT_STREQ("HV", info.name);
    EXPECT_STREQ("Bias voltage [V]", info.description);
    EXPECT_DOUBLE_EQ(5.0, value);
    ASSERT_EQ(0, f->hwGetHwInfo(0, 1, &info, &size));
    EXPECT_STREQ("Timepix clock", info.name);
    EXPECT_STREQ("Timepix clock (in MHz)", info.description);
    EXPECT_DOUBLE_EQ(10.0, value);
    EXPECT_EQ(-1, f->hwGetHwInfo(0, 2, &info, &size));

    SimFrameBoard& b = board0();
    // Taken before the writes, so that each accepted write shows as exactly one more frame of its
    // command.
    const size_t bias = framesWith(b, 0x07), clock = framesWith(b, 0x08);
    double volts = 40.0;
    EXPECT_EQ(0, f->hwSetHwInfo(0, 0, &volts, 8));
    EXPECT_EQ(bias + 1, framesWith(b, 0x07));
    // Four bytes cannot hold a double: the answer is -2, and the unchanged count shows that
    // nothing was sent.
    EXPECT_EQ(-2, f->hwSetHwInfo(0, 0, &volts, 4));
    EXPECT_EQ(bias + 1, framesWith(b, 0x07));
    double mhz = 24.0;
    EXPECT_EQ(0, f->hwSetHwInfo(0, 1, &mhz, 8));
    EXPECT_EQ(clock + 1, framesWith(b, 0x08));
    EXPECT_EQ(-1, f->hwSetHwInfo(0, 2, &mhz, 8));
    EXPECT_EQ(-1, f->hwSetHwInfo(0, 0, nullptr, 8));
    EXPECT_EQ(-1, f->hwSetHwInfo(0, 0, &volts, -8));
    EXPECT_EQ(-1, f->hwSetHwInfo(5, 0, &volts, 8));
    EXPECT_EQ(-1, f->hwGetHwInfoFlags(0, 0, nullptr));
}

TEST_F(Dromlet, DeviceCallsReachTheDevice)
{
    ASSERT_EQ(0, f->hwInit(0));
    // chip IDs: the size first, then the texts
    unsigned size = 0;
    // The size query: no buffer and size 0 fail, but the needed length, with its closing zero, is
    // stored.
    EXPECT_EQ(-1, f->hwGetChipIDs(0, nullptr, &size));
    ASSERT_GT(size, 1u);
    std::vector<char> ids(size);
    // One byte short is refused as well, and the needed size is written back over the value passed
    // in.
    unsigned small = size - 1;
    EXPECT_EQ(-1, f->hwGetChipIDs(0, ids.data(), &small));
    EXPECT_EQ(size, small);
    ASSERT_EQ(0, f->hwGetChipIDs(0, ids.data(), &size));
    EXPECT_EQ(size, std::strlen(ids.data()) + 1);
    EXPECT_EQ(-1, f->hwGetChipIDs(0, ids.data(), nullptr));

    std::vector<unsigned short> dacs(14, 100);
    // Four bits hold at most 15, so the 100 used for the other entries would not fit.
    dacs[7] = 7; // THLCoarse has 4 bits
    int value = 0;
    unsigned char flagA = 0;
    EXPECT_EQ(0, f->hwSetMpxDACs(0, dacs.data(), 14, &flagA, nullptr, &value, 0));
    EXPECT_EQ(-1, f->hwSetMpxDACs(0, nullptr, 14, nullptr, nullptr, nullptr, 0));
    EXPECT_EQ(-1, f->hwSetMpxDACs(0, dacs.data(), -1, nullptr, nullptr, nullptr, 0));
    std::vector<unsigned char> cfg(65536, 0);
    EXPECT_EQ(0, f->hwSetPixelsCfg(0, cfg.data(), 65536));
    EXPECT_EQ(-1, f->hwSetPixelsCfg(0, nullptr, 65536));
    std::vector<short> m(65536, 3);
    EXPECT_EQ(0, f->hwWriteMatrix(0, m.data(), 65536));
    EXPECT_EQ(-1, f->hwWriteMatrix(0, nullptr, 65536));
    EXPECT_EQ(0, f->hwResetMatrix(0));
    // Starts at a value the call should not give, so the 0 below must have been written by it; the
    // -1 for the time serves the same end.
    int busy = 7;
    EXPECT_EQ(0, f->hwIsBusy(0, &busy));
    EXPECT_EQ(0, busy);
    EXPECT_EQ(-1, f->hwIsBusy(0, nullptr));
    double t = -1;
    EXPECT_EQ(0, f->hwGetAcqTime(0, &t));
    EXPECT_GE(t, 0.0);
    EXPECT_EQ(0, f->hwSetExtDacVal(0, 1.0));
    unsigned cfgSize = 0;
    EXPECT_EQ(-1, f->hwTestPulses(0, 1.0, 1.0, 10));
    EXPECT_EQ(-1, f->hwLoadCfgData(0, cfg.data(), &cfgSize));
    EXPECT_EQ(-1, f->hwSaveCfgData(0, cfg.data(), 1));
    EXPECT_STREQ("", f->hwGetLastGeneralError());
    // A device that does not exist gives an empty text and not a null pointer, which EXPECT_STREQ
    // would reject.
    EXPECT_STREQ("", f->hwGetLastDevError(9));
    // a failing call leaves its text in the device's last error
    EXPECT_NE(0, f->hwSetPixelsCfg(0, cfg.data(), 3));
    EXPECT_STRNE("", f->hwGetLastDevError(0));
    // a missing index
    EXPECT_EQ(-1, f->hwSetCallbackData(7, 1));
    EXPECT_EQ(-1, f->hwIsBusy(-1, &busy));
    EXPECT_EQ(-1, f->hwReadMatrix(2, m.data(), 65536));
    EXPECT_EQ(-1, f->hwReset(2));
}

TEST_F(Dromlet, FramesOneByOneThenAbortWhenNoStartComes)
{
    ASSERT_EQ(0, f->hwInit(0));
    ASSERT_EQ(0, f->hwSetCallbackData(0, 1234));
    std::vector<short> m(65536, -1);
    int taken = 0;
    // The callback counter is not reset between tests, so only its increase counts: one callback
    // for each of the three frames.
    const int before = dromletCallbacks();
    ASSERT_EQ(0, dromletAcquire(f, 0, 3, 0.5, m.data(), 65536, 10000, nullptr, nullptr, &taken));
    EXPECT_EQ(3, taken);
    EXPECT_EQ(before + 3, dromletCallbacks());
    EXPECT_EQ(2, dromletLastCode());
    // The value given to hwSetCallbackData comes back with the callback.
    EXPECT_EQ(1234, dromletLastData());
    EXPECT_EQ(5, m[0]);
    // The last pixel, to show that the matrix was filled to its end.
    EXPECT_EQ(5, m[65535]);

    // one frame of three taken, then no start: the acquisition is broken off
    SimFrameBoard& b = board0();
    // Taken beforehand, so that only a later 0x23 frame counts as the break.
    const size_t breaks = framesWith(b, 0x23);
    ASSERT_EQ(0, dromletAcquire(f, 0, 1, 0.5, m.data(), 65536, 10000, nullptr, nullptr, &taken));
    _AcqParams pars{};
    // Three frames are announced, but only one start and one read follow.
    pars.frameCount = 3;
    pars.time = 0.5;
    ASSERT_EQ(0, f->hwSetAcqPars(0, &pars));
    ASSERT_EQ(0, f->hwStartAcquisition(0));
    ASSERT_EQ(0, f->hwReadMatrix(0, m.data(), 65536));
    // The break comes without a further call from here, so the test polls for it, for ten seconds
    // at most.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (framesWith(b, 0x23) == breaks && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(framesWith(b, 0x23), breaks);
    // the next start begins anew
    ASSERT_EQ(0, dromletAcquire(f, 0, 2, 0.5, m.data(), 65536, 10000, nullptr, nullptr, &taken));
    EXPECT_EQ(2, taken);
    EXPECT_EQ(5, m[100]);
}

// Resets the open device twice, since the second reset works on what the first one left, and then
// acquires to show that the device is still usable.
TEST_F(Dromlet, ResetReinitialisesAnOpenDeviceThatThenAcquires)
{
    ASSERT_EQ(0, f->hwInit(1));
    EXPECT_EQ(0, f->hwReset(1));
    EXPECT_EQ(0, f->hwReset(1));
    std::vector<short> m(65536, -1);
    int taken = 0;
    ASSERT_EQ(0, dromletAcquire(f, 1, 2, 0.5, m.data(), 65536, 10000, nullptr, nullptr, &taken));
    EXPECT_EQ(2, taken);
    EXPECT_EQ(5, m[0]);
}

TEST_F(Dromlet, CloseDuringAnAcquisitionThenTheIndexIsGone)
{
    ASSERT_EQ(0, f->hwInit(1));
    _AcqParams pars{};
    pars.frameCount = 5;
    pars.time = 0.5;
    ASSERT_EQ(0, f->hwSetAcqPars(1, &pars));
    ASSERT_EQ(0, f->hwStartAcquisition(1)); // a frame waits to be read
    // The close has to succeed although nobody reads the waiting frame.
    EXPECT_EQ(0, f->hwCloseDevice(1));
    std::vector<short> m(65536);
    int busy = 0;
    // From here on the index counts as missing: read, start, busy query and a second close give
    // -1, and the error text is empty.
    EXPECT_EQ(-1, f->hwReadMatrix(1, m.data(), 65536));
    EXPECT_EQ(-1, f->hwStartAcquisition(1));
    EXPECT_EQ(-1, f->hwIsBusy(1, &busy));
    EXPECT_EQ(-1, f->hwCloseDevice(1));
    EXPECT_STREQ("", f->hwGetLastDevError(1));
    // discovery brings the device back; reset opens it again
    int idx[2];
    int count = 2;
    ASSERT_EQ(0, f->hwFindDevices(idx, &count));
    ASSERT_EQ(2, count);
    EXPECT_EQ(0, f->hwReset(1));
    int taken = 0;
    ASSERT_EQ(0, dromletAcquire(f, 1, 1, 0.5, m.data(), 65536, 10000, nullptr, nullptr, &taken));
    EXPECT_EQ(1, taken);
}

// The program closes the device from its frame callback: the adapter that
// called it goes once its callback has returned, not under it.
std::atomic<int> closeRc{1};
// The first flag admits one close only and is not set back, so later frames leave the reopened
// device alone. The second is set after the result is stored, so a test that sees it can read the
// result.
std::atomic<bool> closing{false}, closed{false};
Mpx2Funcs* closingFuncs = nullptr;
void closeFromFrame(long, int code, void*)
{
    // exchange returns the old value: the first frame gets false and closes, any later one gets
    // true and does nothing.
    if (code == 2 && !closing.exchange(true)) {
        closeRc = closingFuncs->hwCloseDevice(1);
        closed = true;
    }
}

TEST_F(Dromlet, CloseFromTheFrameCallback)
{
    ASSERT_EQ(0, f->hwInit(1));
    // Set before the callback is installed, as the callback calls through this pointer without a
    // check.
    closingFuncs = f;
    ASSERT_EQ(0, f->hwSetCallback(&closeFromFrame));
    _AcqParams pars{};
    pars.frameCount = 3;
    pars.time = 0.5;
    ASSERT_EQ(0, f->hwSetAcqPars(1, &pars));
    // The start must report success even if the callback closes the device in the meantime.
    ASSERT_EQ(0, f->hwStartAcquisition(1));
    // One limit of 30 seconds covers both the wait for the close and the reset attempts further
    // down.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!closed && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(closed);
    EXPECT_EQ(0, closeRc.load());
    std::vector<short> m(65536);
    EXPECT_EQ(-1, f->hwReadMatrix(1, m.data(), 65536));
    // discovery brings the device back, and it acquires again once the
    // closed run has ended after the callback (busy until then)
    int idx[2];
    int count = 2;
    ASSERT_EQ(0, f->hwFindDevices(idx, &count));
    int reset = f->hwReset(1);
    // Only -1019 is tried again; another result ends the loop at once and is judged by the check
    // after it.
    while (reset == -1019 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        reset = f->hwReset(1);
    }
    EXPECT_EQ(0, reset);
    int taken = 0;
    ASSERT_EQ(0, dromletAcquire(f, 1, 1, 0.5, m.data(), 65536, 10000, nullptr, nullptr, &taken));
    EXPECT_EQ(1, taken);
}

} // namespace
