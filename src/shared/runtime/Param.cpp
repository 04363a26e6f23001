/*
 * Holds one named value, a text or an array in a byte buffer, tagged with its data type. The
 * numeric getters and setters go through two templates that check the type, copy bytes and call
 * the optional change function: before a read, and after a write, which it can refuse with a
 * nonzero code. setString follows the same store, ask and roll back pattern. getBOOL, the text and
 * raw accessors and saveToSettings work on the stored bytes without calling the function.
 * loadFromSettings goes through the setters, so there the function does run.
 */
#include "runtime/Param.h"

#include <cstring>

namespace rv {

// Copies name, description and initial data, so the caller's storage may go afterwards. Except for
// a text, initial must hold count items: 4 items of a 4-byte type mean that 16 bytes are read from
// it. Without initial the buffer starts as zeros.
Param::Param(const char* name, const char* description, _DataType type, unsigned count, const u8* initial,
             ParamChangeFunc func, long user)
    : mName(name ? name : ""), mDescription(description ? description : ""), mType(type), mCount(count),
      mByteSize(0), mFunc(func), mUser(user)
{
    if (type == DT_STRING && initial) {
        // A text: the text and its terminating zero, one item.
        const char* text = reinterpret_cast<const char*>(initial);
        // The given count is ignored here: "abc" becomes one item of 4 bytes.
        mCount = 1;
        mByteSize = std::strlen(text) + 1;
        mBuffer.reset(new u8[mByteSize]);
        std::memcpy(mBuffer.get(), text, mByteSize);
        return;
    }
    // Widened before the multiplication so that a large count does not wrap at 32 bits.
    mByteSize = static_cast<u64>(count) * dataTypeSize(type);
    // A null buffer goes with size 0; the accessors test for it before they copy.
    if (mByteSize == 0)
        return;
    mBuffer.reset(new u8[mByteSize]);
    if (initial)
        std::memcpy(mBuffer.get(), initial, mByteSize);
    else
        std::memset(mBuffer.get(), 0, mByteSize);
}

Param::~Param() {}

void Param::setChangeFunction(ParamChangeFunc func, long user)
{
    mFunc = func;
    mUser = user;
}

int Param::callChangeFunction(bool read)
{
    return mFunc ? mFunc(this, read, mUser) : 0;
}

// Serves the numeric getters. A wrong type or more than one item gives 0. A nonzero code from the
// change function is returned in place of the value, cast to T, so -1 comes out of getByte as 255
// and the caller cannot tell it from a stored 255.
template <typename T>
T Param::getValue(_DataType type) const
{
    if (mCount > 1 || mType != type || !mBuffer)
        return T(0);
    if (mFunc) {
        // The function gets a non-const Param so that it can store a fresh value before the read
        // goes on. setRaw suits that, since it does not call the function; a typed setter would
        // call it again from inside.
        int rc = mFunc(const_cast<Param*>(this), true, mUser);
        if (rc != 0)
            return static_cast<T>(rc);
    }
    if (!mBuffer || mByteSize < sizeof(T))
        return T(0);
    T value;
    // Copied as bytes, because the buffer is an array of u8 and reading it through a T pointer
    // would break the aliasing rules.
    std::memcpy(&value, mBuffer.get(), sizeof(T));
    return value;
}

// Stores first and asks afterwards, so the change function finds the new value in the buffer. With
// 5 stored, setting 9 and a function that returns -2, the buffer holds 5 again and the caller gets
// -2. A code of -1 from the function looks the same as a type mismatch.
template <typename T>
int Param::setValue(_DataType type, T value)
{
    if (mCount > 1 || mType != type)
        return -1;
    if (!mBuffer || mByteSize < sizeof(T))
        return 0;
    T old;
    std::memcpy(&old, mBuffer.get(), sizeof(T));
    std::memcpy(mBuffer.get(), &value, sizeof(T));
    if (mFunc) {
        int rc = mFunc(this, false, mUser);
        if (rc != 0) {
            // Also overwrites anything the function itself stored during the refused call.
            if (mBuffer && mByteSize >= sizeof(T))
                std::memcpy(mBuffer.get(), &old, sizeof(T));
            return rc;
        }
    }
    return 0;
}

char Param::getChar() const { return getValue<char>(DT_CHAR); }
u8 Param::getByte() const { return getValue<u8>(DT_BYTE); }
i16 Param::getI16() const { return getValue<i16>(DT_I16); }
u16 Param::getU16() const { return getValue<u16>(DT_U16); }
i32 Param::getI32() const { return getValue<i32>(DT_I32); }
u32 Param::getU32() const { return getValue<u32>(DT_U32); }
i64 Param::getI64() const { return getValue<i64>(DT_I64); }
u64 Param::getU64() const { return getValue<u64>(DT_U64); }
float Param::getFloat() const { return getValue<float>(DT_FLOAT); }
double Param::getDouble() const { return getValue<double>(DT_DOUBLE); }

// A DT_BOOL item is kept as a 4-byte u32, matching setBOOL; raw writes may leave values other than
// 1, and every nonzero one counts as true.
bool Param::getBOOL() const
{
    if (mCount > 1 || mType != DT_BOOL || !mBuffer || mByteSize < sizeof(u32))
        return false;
    u32 value;
    std::memcpy(&value, mBuffer.get(), sizeof(u32));
    return value != 0;
}

std::string Param::storedText() const
{
    if (!mBuffer)
        return std::string();
    const char* text = reinterpret_cast<const char*>(mBuffer.get());
    // Raw writes may have left the text without its zero: stop at the buffer's end.
    return std::string(text, strnlen(text, static_cast<size_t>(mByteSize)));
}

int Param::getIString(IString* out) const
{
    if (!out)
        return -1;
    if (mType != DT_STRING || mCount != 1)
        return -2;
    out->set(storedText().c_str());
    return 0;
}

int Param::getRawCopy(IByteBuff* out) const
{
    if (!out)
        return -3;
    // A failure code of resize is passed on as it is. A size of 0 still resizes out, so old
    // contents do not pass for a copy.
    int rc = out->resize(static_cast<size_t>(mByteSize));
    if (rc != 0)
        return rc;
    if (mByteSize == 0)
        return 0;
    u8* data = out->data();
    // The buffer belongs to the implementation behind the interface, so its real size is checked
    // before the copy.
    if (!data || out->size() < mByteSize)
        return -3;
    std::memcpy(data, mBuffer.get(), static_cast<size_t>(mByteSize));
    return 0;
}

int Param::setChar(char value) { return setValue<char>(DT_CHAR, value); }
int Param::setByte(u8 value) { return setValue<u8>(DT_BYTE, value); }
int Param::setI16(i16 value) { return setValue<i16>(DT_I16, value); }
int Param::setU16(u16 value) { return setValue<u16>(DT_U16, value); }
int Param::setI32(i32 value) { return setValue<i32>(DT_I32, value); }
int Param::setU32(u32 value) { return setValue<u32>(DT_U32, value); }
int Param::setI64(i64 value) { return setValue<i64>(DT_I64, value); }
int Param::setU64(u64 value) { return setValue<u64>(DT_U64, value); }
int Param::setFloat(float value) { return setValue<float>(DT_FLOAT, value); }
int Param::setDouble(double value) { return setValue<double>(DT_DOUBLE, value); }
int Param::setBOOL(bool value) { return setValue<u32>(DT_BOOL, value ? 1u : 0u); }

// The size must match the buffer exactly: three i16 items take 6 bytes, no more and no fewer. The
// type is not looked at and the change function is not called. memmove allows data to point into
// this same buffer.
int Param::setRaw(const u8* data, size_t size)
{
    if (size != mByteSize)
        return -5;
    if (!data)
        return -6;
    if (size)
        std::memmove(mBuffer.get(), data, size);
    return 0;
}

int Param::setString(const char* text)
{
    if (mType != DT_STRING || mCount != 1)
        return -7;
    if (!text)
        return -6;
    // Counts the terminating zero, so it is at least 1; equal sizes below therefore imply that a
    // buffer exists.
    const u64 need = std::strlen(text) + 1;
    const u64 oldSize = mByteSize;
    std::unique_ptr<u8[]> old;
    // Going from "xyz" to "abc" stays at 4 bytes and is done in place, which needs a saved copy;
    // "abcd" needs 5 and gets a new buffer while the old one is set aside.
    if (need != mByteSize) {
        old = std::move(mBuffer); // text may point into it: it stays alive until the end
        mBuffer.reset(new u8[need]);
        mByteSize = need;
        std::memcpy(mBuffer.get(), text, need);
    } else {
        old.reset(new u8[oldSize]);
        std::memcpy(old.get(), mBuffer.get(), oldSize);
        std::memmove(mBuffer.get(), text, need);
    }
    if (mFunc) {
        int rc = mFunc(this, false, mUser);
        if (rc != 0) {
            // Both branches left the earlier text in old, so one restore serves both.
            mBuffer = std::move(old);
            mByteSize = oldSize;
            return rc;
        }
    }
    return 0;
}

int Param::getAliasValuesList(IStrList*) const { return 0; }
int Param::addAliasValue(const char*, const char*) { return 0; }
int Param::setAliasValue(const char*) { return 0; }
int Param::getAliasValueStr(IString*) const { return 0; }
int Param::setAliasFunction(ParamAliasFunc, long) { return 0; }
int Param::enableChangeFunction(bool) { return 0; }
ParamChangeFunc Param::changeFunction() const { return nullptr; }

u64 Param::serializeSize() const { return 0; }
int Param::serializeToBuffer(u8*, size_t) const { return 0; }
int Param::deserializeFromBuffer(const u8*, size_t) { return 0; }

namespace {
// Checks neither type nor size: the caller must pick T from mType and have at least sizeof(T)
// bytes in the buffer.
template <typename T>
T stored(const u8* buffer)
{
    T value;
    std::memcpy(&value, buffer, sizeof(T));
    return value;
}
} // namespace

// Arrays, parameters without the settable flag and those without a buffer are passed over with 0,
// so a caller can run it over a mixed set.
int Param::saveToSettings(ISettings* settings, const char* section)
{
    if (!settings || !(mFlags & PARAM_FLAG_SETTABLE) || mCount != 1 || !mBuffer)
        return 0;
    const char* key = mName.c_str();
    const u8* b = mBuffer.get();
    switch (mType) {
    case DT_CHAR: settings->setInt(section, key, stored<char>(b)); break;
    case DT_BYTE: settings->setInt(section, key, stored<u8>(b)); break;
    case DT_I16: settings->setInt(section, key, stored<i16>(b)); break;
    case DT_U16: settings->setInt(section, key, stored<u16>(b)); break;
    case DT_I32: settings->setInt(section, key, stored<i32>(b)); break;
    // The settings take an int, so the bit pattern is passed: 4294967295 goes out as -1, and the
    // load casts it back.
    case DT_U32: settings->setInt(section, key, static_cast<int>(stored<u32>(b))); break;
    // Only the lower 32 bits of a 64-bit value are kept.
    case DT_I64: settings->setInt(section, key, static_cast<int>(static_cast<u32>(stored<i64>(b)))); break;
    case DT_U64: settings->setInt(section, key, static_cast<int>(static_cast<u32>(stored<u64>(b)))); break;
    case DT_FLOAT: settings->setDouble(section, key, stored<float>(b)); break;
    case DT_DOUBLE: settings->setDouble(section, key, stored<double>(b)); break;
    case DT_BOOL: settings->setBool(section, key, stored<u32>(b) != 0); break;
    case DT_STRING: settings->setString(section, key, storedText().c_str()); break;
    default: break;
    }
    return 0;
}

// The current value is passed as the default for a missing key, and the setter then still runs,
// change function included. Setter results are dropped: if the function refuses a value, the old
// one stays and the return is still 0.
int Param::loadFromSettings(ISettings* settings, const char* section)
{
    if (!settings || !(mFlags & PARAM_FLAG_SETTABLE) || mCount != 1 || !mBuffer)
        return 0;
    const char* key = mName.c_str();
    const u8* b = mBuffer.get();
    switch (mType) {
    case DT_CHAR: setChar(static_cast<char>(settings->getInt(section, key, stored<char>(b)))); break;
    case DT_BYTE: setByte(static_cast<u8>(settings->getInt(section, key, stored<u8>(b)))); break;
    case DT_I16: setI16(static_cast<i16>(settings->getInt(section, key, stored<i16>(b)))); break;
    case DT_U16: setU16(static_cast<u16>(settings->getInt(section, key, stored<u16>(b)))); break;
    case DT_I32: setI32(settings->getInt(section, key, stored<i32>(b))); break;
    case DT_U32:
        setU32(static_cast<u32>(settings->getInt(section, key, static_cast<int>(stored<u32>(b)))));
        break;
    case DT_I64: {
        // Settings hold the lower 32 bits only: when those match, the value
        // (with its upper bits) is kept rather than cut to 32 bits.
        i64 cur = stored<i64>(b);
        // With 4294967301 (2^32 + 5) stored, low is 5. Reading 5 leaves the value alone and skips
        // the change function; reading 7 stores plain 7.
        int low = static_cast<int>(static_cast<u32>(cur));
        int v = settings->getInt(section, key, low);
        if (v != low)
            setI64(static_cast<i64>(v));
        break;
    }
    case DT_U64: {
        u64 cur = stored<u64>(b);
        int low = static_cast<int>(static_cast<u32>(cur));
        int v = settings->getInt(section, key, low);
        // The step through u32 prevents sign extension: -1 becomes 4294967295, not a value with
        // all 64 bits set.
        if (v != low)
            setU64(static_cast<u64>(static_cast<u32>(v)));
        break;
    }
    case DT_FLOAT: setFloat(static_cast<float>(settings->getDouble(section, key, stored<float>(b)))); break;
    case DT_DOUBLE: setDouble(settings->getDouble(section, key, stored<double>(b))); break;
    case DT_BOOL: setBOOL(settings->getBool(section, key, stored<u32>(b) != 0)); break;
    case DT_STRING: {
        // The temporary default text lives until the end of this statement, and text is a string
        // of its own by then.
        std::string text = settings->getString(section, key, storedText().c_str());
        setString(text.c_str());
        break;
    }
    default: break;
    }
    return 0;
}

} // namespace rv
