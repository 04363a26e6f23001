// Host parameters, parameter lists and the host's settings objects.
#ifndef RV_IPARAM_H
#define RV_IPARAM_H

#include "rv/rvtypes.h"
#include "rv/Values.h"

#include <string>
#include <vector>

namespace rv {

class ISettings;

// Parameter flags.
enum ParamFlag : u32 {
    PARAM_FLAG_NONE = 0,
    PARAM_FLAG_INFO = 1,     // information
    PARAM_FLAG_SETTABLE = 2, // settable (saved to and loaded from settings)
};

// One host parameter: a named, described, typed value (count items).
// 45 virtual slots, in this order.
class IParam
{
public:
    // accessors
    virtual const char* name() const = 0;
    virtual const char* description() const = 0;
    virtual _DataType type() const = 0;
    virtual u64 byteSize() const = 0;
    virtual u32 itemCount() const = 0;
    virtual const u8* getRaw() const = 0;
    virtual u32 flags() const = 0;
    virtual void setFlags(u32 flags) = 0;
    virtual void setChangeFunction(ParamChangeFunc func, long user) = 0;

    // typed getters: 0 for a type or count mismatch
    virtual char getChar() const = 0;
    virtual u8 getByte() const = 0;
    virtual i16 getI16() const = 0;
    virtual u16 getU16() const = 0;
    virtual i32 getI32() const = 0;
    virtual u32 getU32() const = 0;
    virtual i64 getI64() const = 0;
    virtual u64 getU64() const = 0;
    virtual float getFloat() const = 0;
    virtual double getDouble() const = 0;
    virtual bool getBOOL() const = 0;
    virtual int getIString(IString* out) const = 0;
    virtual int getRawCopy(IByteBuff* out) const = 0;

    // typed setters: 0 on success, negative on a mismatch, or the refusing
    // change function's result
    virtual int setChar(char value) = 0;
    virtual int setByte(u8 value) = 0;
    virtual int setI16(i16 value) = 0;
    virtual int setU16(u16 value) = 0;
    virtual int setI32(i32 value) = 0;
    virtual int setU32(u32 value) = 0;
    virtual int setI64(i64 value) = 0;
    virtual int setU64(u64 value) = 0;
    virtual int setFloat(float value) = 0;
    virtual int setDouble(double value) = 0;
    virtual int setBOOL(bool value) = 0;
    virtual int setRaw(const u8* data, size_t size) = 0;
    virtual int setString(const char* text) = 0;

    // aliases and change-function control (the host's own use)
    virtual int getAliasValuesList(IStrList* out) const = 0;
    virtual int addAliasValue(const char* alias, const char* value) = 0;
    virtual int setAliasValue(const char* alias) = 0;
    virtual int getAliasValueStr(IString* out) const = 0;
    virtual int setAliasFunction(ParamAliasFunc func, long user) = 0;
    virtual int enableChangeFunction(bool enable) = 0;
    virtual ParamChangeFunc changeFunction() const = 0;

    // binary form
    virtual u64 serializeSize() const = 0;
    virtual int serializeToBuffer(u8* buffer, size_t size) const = 0;
    virtual int deserializeFromBuffer(const u8* buffer, size_t size) = 0;

    // The value as text (empty unless the parameter is a single string).
    std::string getString() const
    {
        String s;
        if (getIString(&s) != 0)
            return std::string();
        return std::string(s);
    }
};

// A host parameter list. 25 virtual slots, in this order.
class IParamMgr
{
public:
    // Generic creator: null unless the type is 0 to 11, the name is not
    // empty and not yet used. initial holds count items (null: zeros); for
    // a string it is the text.
    virtual IParam* create(const char* name, const char* description, _DataType type, u32 count,
                           const void* initial, ParamChangeFunc func = nullptr, long user = 0, u32 flags = 0) = 0;
    virtual IParam* createChar(const char* name, const char* description, char value,
                               ParamChangeFunc func = nullptr, long user = 0, u32 flags = 0) = 0;
    virtual IParam* createByte(const char* name, const char* description, u8 value,
                               ParamChangeFunc func = nullptr, long user = 0, u32 flags = 0) = 0;
    virtual IParam* createBOOL(const char* name, const char* description, int value,
                               ParamChangeFunc func = nullptr, long user = 0, u32 flags = 0) = 0;
    virtual IParam* createI16(const char* name, const char* description, i16 value,
                              ParamChangeFunc func = nullptr, long user = 0, u32 flags = 0) = 0;
    virtual IParam* createU16(const char* name, const char* description, u16 value,
                              ParamChangeFunc func = nullptr, long user = 0, u32 flags = 0) = 0;
    virtual IParam* createI32(const char* name, const char* description, i32 value,
                              ParamChangeFunc func = nullptr, long user = 0, u32 flags = 0) = 0;
    virtual IParam* createU32(const char* name, const char* description, u32 value,
                              ParamChangeFunc func = nullptr, long user = 0, u32 flags = 0) = 0;
    virtual IParam* createI64(const char* name, const char* description, i64 value,
                              ParamChangeFunc func = nullptr, long user = 0, u32 flags = 0) = 0;
    virtual IParam* createU64(const char* name, const char* description, u64 value,
                              ParamChangeFunc func = nullptr, long user = 0, u32 flags = 0) = 0;
    virtual IParam* createFloat(const char* name, const char* description, float value,
                                ParamChangeFunc func = nullptr, long user = 0, u32 flags = 0) = 0;
    virtual IParam* createDouble(const char* name, const char* description, double value,
                                 ParamChangeFunc func = nullptr, long user = 0, u32 flags = 0) = 0;
    virtual IParam* createString(const char* name, const char* description, const char* text,
                                 ParamChangeFunc func = nullptr, long user = 0, u32 flags = 0) = 0;

