/*
 * Exercises the parameter list and its parameters: creation, typed and raw access, change
 * functions, listing, removal, and the way to and from settings. The fixture gives each test a
 * fresh list. A change function is a plain function with a long of user data, so the recording
 * helper passes its own address in that long, and the test then reads back which calls arrived.
 * The numeric getters and the setters tried here go through that function, while the BOOL getter
 * and raw writes go past it. Loading from settings uses the same setters, so a change function can
 * refuse a loaded value too.
 */
#include "runtime/Param.h"
#include "runtime/ParamMgr.h"
#include "TestSettings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Change function that records its calls and answers with a set result.
struct Probe {
    // On a write, a non-zero value refuses the change. On a read, it takes the place of the stored
    // value. Tests therefore set it back to 0 before they look at what is stored.
    int result = 0;
    std::vector<bool> reads; // the read flag of every call
    rv::IParam* last = nullptr;

    // Static, so that it fits a plain function pointer; the object comes back out of the user
    // value.
    static int func(rv::IParam* p, bool read, long user)
    {
        Probe* probe = reinterpret_cast<Probe*>(user);
        probe->reads.push_back(read);
        probe->last = p;
        return probe->result;
    }
    // Needs a long as wide as a pointer. The probe must stay alive and in place for as long as a
    // read or write can reach it.
    long user() { return reinterpret_cast<long>(this); }
};

class ParamMgrTest : public ::testing::Test {
protected:
    rv::ParamMgr mgr;
};

TEST_F(ParamMgrTest, CreateRefusesBadNamesTypesAndDuplicates)
{
    ASSERT_NE(mgr.createI32("Gain", "gain", 1), nullptr);
    i32 v = 0;
    EXPECT_EQ(mgr.create("", "d", DT_I32, 1, &v), nullptr);
    EXPECT_EQ(mgr.create(nullptr, "d", DT_I32, 1, &v), nullptr);
    // 12 is the first value past the type codes 0 to 11 that the next test walks through.
    EXPECT_EQ(mgr.create("X", "d", static_cast<_DataType>(12), 1, &v), nullptr);
    // The name alone makes a duplicate, whatever the type. The first parameter must survive the
    // attempt as an I32 of 1, which the checks below confirm.
    EXPECT_EQ(mgr.createDouble("Gain", "again", 2.0), nullptr);
    EXPECT_EQ(mgr.count(), 1u);
    EXPECT_EQ(mgr.get("Gain")->type(), DT_I32);
    EXPECT_EQ(mgr.get("Gain")->getI32(), 1);
}

TEST_F(ParamMgrTest, GenericCreatorSizesByTypeAndCount)
{
    // Bytes of one item, indexed by type code. Three items of code 2 must take 3 * 2 = 6 bytes.
    const size_t sizes[] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 4, 8};
    for (unsigned t = 0; t < 12; t++) {
        std::string name = "p" + std::to_string(t);
        // A count of three without initial data still gives a buffer, filled with zeros. The last
        // argument is the flags word read back below.
        rv::IParam* p = mgr.create(name.c_str(), "d", static_cast<_DataType>(t), 3, nullptr, nullptr, 0, 2);
        ASSERT_NE(p, nullptr) << t;
        EXPECT_EQ(p->byteSize(), 3 * sizes[t]) << t;
        EXPECT_EQ(p->itemCount(), 3u);
        EXPECT_EQ(p->flags(), 2u);
        for (u64 i = 0; i < p->byteSize(); i++)
            EXPECT_EQ(p->getRaw()[i], 0) << t;
    }
    u16 initial[2] = {7, 9};
    rv::IParam* p = mgr.create("arr", "d", DT_U16, 2, initial);
    EXPECT_EQ(std::memcmp(p->getRaw(), initial, 4), 0);
    // A count of 0 leaves the parameter without a buffer, yet the creation itself succeeds.
    EXPECT_EQ(mgr.create("none", "d", DT_I32, 0, nullptr)->getRaw(), nullptr);
}

