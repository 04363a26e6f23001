// The host-interface headers: each compiles on its own, the records have
// the host's sizes and layouts, and the virtual operations the host relies
// on sit in their dispatch-table positions.
#include "rv/rv.h"
#include "TestTmp.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

// Dispatch-table index of a virtual member function (Itanium C++ ABI: the
// member pointer holds 1 + the byte offset of the slot).
template <typename PMF>
long slotOf(PMF pmf)
{
    // Mirrors the two words of a member pointer. For a virtual function ptr holds the encoded
    // slot, otherwise the function's address; adj is the adjustment of the object pointer and
    // plays no part in the index.
    struct Rep {
        uintptr_t ptr;
        ptrdiff_t adj;
    };
    // Stops the build if member pointers have another size, since the copy below would then read
    // the wrong bytes.
    static_assert(sizeof(PMF) == sizeof(Rep), "Itanium member-function pointer");
    Rep r;
    // A byte copy, because the language has no cast from a member pointer to a struct and reading
    // it through another type would be undefined.
    std::memcpy(&r, &pmf, sizeof r);
    // Slot offsets are multiples of the pointer size, so adding 1 makes them odd, while an even
    // value is a plain function address. The -1 then matches no expected slot, so an operation
    // that stops being virtual fails its row.
    if ((r.ptr & 1) == 0)
        return -1; // not virtual
    // With 8-byte pointers, a stored 57 stands for byte offset 56, which is slot 7.
    return static_cast<long>((r.ptr - 1) / sizeof(void*));
}

struct SlotCase {
    const char* what;
    long slot;
    long expected;
};

// Builds one table row, with the spelled-out name as the label shown on failure. The function must
// not be overloaded, or the template could not deduce which member is meant, and a class argument
// containing a comma would be split by the preprocessor.
#define SLOT(cls, fn, n) {#cls "::" #fn, slotOf(&cls::fn), n}

