// The host-interface value types: strings, string and pointer lists,
// buffer views, the scope owner and the inline helpers built on them.
#include "rv/IParam.h"
#include "rv/Values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// rv::String and IString::operator std::string
// ---------------------------------------------------------------------------

TEST(ValuesString, HoldsACopyOfTheText)
{
    // A new string reads as empty text rather than null, so get() can go straight to code that
    // expects a C string.
    rv::String s;
    EXPECT_STREQ(s.get(), "");
    // A writable array stands in for caller memory that changes after set(). Had the string kept
    // the pointer, the check after the write would read "xbc" instead of "abc".
    char text[] = "abc";
    s.set(text);
    text[0] = 'x';
    EXPECT_STREQ(s.get(), "abc");
    // Null is accepted and replaces the old text with an empty one. get() returns "" afterwards,
    // not null.
    s.set(nullptr);
    EXPECT_STREQ(s.get(), "");

    s.set("Timepix");
    // Reading through the base reference makes the copy go through the conversion operator of
    // IString, which is what host code holding just the interface would use.
    const rv::IString& iface = s;
    std::string copy = iface;
    EXPECT_EQ(copy, "Timepix");
}

// ---------------------------------------------------------------------------
// rv::StrList and rv::PtrList<T>
// ---------------------------------------------------------------------------

TEST(ValuesStrList, AddInsertEraseClear)
{
    rv::StrList l;
    EXPECT_EQ(l.size(), 0u);
    // Index 0 equals the size of an empty list, so it is already out of range and erase answers
    // -1.
    EXPECT_EQ(l.erase(0), -1);

    l.add("b");
    l.insert(0, "a");
    // An index equal to the size appends. The list goes {b}, {a, b}, {a, b, d}, and the second
    // insert at 2 then pushes "d" to position 3, giving {a, b, c, d}.
    l.insert(2, "d");
    l.insert(2, "c");
    EXPECT_EQ(l.vect(), (std::vector<std::string>{"a", "b", "c", "d"}));

    EXPECT_EQ(l.erase(l.size()), -1); // at the size: refused, unchanged
    EXPECT_EQ(l.size(), 4u);
    EXPECT_EQ(l.erase(1), 0);
    EXPECT_EQ(l.vect(), (std::vector<std::string>{"a", "c", "d"}));

    l.clear();
    EXPECT_EQ(l.size(), 0u);
    // The list stays usable after clear(), and erasing its single entry brings it back to size 0.
    l.add("only");
    EXPECT_EQ(l.erase(0), 0);
    EXPECT_EQ(l.size(), 0u);
}

// Reads past the end give empty text, and insert positions are clamped to the range 0 to size
// instead of being refused. This differs from erase, which returns -1 for an index outside the
// list.
TEST(ValuesStrList, IndexesOutsideTheListAreHarmless)
{
    rv::StrList l;
    l.add("x");
    EXPECT_STREQ(l.get(5), "");
    l.insert(-3, "first"); // taken as the front
    l.insert(99, "last");  // taken as the end
    EXPECT_EQ(l.vect(), (std::vector<std::string>{"first", "x", "last"}));
    // A null text reads back as "", as it does for rv::String. With three entries present, the new
    // one lands at index 3.
    l.add(nullptr);
    EXPECT_STREQ(l.get(3), "");
}

// Pointer entries follow the index rules of the string list, except that a read past the end gives
// a null pointer instead of empty text.
TEST(ValuesPtrList, SameOperationsOnPointers)
{
    int a = 1, b = 2, c = 3;
    rv::PtrList<int*> l;
    l.add(&b);
    l.insert(0, &a);
    l.insert(2, &c);
    EXPECT_EQ(l.size(), 3u);
    EXPECT_EQ(l.get(0), &a);
    EXPECT_EQ(l.get(2), &c);
    EXPECT_EQ(l.get(3), nullptr);
    EXPECT_EQ(l.erase(3), -1);
    EXPECT_EQ(l.erase(1), 0);
    // The conversion yields a separate vector of pointers, so the clear() below empties the list
    // and leaves v as it was.
    std::vector<int*> v = l; // operator std::vector<T>
    EXPECT_EQ(v, (std::vector<int*>{&a, &c}));
    l.clear();
    EXPECT_TRUE(l.vect().empty());
    EXPECT_EQ(a + b + c, 6); // the list never released what it pointed to
}