TEST_F(ParamMgrTest, StringParameterHoldsTextAndZeroAndGrows)
{
    rv::IParam* p = mgr.createString("Firmware", "Firmware", "abc");
    ASSERT_NE(p, nullptr);
    // Three characters and the closing zero. The item count stays 1 however long the text is.
    EXPECT_EQ(p->byteSize(), 4u);
    EXPECT_EQ(p->itemCount(), 1u);
    EXPECT_EQ(p->getString(), "abc");
    EXPECT_EQ(p->setString("version 2.17"), 0);
    // The buffer follows the text: 12 characters and the zero.
    EXPECT_EQ(p->byteSize(), 13u);
    EXPECT_EQ(p->getString(), "version 2.17");
    EXPECT_EQ(p->setString(""), 0);
    EXPECT_EQ(p->byteSize(), 1u);
    EXPECT_EQ(p->getString(), "");
    // Null text and a parameter that is no string have separate error codes, -6 and -7.
    EXPECT_EQ(p->setString(nullptr), -6);
    EXPECT_EQ(mgr.createI32("n", "n", 1)->setString("x"), -7);
}

TEST_F(ParamMgrTest, TypedAccessRoundTripsAndRefusesMismatches)
{
    // The values would not survive a narrower type or one of the other sign: 200 is too large for
    // a signed byte, 60000 for an I16, 4000000000 for an I32 and 1 << 63 for an I64.
    EXPECT_EQ(mgr.createChar("c", "", 'q')->getChar(), 'q');
    EXPECT_EQ(mgr.createByte("b", "", 200)->getByte(), 200);
    EXPECT_EQ(mgr.createI16("i16", "", -300)->getI16(), -300);
    EXPECT_EQ(mgr.createU16("u16", "", 60000)->getU16(), 60000);
    EXPECT_EQ(mgr.createI32("i32", "", -70000)->getI32(), -70000);
    EXPECT_EQ(mgr.createU32("u32", "", 4000000000u)->getU32(), 4000000000u);
    EXPECT_EQ(mgr.createI64("i64", "", -(1LL << 40))->getI64(), -(1LL << 40));
    EXPECT_EQ(mgr.createU64("u64", "", 1ULL << 63)->getU64(), 1ULL << 63);
    EXPECT_FLOAT_EQ(mgr.createFloat("f", "", 1.5f)->getFloat(), 1.5f);
    EXPECT_DOUBLE_EQ(mgr.createDouble("d", "", 2.25)->getDouble(), 2.25);

    rv::IParam* d = mgr.get("d");
    EXPECT_EQ(d->setDouble(-7.5), 0);
    EXPECT_DOUBLE_EQ(d->getDouble(), -7.5);
    // Another type's getter or setter: 0 and -1, value unchanged.
    EXPECT_EQ(d->getI32(), 0);
    EXPECT_EQ(d->setI32(3), -1);
    EXPECT_EQ(d->setFloat(3.f), -1);
    EXPECT_DOUBLE_EQ(d->getDouble(), -7.5);

    // More than one item: getters 0, setters -1.
    i32 two[2] = {4, 5};
    rv::IParam* arr = mgr.create("arr", "", DT_I32, 2, two);
    EXPECT_EQ(arr->getI32(), 0);
    EXPECT_EQ(arr->setI32(1), -1);
    // No buffer: getters 0, setters 0 without effect.
    rv::IParam* empty = mgr.create("empty", "", DT_I32, 0, nullptr);
    EXPECT_EQ(empty->getI32(), 0);
    EXPECT_EQ(empty->setI32(9), 0);
    EXPECT_EQ(empty->byteSize(), 0u);
}

TEST_F(ParamMgrTest, ReadCallsTheChangeFunctionAndANonZeroResultIsTheValue)
{
    Probe probe;
    rv::IParam* p = mgr.createI32("Temp", "", 42, &Probe::func, probe.user());
    EXPECT_EQ(p->getI32(), 42);
    probe.result = 5;
    // The stored value is still 42. A change function that returns an error code on a read thus
    // hands that code to the caller as the value.
    EXPECT_EQ(p->getI32(), 5);
    EXPECT_EQ(probe.reads, (std::vector<bool>{true, true}));
    EXPECT_EQ(probe.last, p);

    rv::IParam* f = mgr.createDouble("Volt", "", 1.25, &Probe::func, probe.user());
    // The int result is converted to the type of the parameter, so 5 arrives as 5.0 in place of
    // 1.25.
    EXPECT_DOUBLE_EQ(f->getDouble(), 5.0);
}

