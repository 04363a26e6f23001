// The interface-board flash parameter block: blocks built here are read
// through a simulated SPI flash into host parameters, quickly and whole.
#include "devices/IBFlash.h"
#include "runtime/ParamMgr.h"

#include "HostParams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Can stay empty because FakeFlash overrides flashReadWrite, so the tests' transfers are answered
// from the image.
struct FakeCmdMgr {
};

// An SPI flash holding an image: command 0x03 with a 24-bit address reads;
// bytes beyond the image read as 0xFF (erased). Transfers can be made to fail.
class FakeFlash : public IBFlash<FakeCmdMgr>
{
public:
    // The base class is constructed before mgr, so its constructor may keep this address but not
    // use the object yet.
    explicit FakeFlash(std::vector<u8> image) : IBFlash<FakeCmdMgr>(&mgr), image(std::move(image)) {}

    int flashReadWrite(const unsigned char* out, unsigned char* in, size_t length, size_t* transferred) override
    {
        // Recorded before the failure check, so failed transfers count too. With failFrom at 0 the
        // first transfer fails; with 1 the first succeeds and the later ones fail.
        lengths.push_back(length);
        if (failFrom >= 0 && static_cast<int>(lengths.size()) > failFrom)
            return -7;
        // The first four bytes carry the command and address, so a transfer of 1024 bytes yields
        // 1020 bytes of flash data, stored from in[4] on.
        if (length < 4 || out[0] != 0x03)
            return -8;
        size_t address = (size_t(out[1]) << 16) | (size_t(out[2]) << 8) | out[3];
        for (size_t i = 4; i < length; i++) {
            size_t a = address + i - 4;
            in[i] = a < image.size() ? image[a] : 0xFF;
        }
        if (transferred)
            *transferred = length;
        return 0;
    }

    FakeCmdMgr mgr;
    std::vector<u8> image;
    std::vector<size_t> lengths;
    int failFrom = -1; // transfers after this many fail
};

// Header and table numbers are big-endian. The vector must already have four bytes from the given
// position, since nothing is resized here.
void putBE32(std::vector<u8>& v, size_t at, u32 x)
{
    v[at] = u8(x >> 24);
    v[at + 1] = u8(x >> 16);
    v[at + 2] = u8(x >> 8);
    v[at + 3] = u8(x);
}

// Builds a parameter block: values up to 10 bytes inline, larger ones in
// the data area behind the table.
struct BlockBuilder {
    struct Item {
        std::string name;
        u8 type;
        std::vector<u8> value;
    };
    std::vector<Item> items;
    u32 version = 1;

    template <typename T>
    void add(const std::string& name, u8 type, const std::vector<T>& values)
    {
        // Values are copied in the host's byte order, unlike the big-endian numbers of the header
        // and table.
        std::vector<u8> bytes(values.size() * sizeof(T));
        if (!bytes.empty())
            std::memcpy(bytes.data(), values.data(), bytes.size());
        items.push_back({name, type, bytes});
    }

    std::vector<u8> build() const
    {
        std::vector<u8> table, data;
        for (const Item& it : items) {
            // An entry starts with 30 bytes: 25 for the name, one for the type and four for the
            // value size. Zero filling pads short names; a name of 25 characters or more is cut
            // and has no terminator.
            std::vector<u8> e(30, 0);
            std::memcpy(e.data(), it.name.data(), std::min<size_t>(25, it.name.size()));
            e[25] = it.type;
            putBE32(e, 26, u32(it.value.size()));
            // No flag marks the layout: the reader can tell an inline value from an offset only by
            // the size, so this limit must match the one in the loader. Entries therefore vary in
            // length, from 30 to 40 bytes.
            if (it.value.size() <= 10) {
                e.insert(e.end(), it.value.begin(), it.value.end());
            } else {
                e.resize(34);
                // The offset counts from the start of the data area, not of the block, and must be
                // taken before the value is appended.
                putBE32(e, 30, u32(data.size()));
                data.insert(data.end(), it.value.begin(), it.value.end());
            }
            table.insert(table.end(), e.begin(), e.end());
        }
        std::vector<u8> block(16, 0);
        block[0] = 'I';
        block[1] = 'B';
        block[2] = 'M';
        block[3] = 'D';
        putBE32(block, 4, version);
        // The total size leaves out the 16-byte header. The table size that follows marks where
        // the data area begins.
        putBE32(block, 8, u32(table.size() + data.size()));
        putBE32(block, 12, u32(table.size()));
        block.insert(block.end(), table.begin(), table.end());
        block.insert(block.end(), data.begin(), data.end());
        return block;
    }
};