    virtual IParam* get(const char* name) const = 0;
    virtual bool hasParam(const char* name) const = 0;
    virtual u32 count() const = 0;
    virtual int paramList(IPtrList<IParam*>* list) const = 0;
    virtual int remove(const IParam* param) = 0;
    virtual int clear() = 0;
    virtual int saveToSettings(ISettings* settings, const char* section) = 0;
    virtual int loadFromSettings(ISettings* settings, const char* section) = 0;
    virtual u64 serializeSize() const = 0;
    virtual int serializeToBuffer(u8* buffer, size_t size) const = 0;
    virtual int deserializeFromBuffer(const u8* buffer, size_t size) = 0;
    // Deletes the manager and every parameter it holds.
    virtual void destroy() = 0;

    // All parameters of the list.
    std::vector<IParam*> params() const
    {
        PtrList<IParam*> list;
        paramList(&list);
        return list.vect();
    }
};

// The host's settings store (section, key, value). Only slots 2-5 and 7-10
// are used by the libraries; the others hold their positions.
class ISettings
{
public:
    RV_RESERVED_SLOT(reservedSettings0)
    RV_RESERVED_SLOT(reservedSettings1)
    virtual int setString(const char* section, const char* key, const char* value) = 0; // slot 2
    virtual int setInt(const char* section, const char* key, int value) = 0;            // slot 3
    virtual int setDouble(const char* section, const char* key, double value) = 0;      // slot 4
    virtual int setBool(const char* section, const char* key, bool value) = 0;          // slot 5
    RV_RESERVED_SLOT(reservedSettings6)
    // slot 7: the text of the key (or def) into out; 0 on success
    virtual int getIString(const char* section, const char* key, const char* def, IString* out) const = 0;
    virtual int getInt(const char* section, const char* key, int def) const = 0;          // slot 8
    virtual double getDouble(const char* section, const char* key, double def) const = 0; // slot 9
    virtual bool getBool(const char* section, const char* key, bool def) const = 0;       // slot 10

    // The text of the key, or def.
    std::string getString(const char* section, const char* key, const char* def) const
    {
        String s(def);
        if (getIString(section, key, def, &s) != 0)
            return def ? std::string(def) : std::string();
        return std::string(s);
    }
};

// The host's settings object in serialised form, exchanged with the
// configuration kept in a device. Only slots 18-20 are used by the libraries.
class ISettingsBin
{
public:
    RV_RESERVED_SLOT(reservedSettingsBin0)
    RV_RESERVED_SLOT(reservedSettingsBin1)
    RV_RESERVED_SLOT(reservedSettingsBin2)
    RV_RESERVED_SLOT(reservedSettingsBin3)
    RV_RESERVED_SLOT(reservedSettingsBin4)
    RV_RESERVED_SLOT(reservedSettingsBin5)
    RV_RESERVED_SLOT(reservedSettingsBin6)
    RV_RESERVED_SLOT(reservedSettingsBin7)
    RV_RESERVED_SLOT(reservedSettingsBin8)
    RV_RESERVED_SLOT(reservedSettingsBin9)
    RV_RESERVED_SLOT(reservedSettingsBin10)
    RV_RESERVED_SLOT(reservedSettingsBin11)
    RV_RESERVED_SLOT(reservedSettingsBin12)
    RV_RESERVED_SLOT(reservedSettingsBin13)
    RV_RESERVED_SLOT(reservedSettingsBin14)
    RV_RESERVED_SLOT(reservedSettingsBin15)
    RV_RESERVED_SLOT(reservedSettingsBin16)
    RV_RESERVED_SLOT(reservedSettingsBin17)
    // slot 18: byte size of the serialised settings (called with null)
    virtual u64 serializeSize(const void* buffer) const = 0;
    // slot 19: loads the settings from size bytes; 0 on success
    virtual int deserializeFromBuffer(const void* data, u64 size, u32 flags) = 0;
    // slot 20: serialises the settings into size bytes; 0 on success
    virtual int serializeToBuffer(void* data, u64 size, u32 flags) const = 0;
};

} // namespace rv

#endif // RV_IPARAM_H
