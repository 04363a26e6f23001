// rv::ParamMgr: a parameter list: rv::Param objects kept by name, in name
// order (byte-wise), owned by the list. The only implementation of
// rv::IParamMgr: hosts and the stand-alone host hand these out.
#ifndef RV_PARAMMGR_H
#define RV_PARAMMGR_H

#include "runtime/Param.h"
#include "rv/IParam.h"
#include "rv/rvtypes.h"

#include <map>
#include <string>

namespace rv {

class ParamMgr : public IParamMgr {
public:
    ParamMgr();

    // Null unless the type is 0 to 11, the name is not null or empty and no
    // parameter of that name exists; else the new parameter with its flags.
    IParam* create(const char* name, const char* description, _DataType type, u32 count, const void* initial,
                   ParamChangeFunc func = nullptr, long user = 0, u32 flags = 0) override;
    // One item of the type, initialised with the value.
    IParam* createChar(const char* name, const char* description, char value, ParamChangeFunc func = nullptr,
                       long user = 0, u32 flags = 0) override;
    IParam* createByte(const char* name, const char* description, u8 value, ParamChangeFunc func = nullptr,
                       long user = 0, u32 flags = 0) override;
    IParam* createBOOL(const char* name, const char* description, int value, ParamChangeFunc func = nullptr,
                       long user = 0, u32 flags = 0) override;
    IParam* createI16(const char* name, const char* description, i16 value, ParamChangeFunc func = nullptr,
                      long user = 0, u32 flags = 0) override;
    IParam* createU16(const char* name, const char* description, u16 value, ParamChangeFunc func = nullptr,
                      long user = 0, u32 flags = 0) override;
    IParam* createI32(const char* name, const char* description, i32 value, ParamChangeFunc func = nullptr,
                      long user = 0, u32 flags = 0) override;
    IParam* createU32(const char* name, const char* description, u32 value, ParamChangeFunc func = nullptr,
                      long user = 0, u32 flags = 0) override;
    IParam* createI64(const char* name, const char* description, i64 value, ParamChangeFunc func = nullptr,
                      long user = 0, u32 flags = 0) override;
    IParam* createU64(const char* name, const char* description, u64 value, ParamChangeFunc func = nullptr,
                      long user = 0, u32 flags = 0) override;
    IParam* createFloat(const char* name, const char* description, float value, ParamChangeFunc func = nullptr,
                        long user = 0, u32 flags = 0) override;
    IParam* createDouble(const char* name, const char* description, double value, ParamChangeFunc func = nullptr,
                         long user = 0, u32 flags = 0) override;
    // A single string holding the text.
    IParam* createString(const char* name, const char* description, const char* text,
                         ParamChangeFunc func = nullptr, long user = 0, u32 flags = 0) override;

    // The parameter of that name, or null.
    IParam* get(const char* name) const override;
    bool hasParam(const char* name) const override;
    u32 count() const override;
    // Adds every parameter to list in name order; 0 (-1 for a null list).
    int paramList(IPtrList<IParam*>* list) const override;
    // Deletes the parameter: -9 unless it is held by this list; else 0.
    int remove(const IParam* param) override;
    // Deletes every parameter; 0.
    int clear() override;
    // Every parameter's saveToSettings / loadFromSettings, in name order; 0.
    int saveToSettings(ISettings* settings, const char* section) override;
    int loadFromSettings(ISettings* settings, const char* section) override;
    // No binary form: all 0.
    u64 serializeSize() const override;
    int serializeToBuffer(u8* buffer, size_t size) const override;
    int deserializeFromBuffer(const u8* buffer, size_t size) override;
    // Deletes the list and every parameter in it.
    void destroy() override;

    virtual ~ParamMgr();

    ParamMgr(const ParamMgr&) = delete;
    ParamMgr& operator=(const ParamMgr&) = delete;

private:
    std::map<std::string, Param*> mParams;
};

} // namespace rv

#endif // RV_PARAMMGR_H