// None of the first 40 bytes is zero, so a loaded calibration cannot be mistaken for the zeros
// held before loading, and the steps of 7 expose shifted data.
std::vector<u8> calibration(size_t n)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = u8(i * 7 + 1);
    return v;
}

// Only Calibration, at 40 bytes, exceeds the inline limit and goes to the data area; the other
// values take 4, 1 and 7 bytes.
BlockBuilder typicalBlock()
{
    BlockBuilder b;
    b.add<float>("BiasCoeff", DT_FLOAT, {1.5f});
    b.add<u8>("BiasVoltChannel", DT_BYTE, {9});
    b.add<u8>("Calibration", DT_BYTE, calibration(40));
    b.add<char>("Serial", DT_CHAR, {'K', 'Q', '2', '-', '0', '1', '7'});
    return b;
}

// Returns a copy, so the result does not change when a later load rewrites the parameter.
std::vector<u8> rawOf(rv::IParam* p)
{
    return std::vector<u8>(p->getRaw(), p->getRaw() + p->byteSize());
}

TEST(IBFlash, QuickLoadThenWholeBlockOnFirstReadOfALargeValue)
{
    FakeFlash flash(typicalBlock().build());
    rv::ParamMgr list;
    ASSERT_EQ(flash.loadParameters(&list, false), 0);
    EXPECT_EQ(flash.version(), 1u);
    EXPECT_FALSE(flash.isLoaded());
    EXPECT_EQ(flash.lengths, (std::vector<size_t>{1024})); // header and table from the first read
    EXPECT_EQ(flash.status(), "Read");
    ASSERT_EQ(list.count(), 4u);

    rv::IParam* coeff = list.get("BiasCoeff");
    ASSERT_NE(coeff, nullptr);
    EXPECT_EQ(coeff->type(), DT_FLOAT);
    EXPECT_FLOAT_EQ(coeff->getFloat(), 1.5f);
    EXPECT_EQ(coeff->flags(), 1u);
    EXPECT_STREQ(coeff->description(), "BiasCoeff");
    EXPECT_EQ(list.get("BiasVoltChannel")->getByte(), 9);
    EXPECT_EQ(list.get("Serial")->itemCount(), 7u);

    rv::IParam* big = list.get("Calibration");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->byteSize(), 40u);
    // The whole block is only 192 bytes and was within the first read, yet a quick load leaves
    // large values at zero until the host asks for them.
    EXPECT_EQ(rawOf(big), std::vector<u8>(40, 0)); // not read yet

    hostRefresh(big); // the host is about to read it
    EXPECT_TRUE(flash.isLoaded());
    EXPECT_EQ(rawOf(big), calibration(40));
    EXPECT_EQ(flash.lengths.size(), 3u); // first read, then the whole block

    hostRefresh(big); // loaded: no further flash access
    hostRefresh(coeff);
    EXPECT_EQ(flash.lengths.size(), 3u);
}

// Inline values are complete after the quick load, so refreshing them must cost no flash access.
TEST(IBFlash, ReadsOfSmallValuesDoNotLoadTheBlock)
{
    FakeFlash flash(typicalBlock().build());
    rv::ParamMgr list;
    ASSERT_EQ(flash.loadParameters(&list, false), 0);
    hostRefresh(list.get("BiasCoeff"));
    hostRefresh(list.get("Serial"));
    EXPECT_FALSE(flash.isLoaded());
    EXPECT_EQ(flash.lengths.size(), 1u);
}