TEST_F(ParamMgrTest, WriteRefusedByTheChangeFunctionRestoresTheOldValue)
{
    Probe probe;
    rv::IParam* p = mgr.createU32("Clock", "", 10, &Probe::func, probe.user());
    EXPECT_EQ(p->setU32(20), 0);
    probe.result = 5;
    // The setter passes the refusal code on to its caller, and the earlier 20 stays.
    EXPECT_EQ(p->setU32(30), 5);
    // Without this the getter below would return 5 instead of the stored 20.
    probe.result = 0;
    EXPECT_EQ(p->getU32(), 20u);
    EXPECT_EQ(probe.reads, (std::vector<bool>{false, false, true}));

    rv::IParam* s = mgr.createString("Name", "", "short", &Probe::func, probe.user());
    probe.result = 3;
    EXPECT_EQ(s->setString("a much longer text"), 3);
    // The refused text is longer than the old one, so the size has to be restored along with the
    // bytes: five characters and the zero.
    EXPECT_EQ(s->byteSize(), 6u);
    EXPECT_EQ(s->getString(), "short");
}

TEST_F(ParamMgrTest, BoolGetterNeverCallsTheChangeFunction)
{
    Probe probe;
    probe.result = 7;
    rv::IParam* p = mgr.createBOOL("On", "", 0, &Probe::func, probe.user());
    // A getter that asked the probe would get 7 and answer true.
    EXPECT_FALSE(p->getBOOL());
    EXPECT_TRUE(probe.reads.empty());
    EXPECT_EQ(p->setBOOL(true), 7); // refused: stays false
    EXPECT_FALSE(p->getBOOL());
    probe.result = 0;
    EXPECT_EQ(p->setBOOL(true), 0);
    EXPECT_TRUE(p->getBOOL());
    EXPECT_EQ(p->byteSize(), 4u);
    // 2 counts as true as well, while an I32 parameter answers false even though it holds 1.
    EXPECT_TRUE(mgr.createBOOL("Two", "", 2)->getBOOL());
    EXPECT_FALSE(mgr.createI32("Int", "", 1)->getBOOL());
}

TEST_F(ParamMgrTest, StringAndRawCopiesReportTheirErrors)
{
    rv::IParam* s = mgr.createString("S", "", "text");
    rv::IParam* n = mgr.createU16("N", "", 0x1234);
    rv::String out;
    EXPECT_EQ(s->getIString(nullptr), -1);
    EXPECT_EQ(n->getIString(&out), -2);
    // This getter has no way to return an error code, so a number parameter gives an empty text.
    EXPECT_EQ(n->getString(), "");
    EXPECT_EQ(s->getIString(&out), 0);
    EXPECT_STREQ(out.get(), "text");

    rv::ByteBuff buf;
    EXPECT_EQ(n->getRawCopy(nullptr), -3);
    EXPECT_EQ(n->getRawCopy(&buf), 0);
    ASSERT_EQ(buf.size(), 2u);
    u16 v;
    // Copied out rather than cast, so the alignment of the buffer does not matter.
    std::memcpy(&v, buf.data(), 2);
    EXPECT_EQ(v, 0x1234);
}

TEST_F(ParamMgrTest, SetRawChecksSizeAndDataAndSkipsTheChangeFunction)
{
    Probe probe;
    rv::IParam* p = mgr.createU32("R", "", 0, &Probe::func, probe.user());
    const u32 value = 0xA5A5A5A5u;
    // The size must match the 4 bytes of the parameter. With the right size, null data is refused
    // by a code of its own.
    EXPECT_EQ(p->setRaw(reinterpret_cast<const u8*>(&value), 2), -5);
    EXPECT_EQ(p->setRaw(nullptr, 4), -6);
    EXPECT_EQ(p->setRaw(reinterpret_cast<const u8*>(&value), 4), 0);
    // Has to come before getU32, which would add a read to the list.
    EXPECT_TRUE(probe.reads.empty());
    EXPECT_EQ(p->getU32(), value);

    // Raw bytes without a terminating zero: the text stops at the buffer's end.
    rv::IParam* s = mgr.createString("S", "", "abc");
    // The size fits because "abc" takes 4 bytes with its zero; the four letters overwrite that
    // zero.
    EXPECT_EQ(s->setRaw(reinterpret_cast<const u8*>("wxyz"), 4), 0);
    EXPECT_EQ(s->getString(), "wxyz");
}