// A caller compiled separately reaches a virtual function by its index alone, so inserting,
// removing or reordering one sends such calls to a different function without any compile error.
// Derived interfaces continue their base's numbering: IHwDev ends its checked range at 19 and
// IHwDevMpx starts at 20, so a change in a base shifts the classes built on it as well.
TEST(Headers, SlotsTheHostReliesOn)
{
    const SlotCase cases[] = {
        // value types
        SLOT(rv::IString, get, 1),
        SLOT(rv::IStrList, clear, 5),
        SLOT(rv::IPtrList<rv::IHwDev*>, erase, 4),
        SLOT(rv::IRefByteBuff, setByte, 3),
        SLOT(rv::IRefDataBuff<u16>, set, 6),
        SLOT(rv::IByteBuff, data, 2),
        SLOT(rv::IByteBuff, resize, 3),
        // library and device interfaces
        SLOT(rv::IHwLib, open, 0),
        SLOT(rv::IHwLib, deviceList, 2),
        SLOT(rv::IHwLib, parameters, 5),
        SLOT(rv::IHwDev, lastData, 7),
        SLOT(rv::IHwDev, destroy, 19),
        SLOT(rv::IHwDevMpx, devMpxInfo, 20),
        SLOT(rv::IHwDevMpx, isTriggerMaster, 43),
        SLOT(rv::IHwDevMpx2, devMpx2Info, 44),
        SLOT(rv::IHwDevMpx2, isTimepix, 52),
        SLOT(rv::IHwDevMpx3, devMpx3Info, 44),
        SLOT(rv::IHwDevMpx3, confirmFWReversion, 53),
        SLOT(rv::IHwDevTpx2, burnChipID, 59),
        SLOT(rv::IHwDevTpx3, devTpx3Info, 44),
        SLOT(rv::IHwDevTpx3, getShutterEndTime, 54),
        // data objects
        SLOT(rv::IData, lock, 3),
        SLOT(rv::IData, addMetaData, 17),
        SLOT(rv::IData, destroy, 27),
        SLOT(rv::IMetaData, copy, 5),
        SLOT(rv::ITpx3Pixels, rawPixels, 28),
        SLOT(rv::ITpx3Pixels, frameType, 36),
        SLOT(rv::ITpxPixels, getCountInFile, 30),
        SLOT(rv::IMultiMpxFrame, multiFrameFormat, 28),
        SLOT(rv::IMultiMpxFrame, setSavedFrameCount, 36),
        SLOT(rv::ICompressedTpxStreams, stream, 28),
        SLOT(rv::ICompressedTpxStreams, lastErrorString, 33),
        SLOT(rv::IFileType, parameters, 11),
        SLOT(rv::IDataFormat, isSavableInFileType, 3),
        // host objects
        SLOT(rv::IMpxFrame, setSize, 28),
        SLOT(rv::IMpxFrame, pixelBuffer, 32),
        SLOT(rv::IMpxFrame, dataU16, 33),
        SLOT(rv::IMpxFrame, pixelsU32, 34),
        SLOT(rv::IMpxFrame, pixelsU16, 37),
        SLOT(rv::IMpxFrame, pixelCount, 40),
        SLOT(rv::IMpxFrame, frameType, 43),
        SLOT(rv::IMpxFrame, reset, 48),
        SLOT(rv::IMpxFrame, setValueScale, 55),
        SLOT(rv::IMpxFrame, realValue, 70),
        SLOT(rv::IMpxFrame, setRealValue, 71),
        SLOT(rv::IMpxFrame, subFrameCount, 81),
        SLOT(rv::IMpxFrame, subFrameList, 82),
        SLOT(rv::IMpxFrame, subFrame, 83),
        SLOT(rv::IMpxFrame, removeAllSubFrames, 85),
        SLOT(rv::IDataMgr, releaseData, 5),
        SLOT(rv::IDataMgr, createMpxFrame, 7),
        SLOT(rv::IDataMgr, createRawDataFile, 29),
        SLOT(rv::IDev, chipsLayout, 96),
        SLOT(rv::ITarvoRawDataFile, open, 0),
        SLOT(rv::ITarvoRawDataFile, read, 3),
        SLOT(rv::ITarvoRawDataFile, dataSize, 4),
        SLOT(rv::ITarvoRawDataFile, parameters, 6),
        SLOT(rv::ITarvoRawDataFile, release, 8),
        SLOT(rv::ITarvoGui, messageBox, 7),
        SLOT(rv::ISettings, setString, 2),
        SLOT(rv::ISettings, setBool, 5),
        SLOT(rv::ISettings, getIString, 7),
        SLOT(rv::ISettings, getBool, 10),
        SLOT(rv::ISettingsBin, serializeSize, 18),
        SLOT(rv::ISettingsBin, deserializeFromBuffer, 19),
        SLOT(rv::ISettingsBin, serializeToBuffer, 20),
        // parameters and the host object
        SLOT(rv::IParam, getChar, 9),
        SLOT(rv::IParam, getIString, 20),
        SLOT(rv::IParam, setString, 34),
        SLOT(rv::IParam, deserializeFromBuffer, 44),
        SLOT(rv::IParamMgr, create, 0),
        SLOT(rv::IParamMgr, createString, 12),
        SLOT(rv::IParamMgr, paramList, 16),
        SLOT(rv::IParamMgr, destroy, 24),
        SLOT(ITarvo, logMsg, 3),
        SLOT(ITarvo, createParamMgr, 15),
        SLOT(ITarvo, dataMgr, 20),
        SLOT(ITarvo, gui, 22),
        SLOT(ITarvo, logsDir, 32),
        SLOT(ITarvo, appDataDir, 34),
        SLOT(ITarvo, getFileTypeFromFileName, 39),
    };
    // EXPECT lets the loop go on, so one run lists all the shifted slots; the first wrong one in a
    // class usually marks where the order changed.
    for (const SlotCase& c : cases)
        EXPECT_EQ(c.slot, c.expected) << c.what;
}

TEST(Headers, RecordSizesAndLayouts)
{
    // The total size alone would miss two fields of equal size changing places, or padding moving
    // within the record, so some offsets are pinned as well.
    EXPECT_EQ(sizeof(rv::_DevInfo), 24u);
    EXPECT_EQ(sizeof(rv::_DevMpxInfo), 104u);
    EXPECT_EQ(offsetof(rv::_DevMpxInfo, biasMin), 16u);
    EXPECT_EQ(offsetof(rv::_DevMpxInfo, hostValue1), 48u);
    EXPECT_EQ(offsetof(rv::_DevMpxInfo, dataFormats), 60u);
    EXPECT_EQ(sizeof(rv::_DevMpx2Info), 24u);
    EXPECT_EQ(sizeof(rv::_DevMpx3Info), 32u);
    EXPECT_EQ(sizeof(rv::_DevTpx2Info), 24u);
    EXPECT_EQ(sizeof(rv::_DevTpx3Info), 24u);
    EXPECT_EQ(offsetof(rv::_DevTpx3Info, value3), 16u);
    EXPECT_EQ(sizeof(rv::_Mpx3Config), 11u);
    EXPECT_EQ(offsetof(rv::_Mpx3Config, counter), 3u);
    EXPECT_EQ(sizeof(rv::_Tpx2Config), 12u);
    EXPECT_EQ(sizeof(rv::_Tpx3GeneralConfig), 10u);
    EXPECT_EQ(offsetof(rv::_Tpx3GeneralConfig, dataDriven), 9u);
    EXPECT_EQ(sizeof(rv::_Tpx3Pixel), 16u);
    // 13 bytes is possible only without padding: the record contains a 64-bit value, and natural
    // alignment would round its size up to a multiple of that value's alignment.
    EXPECT_EQ(sizeof(rv::_RawTpx3Pixel), 13u);
}