TEST(IBFlash, TableLongerThanTheFirstReadIsReadAgain)
{
    BlockBuilder b;
    // 50 entries of a 4-byte inline value: 16 + 50 x 34 = 1716 bytes of header and table
    for (int i = 0; i < 50; i++)
        b.add<u32>("Value" + std::to_string(i), DT_U32, {u32(i * 3)});
    FakeFlash flash(b.build());
    rv::ParamMgr list;
    ASSERT_EQ(flash.loadParameters(&list, false), 0);
    // The first read holds 1020 data bytes, fewer than the 1716 needed. Header and table are then
    // read again from the start as 1024 + 692 bytes, each transfer with 4 more for command and
    // address.
    EXPECT_EQ(flash.lengths, (std::vector<size_t>{1024, 1028, 696}));
    EXPECT_EQ(list.count(), 50u);
    EXPECT_EQ(list.get("Value49")->getU32(), 147u);
}

TEST(IBFlash, SecondLoadUpdatesAndCreatesNothing)
{
    BlockBuilder b = typicalBlock();
    FakeFlash flash(b.build());
    rv::ParamMgr list;
    ASSERT_EQ(flash.loadParameters(&list, false), 0);
    std::vector<rv::IParam*> before = list.params();

    b.items[0].value.assign(4, 0);
    float f = 2.25f;
    std::memcpy(b.items[0].value.data(), &f, 4);
    flash.image = b.build();
    ASSERT_EQ(flash.loadParameters(&list, true), 0);
    // Compares the pointers themselves: a reload must keep the same parameter objects in the same
    // order, so that pointers obtained earlier remain usable.
    EXPECT_EQ(list.params(), before);
    EXPECT_FLOAT_EQ(list.get("BiasCoeff")->getFloat(), 2.25f);
    EXPECT_EQ(rawOf(list.get("Calibration")), calibration(40));
    EXPECT_TRUE(flash.isLoaded());
}

TEST(IBFlash, TextValuesNeedNoTerminatorInFlash)
{
    // Texts without a terminating zero, inline and in the data area, the
    // longer one the last bytes of the block.
    BlockBuilder b;
    b.add<char>("Board", DT_STRING, {'Q', 'D', '7'});
    // These 25 characters exceed the inline limit, which puts the text in the data area.
    std::string longText = "KX7A-0001 calibrated 2026";
    b.add<char>("Note", DT_STRING, std::vector<char>(longText.begin(), longText.end()));
    FakeFlash flash(b.build());
    rv::ParamMgr list;
    ASSERT_EQ(flash.loadParameters(&list, true), 0);
    ASSERT_NE(list.get("Board"), nullptr);
    EXPECT_EQ(list.get("Board")->getString(), "QD7");
    EXPECT_EQ(list.get("Note")->getString(), longText);

    // A later load updates the text in place.
    b.items[0].value = {'A', 'B', 0, 'Z'};
    flash.image = b.build();
    ASSERT_EQ(flash.loadParameters(&list, true), 0);
    // The new value has four bytes, but the text ends at the first zero, so the Z is dropped.
    EXPECT_EQ(list.get("Board")->getString(), "AB");
}

TEST(IBFlash, FlashReadDataInChunksOf1024)
{
    std::vector<u8> image(4000);
    // Mixing in the high byte makes each 256-byte page differ, so a chunk read from the wrong page
    // would not match.
    for (size_t i = 0; i < image.size(); i++)
        image[i] = u8(i ^ (i >> 8));
    FakeFlash flash(image);
    std::vector<u8> out(2500);
    ASSERT_EQ(flash.flashReadData(out.data(), out.size(), 100), 0);
    // 2500 bytes split into 1024 + 1024 + 452, plus 4 per transfer.
    EXPECT_EQ(flash.lengths, (std::vector<size_t>{1028, 1028, 456}));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), image.begin() + 100));

    // Three transfers are already counted, so the fourth passes and the fifth fails. flashReadData
    // hands on the transfer's own code, whereas loadParameters reports a failed first transfer as
    // -1.
    flash.failFrom = 4; // the second transfer of the next read fails
    EXPECT_EQ(flash.flashReadData(out.data(), out.size(), 0), -7);
}