TEST_F(ParamMgrTest, ListsInNameOrderRemovesAndClears)
{
    mgr.createString("Firmware", "", "1.0");
    mgr.createI32("Zeta", "", 0);
    mgr.createDouble("BiasLite1", "", 0);
    mgr.createI32("alpha", "", 0);

    std::vector<std::string> names;
    for (rv::IParam* p : mgr.params())
        names.push_back(p->name());
    // Names sort by character code, so capitals come before small letters and "alpha" is last.
    EXPECT_EQ(names, (std::vector<std::string>{"BiasLite1", "Firmware", "Zeta", "alpha"}));
    EXPECT_EQ(mgr.paramList(nullptr), -1);
    EXPECT_TRUE(mgr.hasParam("Zeta"));
    EXPECT_FALSE(mgr.hasParam("zeta"));
    EXPECT_EQ(mgr.get(nullptr), nullptr);

    rv::ParamMgr other;
    rv::IParam* foreign = other.createI32("Zeta", "", 1);
    // Removal goes by the object and not by its name, so a parameter of another list cannot take
    // out the one here.
    EXPECT_EQ(mgr.remove(foreign), -9); // same name, not ours
    EXPECT_EQ(mgr.remove(nullptr), -9);
    EXPECT_EQ(mgr.remove(mgr.get("Zeta")), 0);
    EXPECT_EQ(mgr.get("Zeta"), nullptr);
    EXPECT_EQ(mgr.count(), 3u);
    EXPECT_EQ(other.count(), 1u);

    EXPECT_EQ(mgr.clear(), 0);
    EXPECT_EQ(mgr.count(), 0u);
    EXPECT_TRUE(mgr.params().empty());
}

TEST_F(ParamMgrTest, SerialisingIsNotOffered)
{
    rv::IParam* p = mgr.createI32("A", "", 1);
    u8 buf[16] = {};
    // The buffer calls return 0 although there is nothing to store, so the size of 0 is what tells
    // a caller.
    EXPECT_EQ(p->serializeSize(), 0u);
    EXPECT_EQ(p->serializeToBuffer(buf, sizeof(buf)), 0);
    EXPECT_EQ(mgr.serializeSize(), 0u);
    EXPECT_EQ(mgr.deserializeFromBuffer(buf, sizeof(buf)), 0);
    EXPECT_EQ(p->changeFunction(), nullptr);
}

TEST_F(ParamMgrTest, DestroyReleasesTheListAndItsParameters)
{
    // destroy frees the list itself, so it has to come from new and the pointer must not be used
    // afterwards.
    rv::IParamMgr* heap = new rv::ParamMgr();
    heap->createString("S", "", "text");
    heap->createDouble("D", "", 1.0);
    heap->destroy(); // the leak checker of the sanitizer build sees anything left
}

TEST_F(ParamMgrTest, SavesSettableParametersByType)
{
    const u32 settable = rv::PARAM_FLAG_SETTABLE;
    mgr.createChar("c", "", 'A', nullptr, 0, settable);
    mgr.createU32("u32", "", 4000000000u, nullptr, 0, settable);
    // The lower 32 bits of this value are 2, and these are what the settings receive.
    mgr.createI64("i64", "", (1LL << 32) + 2, nullptr, 0, settable);
    mgr.createFloat("f", "", 0.5f, nullptr, 0, settable);
    mgr.createDouble("d", "", -2.5, nullptr, 0, settable);
    mgr.createBOOL("b", "", 1, nullptr, 0, settable);
    mgr.createString("s", "", "hello", nullptr, 0, settable);
    mgr.createI32("info", "", 9, nullptr, 0, rv::PARAM_FLAG_INFO);

    TestSettings settings;
    EXPECT_EQ(mgr.saveToSettings(&settings, "Dev"), 0);
    EXPECT_EQ(settings.getInt("Dev", "c", 0), 'A');
    // The cast compares 32-bit patterns, so it does not matter if the settings return the number
    // as negative.
    EXPECT_EQ(static_cast<u32>(settings.getInt("Dev", "u32", 0)), 4000000000u);
    EXPECT_EQ(settings.value("Dev", "i64"), "2");
    EXPECT_DOUBLE_EQ(settings.getDouble("Dev", "f", 0), 0.5);
    EXPECT_DOUBLE_EQ(settings.getDouble("Dev", "d", 0), -2.5);
    EXPECT_TRUE(settings.getBool("Dev", "b", false));
    EXPECT_EQ(settings.value("Dev", "s"), "hello");
    EXPECT_FALSE(settings.has("Dev", "info"));
    // Seven of the eight parameters carry the settable flag.
    EXPECT_EQ(settings.count(), 7u);
    // Missing settings count as nothing to do, not as an error.
    EXPECT_EQ(mgr.saveToSettings(nullptr, "Dev"), 0);
}