// A host-side list that counts the get calls.
class CountingList : public rv::IPtrList<void*>
{
public:
    u32 size() const override { return n; }
    // Counting happens inside a const method, hence the mutable counter. The null result is enough
    // because the test looks at the number of calls and entries, not at the pointers.
    void* get(unsigned int) const override
    {
        ++gets;
        return nullptr;
    }
    // The pointer is dropped and just the count grows, so adding null twice still makes a list of
    // size 2.
    void add(void*) override { ++n; }
    void insert(int, void*) override { ++n; }
    int erase(unsigned int) override { return -1; }
    void clear() override { n = 0; }
    u32 n = 0;
    mutable int gets = 0;
};

// vect() is inherited from the interface and works through the virtual size() and get(). With size
// 0 it must not ask for an entry at all; with size 2 it asks exactly twice.
TEST(ValuesPtrList, VectOfAnEmptyListCallsNoGet)
{
    CountingList l;
    EXPECT_TRUE(l.vect().empty());
    EXPECT_EQ(l.gets, 0);
    l.add(nullptr);
    l.add(nullptr);
    EXPECT_EQ(l.vect().size(), 2u);
    EXPECT_EQ(l.gets, 2);
}

// ---------------------------------------------------------------------------
// rv::RefDataBuff<T>
// ---------------------------------------------------------------------------

TEST(ValuesRefDataBuff, NewViewIsEmpty)
{
    rv::RefDataBuff<unsigned short> v;
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.byteSize(), 0u);
    EXPECT_EQ(v.data(), nullptr);
    EXPECT_EQ(v.dataByte(), nullptr);
}

// The byte count is divided by the element size and the remainder dropped. For 4-byte elements 10
// bytes give 10 / 4 = 2 elements, so byteSize() is 8 and the last two bytes lie outside the view.
TEST(ValuesRefDataBuff, SetByteRoundsTheCountDown)
{
    // The same memory is viewed as unsigned int and as double, so it is aligned for the stricter
    // of the two.
    alignas(8) unsigned char mem[16] = {};
    rv::RefDataBuff<unsigned int> u;
    u.setByte(mem, 10);
    EXPECT_EQ(u.size(), 2u);
    EXPECT_EQ(u.byteSize(), 8u);
    EXPECT_EQ(u.dataByte(), mem);

    rv::RefDataBuff<double> d;
    // 7 bytes do not hold one 8-byte double, so the view has no elements although it was given
    // memory.
    d.setByte(mem, 7);
    EXPECT_EQ(d.size(), 0u);
    EXPECT_EQ(d.byteSize(), 0u);
}

TEST(ValuesRefDataBuff, ByteSizePerElementType)
{
    struct Case {
        size_t byteSize;
        size_t expected;
    };
    // The arrays stay uninitialised on purpose of the check: it uses their addresses and element
    // sizes and reads no element.
    unsigned long long ull[3];
    double dbl[3];
    short sh[3];
    unsigned int ui[3];
    unsigned short us[3];
    rv::RefDataBuff<unsigned long long> a;
    rv::RefDataBuff<double> b;
    rv::RefDataBuff<short> c;
    rv::RefDataBuff<unsigned int> d;
    rv::RefDataBuff<unsigned short> e;
    a.set(ull, 3);
    b.set(dbl, 3);
    c.set(sh, 3);
    d.set(ui, 3);
    e.set(us, 3);
    // The sizes are taken here, after the set() calls above, and are 3 times the element size: 3 x
    // 8 = 24, 3 x 2 = 6, 3 x 4 = 12.
    const Case cases[] = {{a.byteSize(), 24}, {b.byteSize(), 24}, {c.byteSize(), 6}, {d.byteSize(), 12},
                          {e.byteSize(), 6}};
    for (const Case& k : cases)
        EXPECT_EQ(k.byteSize, k.expected);

    // the typed pointer comes back through the interface and its conversion
    rv::IRefDataBuff<unsigned short>& iface = e;
    unsigned short* p = iface;
    EXPECT_EQ(p, us);
    const rv::RefDataBuff<unsigned int>& cd = d;
    EXPECT_EQ(cd.data(), ui);
}

