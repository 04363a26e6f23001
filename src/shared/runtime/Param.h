// rv::Param: one parameter of a parameter list (rv::ParamMgr): a named,
// described, typed value of `count` items held in an owned byte buffer, with
// an optional change function that is told about reads and writes.
#ifndef RV_PARAM_H
#define RV_PARAM_H

#include "rv/IParam.h"
#include "rv/rvtypes.h"

#include <memory>
#include <string>

namespace rv {

class Param : public IParam {
public:
    // The buffer holds count x the type's size bytes, copied from initial or
    // zeroed when initial is null. A string (type 11) given a text holds the
    // text and its terminating zero, with an item count of 1.
    Param(const char* name, const char* description, _DataType type, unsigned count, const u8* initial,
          ParamChangeFunc func = nullptr, long user = 0);

    // accessors
    const char* name() const override { return mName.c_str(); }
    const char* description() const override { return mDescription.c_str(); }
    _DataType type() const override { return mType; }
    u64 byteSize() const override { return mByteSize; }
    u32 itemCount() const override { return mCount; }
    const u8* getRaw() const override { return mBuffer.get(); }
    u32 flags() const override { return mFlags; }
    void setFlags(u32 flags) override { mFlags = flags; }
    void setChangeFunction(ParamChangeFunc func, long user) override;

    // Typed getters: 0 when the item count is above 1, the type is not the
    // getter's or there is no buffer. Otherwise the change function (when
    // set) is called with read = true first; a non-zero result is returned
    // as the value, else the stored value.
    char getChar() const override;
    u8 getByte() const override;
    i16 getI16() const override;
    u16 getU16() const override;
    i32 getI32() const override;
    u32 getU32() const override;
    i64 getI64() const override;
    u64 getU64() const override;
    float getFloat() const override;
    double getDouble() const override;
    // True only for a single bool whose stored 32-bit value is not 0; the
    // change function is not called.
    bool getBOOL() const override;
    // -1 for a null out, -2 unless a single string; else the text, 0.
    int getIString(IString* out) const override;
    // -3 for a null out; else out holds a copy of the buffer, 0.
    int getRawCopy(IByteBuff* out) const override;

    // Typed setters: -1 when the item count is above 1 or the type is not the
    // setter's; 0 without effect when there is no buffer. Otherwise the value
    // is stored and the change function (when set) called with read = false;
    // a non-zero result restores the old value and is returned.
    int setChar(char value) override;
    int setByte(u8 value) override;
    int setI16(i16 value) override;
    int setU16(u16 value) override;
    int setI32(i32 value) override;
    int setU32(u32 value) override;
    int setI64(i64 value) override;
    int setU64(u64 value) override;
    int setFloat(float value) override;
    int setDouble(double value) override;
    int setBOOL(bool value) override;
    // -5 when size differs from the byte size, -6 for null data; else the
    // bytes are copied (no change function); 0.
    int setRaw(const u8* data, size_t size) override;
    // -7 unless a single string, -6 for a null text; the buffer takes the
    // text and its zero. A change function refusing it restores the old text
    // and its result is returned; else 0.
    int setString(const char* text) override;

    // Kept for the host's use: they do nothing here.
    int getAliasValuesList(IStrList* out) const override;
    int addAliasValue(const char* alias, const char* value) override;
    int setAliasValue(const char* alias) override;
    int getAliasValueStr(IString* out) const override;
    int setAliasFunction(ParamAliasFunc func, long user) override;
    int enableChangeFunction(bool enable) override;
    ParamChangeFunc changeFunction() const override;

    // No binary form: all 0.
    u64 serializeSize() const override;
    int serializeToBuffer(u8* buffer, size_t size) const override;
    int deserializeFromBuffer(const u8* buffer, size_t size) override;

    virtual ~Param();

    // A settable parameter (flag 2) writes its value to, or reads it from,
    // the settings under its own name; other parameters are left out.
    // Loading goes through the setters, so the change function runs. 0.
    virtual int saveToSettings(ISettings* settings, const char* section);
    virtual int loadFromSettings(ISettings* settings, const char* section);

    // Calls the change function (when set) as a host does around a read
    // (read = true) or after a write (read = false); its result, 0 without one.
    int callChangeFunction(bool read);
    long changeUser() const { return mUser; }

    Param(const Param&) = delete;
    Param& operator=(const Param&) = delete;

private:
    template <typename T>
    T getValue(_DataType type) const;
    template <typename T>
    int setValue(_DataType type, T value);
    // The stored text of a single string, never beyond the buffer.
    std::string storedText() const;

    std::unique_ptr<u8[]> mBuffer; // null when the byte size is 0
    u32 mFlags = 0;
    std::string mName;
    std::string mDescription;
    _DataType mType;
    u32 mCount;
    u64 mByteSize;
    ParamChangeFunc mFunc;
    long mUser;
};

} // namespace rv

#endif // RV_PARAM_H