TEST_F(ParamMgrTest, LoadsSettableParametersThroughTheirSetters)
{
    Probe probe;
    const u32 settable = rv::PARAM_FLAG_SETTABLE;
    rv::IParam* i = mgr.createI32("Threshold", "", 1, &Probe::func, probe.user(), settable);
    rv::IParam* u = mgr.createU64("Count", "", 7, nullptr, 0, settable);
    // The lower 32 bits are 5, so a load that sent the current value through a 32-bit default
    // would leave 5 here.
    rv::IParam* big = mgr.createI64("Big", "", (1LL << 33) + 5, nullptr, 0, settable);
    rv::IParam* d = mgr.createDouble("Bias", "", 10.0, nullptr, 0, settable);
    rv::IParam* b = mgr.createBOOL("On", "", 0, nullptr, 0, settable);
    rv::IParam* s = mgr.createString("Name", "", "old", nullptr, 0, settable);
    rv::IParam* info = mgr.createI32("Info", "", 3, nullptr, 0, rv::PARAM_FLAG_INFO);

    TestSettings settings;
    settings.setInt("Dev", "Threshold", 250);
    settings.setInt("Dev", "Count", -1); // the lower 32 bits of a 64-bit value
    settings.setDouble("Dev", "Bias", 55.5);
    settings.setBool("Dev", "On", true);
    settings.setString("Dev", "Name", "a longer new name");
    settings.setInt("Dev", "Info", 99);

    EXPECT_EQ(mgr.loadFromSettings(&settings, "Dev"), 0);
    EXPECT_EQ(probe.reads, std::vector<bool>{false}); // the setter ran the change function
    probe.reads.clear();
    EXPECT_EQ(i->getI32(), 250);
    // -1 is 0xFFFFFFFF in 32 bits and is widened without its sign; with the sign all 64 bits would
    // be set.
    EXPECT_EQ(u->getU64(), 0xFFFFFFFFull);
    EXPECT_EQ(big->getI64(), (1LL << 33) + 5); // absent key: the 64-bit value is kept whole
    EXPECT_DOUBLE_EQ(d->getDouble(), 55.5);
    EXPECT_TRUE(b->getBOOL());
    EXPECT_EQ(s->getString(), "a longer new name");
    EXPECT_EQ(info->getI32(), 3); // not settable: untouched

    // A refusing change function keeps the old value.
    probe.result = 4;
    // The other keys are still present and load again. Threshold is the one parameter with the
    // probe, so the refusal touches nothing else.
    settings.setInt("Dev", "Threshold", 7);
    mgr.loadFromSettings(&settings, "Dev");
    // Back to 0, or the getter would return 4 instead of the stored 250.
    probe.result = 0;
    EXPECT_EQ(i->getI32(), 250);
}

// The parameters load in name order, so setting A removes B before its turn. The load must not
// hold on to a parameter or a position in the list across a setter call.
TEST_F(ParamMgrTest, LoadSurvivesAChangeFunctionThatRemovesParameters)
{
    struct Remover {
        rv::ParamMgr* mgr;
        static int func(rv::IParam*, bool read, long user)
        {
            auto* self = reinterpret_cast<Remover*>(user);
            // Reads leave the list alone, and the lookup makes a second write harmless once B is
            // gone.
            if (!read && self->mgr->get("B"))
                self->mgr->remove(self->mgr->get("B"));
            return 0;
        }
    } remover{&mgr};
    mgr.createI32("A", "", 0, &Remover::func, reinterpret_cast<long>(&remover), rv::PARAM_FLAG_SETTABLE);
    mgr.createI32("B", "", 0, nullptr, 0, rv::PARAM_FLAG_SETTABLE);
    mgr.createI32("C", "", 0, nullptr, 0, rv::PARAM_FLAG_SETTABLE);
    TestSettings settings;
    settings.setInt("S", "A", 1);
    settings.setInt("S", "C", 3);
    EXPECT_EQ(mgr.loadFromSettings(&settings, "S"), 0);
    EXPECT_EQ(mgr.count(), 2u);
    // C comes after the removed entry, so its value shows that the load went on to the end.
    EXPECT_EQ(mgr.get("C")->getI32(), 3);
}

} // namespace