// ---------------------------------------------------------------------------
// rv::SharedPtr<T>
// ---------------------------------------------------------------------------

struct FakeRawFile {
    // Letting go of the object means calling its release(), not deleting it. As this one just
    // counts, the tests can keep the object on the stack and inspect it after its owner is gone.
    void release() { ++releases; }
    int releases = 0;
};

TEST(ValuesSharedPtr, ClearReleasesOnceAndEmpties)
{
    FakeRawFile f;
    rv::SharedPtr<FakeRawFile> p(&f);
    EXPECT_EQ(p.get(), &f);
    EXPECT_EQ(p->releases, 0);
    p.clear();
    EXPECT_EQ(f.releases, 1);
    EXPECT_EQ(p.get(), nullptr);
    // The first clear() left the pointer null, which is what keeps the object from being released
    // twice.
    p.clear(); // second clear: nothing
    EXPECT_EQ(f.releases, 1);
}

// Ownership is shared between copies, and release() runs when the last owner goes. For g the
// owners number 1 with a, 2 with b, 1 after b's scope, 2 after c = a, and 1 after a.clear(). The
// end of c's scope then gives the single release.
TEST(ValuesSharedPtr, DestructorReleasesAndLastOwnerReleases)
{
    FakeRawFile f;
    {
        rv::SharedPtr<FakeRawFile> p(&f);
    }
    EXPECT_EQ(f.releases, 1);

    FakeRawFile g;
    {
        rv::SharedPtr<FakeRawFile> a(&g);
        {
            rv::SharedPtr<FakeRawFile> b(a);
            EXPECT_EQ(b.get(), &g);
        }
        EXPECT_EQ(g.releases, 0); // a still owns it
        rv::SharedPtr<FakeRawFile> c;
        c = a;
        a.clear();
        EXPECT_EQ(g.releases, 0);
        EXPECT_EQ(c.get(), &g);
    }
    EXPECT_EQ(g.releases, 1);

    // An owner of null has nothing to release, so both clear() and the destructor must skip the
    // call.
    rv::SharedPtr<FakeRawFile> empty(nullptr);
    EXPECT_EQ(empty.get(), nullptr);
    empty.clear();
}

// ---------------------------------------------------------------------------
// Inline helpers of the parameter and settings interfaces
// ---------------------------------------------------------------------------