TEST(IBFlash, BadBlocksGiveTheirCodesAndCreateNothing)
{
    // Takes the block by value, so the good image stays intact for the other cases.
    auto withHeader = [](std::vector<u8> block, size_t at, u32 value) {
        putBE32(block, at, value);
        return block;
    };
    const std::vector<u8> good = typicalBlock().build();

    BlockBuilder v2 = typicalBlock();
    v2.version = 2;

    BlockBuilder badType;
    badType.add<u8>("Weird", 12, {1});

    BlockBuilder badOffset;
    badOffset.add<u8>("Table", DT_BYTE, calibration(20));
    std::vector<u8> outside = badOffset.build();
    // Position 16 + 30 is the offset field of the first entry. 5 + 20 = 25 exceeds the 20 bytes of
    // data.
    putBE32(outside, 16 + 30, 5); // the 20 bytes from offset 5 run past the data area

    std::vector<u8> cut = good;
    putBE32(cut, 12, 20); // the table ends inside the first entry's header

    struct Case {
        const char* what;
        std::vector<u8> image;
        int failFrom;
        int expected;
    };
    // Expected codes: -1 for a failed transfer, -2 for a missing signature, -3 for the version, -4
    // for inconsistent sizes or entries. The huge size 0xFFFFFFF0 would wrap to 0 in 32 bits once
    // the 16-byte header is added, so the check must not rely on such a sum.
    const Case cases[] = {
        {"blank flash", std::vector<u8>(2048, 0xFF), -1, -2},
        {"empty flash reads as erased", {}, -1, -2},
        {"wrong version", v2.build(), -1, -3},
        {"first transfer fails", good, 0, -1},
        {"table above total size", withHeader(good, 12, 5000), -1, -4},
        {"huge total size", withHeader(good, 8, 0xFFFFFFF0u), -1, -4},
        {"type code 12", badType.build(), -1, -4},
        {"value outside the block", outside, -1, -4},
        {"entry cut by the table end", cut, -1, -4},
    };
    for (const Case& c : cases) {
        FakeFlash flash(c.image);
        flash.failFrom = c.failFrom;
        rv::ParamMgr list;
        EXPECT_EQ(flash.loadParameters(&list, false), c.expected) << c.what;
        EXPECT_EQ(list.count(), 0u) << c.what;
        EXPECT_FALSE(flash.isLoaded()) << c.what;
    }

    FakeFlash noList(good);
    // The image is good, so the code can only come from the null list.
    EXPECT_EQ(noList.loadParameters(nullptr, false), -1005);
}

TEST(IBFlash, FailedWholeLoadKeepsValuesAndRetriesLater)
{
    FakeFlash flash(typicalBlock().build());
    rv::ParamMgr list;
    ASSERT_EQ(flash.loadParameters(&list, false), 0);
    // The quick load used one transfer, so every later one now fails.
    flash.failFrom = 1;
    rv::IParam* big = list.get("Calibration");
    hostRefresh(big); // the load fails: the read goes on with the held value
    EXPECT_FALSE(flash.isLoaded());
    EXPECT_EQ(rawOf(big), std::vector<u8>(40, 0));
    EXPECT_FLOAT_EQ(list.get("BiasCoeff")->getFloat(), 1.5f);

    // Because the failed load left isLoaded() false, the next refresh tries again; marking the
    // block as loaded too early would leave the zeros in place.
    flash.failFrom = -1;
    hostRefresh(big);
    EXPECT_TRUE(flash.isLoaded());
    EXPECT_EQ(rawOf(big), calibration(40));
}

} // namespace