TEST(Headers, RawHitRecordBitLayout)
{
    // Each case pairs field values with the exact little-endian bytes: 3 for index, 8 for toa,
    // then 16 bits shared by overflow (bit 0), ftoa (bits 1 to 5) and tot (bits 6 to 15). In the
    // first case ftoa 3 gives 3 << 1 = 6 and tot 20 gives 20 << 6 = 0x500, together 0x0506, stored
    // as 06 05. The others fill fields with ones to show that none spills into its neighbour.
    struct Case {
        u32 index;
        u64 toa;
        u8 overflow, ftoa;
        u16 tot;
        u8 bytes[13];
    };
    const Case cases[] = {
        {65535, 1000, 0, 3, 20, {0xFF, 0xFF, 0x00, 0xE8, 0x03, 0, 0, 0, 0, 0, 0, 0x06, 0x05}},
        {0xFFFFFF, 0, 1, 0, 0, {0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00}},
        {0, ~0ull, 0, 31, 0x3FF, {0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF}},
    };
    for (const Case& c : cases) {
        rv::_RawTpx3Pixel p;
        // Storing a bit-field keeps the other bits of its unit, so the record needs a defined
        // start before fields are set one at a time.
        std::memset(&p, 0, sizeof p);
        p.index = c.index;
        p.toa = c.toa;
        p.overflow = c.overflow;
        p.ftoa = c.ftoa;
        p.tot = c.tot;
        EXPECT_EQ(std::memcmp(&p, c.bytes, 13), 0) << "index " << c.index;
        // Decodes the expected bytes into a fresh record, so reading is checked separately from
        // the writing above.
        rv::_RawTpx3Pixel q;
        std::memcpy(&q, c.bytes, 13);
        EXPECT_EQ(q.index, c.index);
        EXPECT_EQ(q.toa, c.toa);
        EXPECT_EQ(q.tot, c.tot);
        EXPECT_EQ(q.ftoa, c.ftoa);
    }
}

TEST(Headers, DataTypeHelpers)
{
    // Indexed by the numeric type code, so the order of this table follows the enumeration: codes
    // 0 to 11 are valid and 12 is the first one beyond.
    const size_t sizes[] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 4, 8};
    for (unsigned t = 0; t < 12; t++) {
        EXPECT_TRUE(rv::isValidDataType(t));
        EXPECT_EQ(rv::dataTypeSize(t), sizes[t]) << t;
    }
    EXPECT_FALSE(rv::isValidDataType(12));
    // An unknown type has size 0, so a buffer size computed from it comes out as 0; its name is
    // still a printable string and not null.
    EXPECT_EQ(rv::dataTypeSize(12), 0u);
    EXPECT_STREQ(rv::dataTypeName(DT_DOUBLE), "double");
    EXPECT_STREQ(rv::dataTypeName(DT_STRING), "string");
    EXPECT_STREQ(rv::dataTypeName(200), "uknown");
}

// Each header compiled alone, as its own translation unit, with the
// project's warning flags.
TEST(Headers, EachHeaderCompilesOnItsOwn)
{
    std::string here = __FILE__;
    // Finds the headers from the path this source was compiled under, so the source tree must
    // still be there at run time. Searching from the right picks the project's own tests directory
    // even if a parent directory has the same name.
    std::string include = here.substr(0, here.rfind("/tests/")) + "/include";
    if (std::system("command -v c++ >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no C++ compiler on this machine";

    // Has to outlive the loop, since dir below is a reference into it.
    const TestScratchDir scratch("HeadersTest");
    const std::string& dir = scratch.path();

    const char* headers[] = {"rvtypes.h",    "Values.h",     "IParam.h",     "IData.h",      "ITarvo.h",
                             "IHwLib.h",     "IHwDev.h",     "IHwDevMpx2.h", "IHwDevMpx3.h", "IHwDevTpx2.h",
                             "IHwDevTpx3.h", "IPixels.h",    "IFileType.h",  "rv.h"};
    for (const char* h : headers) {
        std::string src = dir + "/unit.cpp";
        {
            // The inner block closes the stream before the compiler starts, so the compiler sees
            // the complete text. The same file is rewritten for each header.
            std::ofstream f(src);
            // The header comes first, so nothing included earlier can supply a declaration it
            // forgot, and it is included twice to show that its include guard works.
            f << "#include \"rv/" << h << "\"\n#include \"rv/" << h << "\"\nint unitFunction() { return 0; }\n";
        }
        // Only the syntax and type checks run, so no object file is left behind. With -Werror a
        // mere warning also gives a nonzero exit status and fails the header. The single quotes
        // keep paths with spaces in one piece.
        std::string cmd = "c++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -I'" + include + "' '" + src + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << h;
    }
}

} // namespace