// A single-string host parameter; the other operations answer neutrally.
class FakeStringParam : public rv::IParam
{
public:
    // Passing false for isString makes type() report DT_U32 and getIString() fail, while the text
    // itself is still stored.
    explicit FakeStringParam(const char* text, bool isString = true) : mText(text), mIsString(isString) {}
    const char* name() const override { return "Firmware"; }
    const char* description() const override { return ""; }
    _DataType type() const override { return mIsString ? DT_STRING : DT_U32; }
    // The size includes the terminating zero, matching the bytes that getRaw() exposes through
    // c_str().
    u64 byteSize() const override { return mText.size() + 1; }
    u32 itemCount() const override { return 1; }
    // The pointer refers to mText's own storage, so a later setString() can invalidate it.
    const u8* getRaw() const override { return reinterpret_cast<const u8*>(mText.c_str()); }
    u32 flags() const override { return 0; }
    void setFlags(u32) override {}
    void setChangeFunction(rv::ParamChangeFunc, long) override {}
    char getChar() const override { return 0; }
    u8 getByte() const override { return 0; }
    i16 getI16() const override { return 0; }
    u16 getU16() const override { return 0; }
    i32 getI32() const override { return 0; }
    u32 getU32() const override { return 0; }
    i64 getI64() const override { return 0; }
    u64 getU64() const override { return 0; }
    float getFloat() const override { return 0; }
    double getDouble() const override { return 0; }
    bool getBOOL() const override { return false; }
    // Returns 0 on success, -1 without an output object and -2 for a parameter that is not a
    // string. The output is left untouched in both failures.
    int getIString(rv::IString* out) const override
    {
        if (!out)
            return -1;
        if (!mIsString)
            return -2;
        out->set(mText.c_str());
        return 0;
    }
    int getRawCopy(rv::IByteBuff*) const override { return 0; }
    // The numeric setters refuse with -1 and leave mText alone; setString() is the one setter here
    // that changes the value.
    int setChar(char) override { return -1; }
    int setByte(u8) override { return -1; }
    int setI16(i16) override { return -1; }
    int setU16(u16) override { return -1; }
    int setI32(i32) override { return -1; }
    int setU32(u32) override { return -1; }
    int setI64(i64) override { return -1; }
    int setU64(u64) override { return -1; }
    int setFloat(float) override { return -1; }
    int setDouble(double) override { return -1; }
    int setBOOL(bool) override { return -1; }
    int setRaw(const u8*, size_t) override { return -5; }
    int setString(const char* text) override
    {
        // Assigning a null pointer to a std::string is undefined, so null is stored as empty text.
        mText = text ? text : "";
        return 0;
    }
    int getAliasValuesList(rv::IStrList*) const override { return 0; }
    int addAliasValue(const char*, const char*) override { return 0; }
    int setAliasValue(const char*) override { return 0; }
    int getAliasValueStr(rv::IString*) const override { return 0; }
    int setAliasFunction(rv::ParamAliasFunc, long) override { return 0; }
    int enableChangeFunction(bool) override { return 0; }
    rv::ParamChangeFunc changeFunction() const override { return nullptr; }
    u64 serializeSize() const override { return 0; }
    int serializeToBuffer(u8*, size_t) const override { return 0; }
    int deserializeFromBuffer(const u8*, size_t) override { return 0; }

private:
    std::string mText;
    bool mIsString;
};

// getString() returns a std::string of its own, so changing the parameter later does not alter
// text already fetched. For a parameter of another type it gives an empty string instead of an
// error.
TEST(ValuesInlineHelpers, ParamGetStringReturnsAnOwnedCopy)
{
    FakeStringParam p("abc");
    std::string s = p.getString();
    p.setString("changed afterwards");
    EXPECT_EQ(s, "abc");
    EXPECT_EQ(p.getString(), "changed afterwards");

    FakeStringParam notString("x", false);
    EXPECT_EQ(notString.getString(), "");
}

// A parameter list that hands out a fixed set through paramList.
class FakeParamMgr : public rv::IParamMgr
{
public:
    // The pointers are borrowed: the test fills the vector directly, and the parameters must
    // outlive their use through this list.
    std::vector<rv::IParam*> items;
    // The create functions make nothing and return null, so the contents change just through
    // items.
    rv::IParam* create(const char*, const char*, _DataType, u32, const void*, rv::ParamChangeFunc, long,
                       u32) override
    {
        return nullptr;
    }
    rv::IParam* createChar(const char*, const char*, char, rv::ParamChangeFunc, long, u32) override { return nullptr; }
    rv::IParam* createByte(const char*, const char*, u8, rv::ParamChangeFunc, long, u32) override { return nullptr; }
    rv::IParam* createBOOL(const char*, const char*, int, rv::ParamChangeFunc, long, u32) override { return nullptr; }
    rv::IParam* createI16(const char*, const char*, i16, rv::ParamChangeFunc, long, u32) override { return nullptr; }
    rv::IParam* createU16(const char*, const char*, u16, rv::ParamChangeFunc, long, u32) override { return nullptr; }
    rv::IParam* createI32(const char*, const char*, i32, rv::ParamChangeFunc, long, u32) override { return nullptr; }
    rv::IParam* createU32(const char*, const char*, u32, rv::ParamChangeFunc, long, u32) override { return nullptr; }
    rv::IParam* createI64(const char*, const char*, i64, rv::ParamChangeFunc, long, u32) override { return nullptr; }
    rv::IParam* createU64(const char*, const char*, u64, rv::ParamChangeFunc, long, u32) override { return nullptr; }
    rv::IParam* createFloat(const char*, const char*, float, rv::ParamChangeFunc, long, u32) override
    {
        return nullptr;
    }
    rv::IParam* createDouble(const char*, const char*, double, rv::ParamChangeFunc, long, u32) override
    {
        return nullptr;
    }
    rv::IParam* createString(const char*, const char*, const char*, rv::ParamChangeFunc, long, u32) override
    {
        return nullptr;
    }
    rv::IParam* get(const char*) const override { return nullptr; }
    bool hasParam(const char*) const override { return false; }
    u32 count() const override { return static_cast<u32>(items.size()); }
    // Appends to the caller's list in the order of items, without clearing it first. The list must
    // not be null.
    int paramList(rv::IPtrList<rv::IParam*>* list) const override
    {
        for (rv::IParam* p : items)
            list->add(p);
        return 0;
    }
    int remove(const rv::IParam*) override { return -9; }
    int clear() override { return 0; }
    int saveToSettings(rv::ISettings*, const char*) override { return 0; }
    int loadFromSettings(rv::ISettings*, const char*) override { return 0; }
    u64 serializeSize() const override { return 0; }
    int serializeToBuffer(u8*, size_t) const override { return 0; }
    int deserializeFromBuffer(const u8*, size_t) override { return 0; }
    // Nothing to free, as the manager is a local variable of the test.
    void destroy() override {}
};

// params() turns the list filled by paramList() into a vector, keeping its order; a manager
// without parameters gives an empty vector.
TEST(ValuesInlineHelpers, ParamMgrParamsListsInOrder)
{
    FakeStringParam a("1"), b("2");
    FakeParamMgr m;
    EXPECT_TRUE(m.params().empty());
    m.items = {&a, &b};
    EXPECT_EQ(m.params(), (std::vector<rv::IParam*>{&a, &b}));
}

// A settings store that knows one key.
class FakeSettings : public rv::ISettings
{
public:
    int setString(const char*, const char*, const char*) override { return 0; }
    int setInt(const char*, const char*, int) override { return 0; }
    int setDouble(const char*, const char*, double) override { return 0; }
    int setBool(const char*, const char*, bool) override { return 0; }
    // Section and key must both match for the stored text; otherwise the default is handed to the
    // output as it came, null included. The result is 0 either way. Section and key must not be
    // null, since they are made into std::string.
    int getIString(const char* section, const char* key, const char* def, rv::IString* out) const override
    {
        if (std::string(section) == "Settings" && std::string(key) == "Name")
            out->set("stored");
        else
            out->set(def);
        return 0;
    }
    // The typed getters know no key and hand the default back.
    int getInt(const char*, const char*, int def) const override { return def; }
    double getDouble(const char*, const char*, double def) const override { return def; }
    bool getBool(const char*, const char*, bool def) const override { return def; }
};

TEST(ValuesInlineHelpers, SettingsGetStringFallsBackToTheDefault)
{
    FakeSettings s;
    EXPECT_EQ(s.getString("Settings", "Name", "dflt"), "stored");
    EXPECT_EQ(s.getString("Settings", "Other", "dflt"), "dflt");
    // A null default passes through getIString() to the output string, where it becomes empty
    // text, so the caller gets "".
    EXPECT_EQ(s.getString("Settings", "Other", nullptr), "");
}

} // namespace
