/*
 * Keeps parameters in a map from name to heap-allocated Param, which this list alone frees. The
 * typed create functions all funnel into create, which checks the type and name, builds the object
 * and files it in the map. Lookups and listings hand out plain pointers that the list still owns,
 * so they dangle after remove, clear or destroy. Settings traffic is passed on to each parameter
 * in turn. Nothing here takes a lock, so threads sharing a list must coordinate their calls.
 */
#include "runtime/ParamMgr.h"

#include <vector>

namespace rv {

ParamMgr::ParamMgr() {}

ParamMgr::~ParamMgr()
{
    // The map holds raw pointers, so its own destructor would free the names but leave the Param
    // objects behind.
    clear();
}

void ParamMgr::destroy()
{
    // Requires a list allocated with plain new; neither the list nor a parameter obtained from it
    // may be used afterwards.
    delete this;
}

IParam* ParamMgr::create(const char* name, const char* description, _DataType type, u32 count,
                         const void* initial, ParamChangeFunc func, long user, u32 flags)
{
    // The null test must precede both *name and the map lookup, which builds a std::string from
    // name. A duplicate is refused rather than replaced, so pointers handed out earlier stay
    // valid.
    if (!isValidDataType(type) || !name || !*name || mParams.count(name))
        return nullptr;
    // The constructor copies the initial bytes into the parameter's own buffer. That is why the
    // typed functions below can pass the address of a by-value argument that vanishes when they
    // return.
    Param* param = new Param(name, description, type, count, static_cast<const u8*>(initial), func, user);
    param->setFlags(flags);
    mParams[name] = param;
    return param;
}

IParam* ParamMgr::createChar(const char* name, const char* description, char value, ParamChangeFunc func,
                             long user, u32 flags)
{
    return create(name, description, DT_CHAR, 1, &value, func, user, flags);
}

IParam* ParamMgr::createByte(const char* name, const char* description, u8 value, ParamChangeFunc func, long user,
                             u32 flags)
{
    return create(name, description, DT_BYTE, 1, &value, func, user, flags);
}

IParam* ParamMgr::createBOOL(const char* name, const char* description, int value, ParamChangeFunc func,
                             long user, u32 flags)
{
    // Param reads a bool as a 32-bit value, so the int goes into a variable of exactly that width.
    // It is not normalised: 5 is stored as 5 and still reads as true.
    i32 stored = value;
    return create(name, description, DT_BOOL, 1, &stored, func, user, flags);
}

IParam* ParamMgr::createI16(const char* name, const char* description, i16 value, ParamChangeFunc func, long user,
                            u32 flags)
{
    return create(name, description, DT_I16, 1, &value, func, user, flags);
}

IParam* ParamMgr::createU16(const char* name, const char* description, u16 value, ParamChangeFunc func, long user,
                            u32 flags)
{
    return create(name, description, DT_U16, 1, &value, func, user, flags);
}

IParam* ParamMgr::createI32(const char* name, const char* description, i32 value, ParamChangeFunc func, long user,
                            u32 flags)
{
    return create(name, description, DT_I32, 1, &value, func, user, flags);
}

IParam* ParamMgr::createU32(const char* name, const char* description, u32 value, ParamChangeFunc func, long user,
                            u32 flags)
{
    return create(name, description, DT_U32, 1, &value, func, user, flags);
}

IParam* ParamMgr::createI64(const char* name, const char* description, i64 value, ParamChangeFunc func, long user,
                            u32 flags)
{
    return create(name, description, DT_I64, 1, &value, func, user, flags);
}

IParam* ParamMgr::createU64(const char* name, const char* description, u64 value, ParamChangeFunc func, long user,
                            u32 flags)
{
    return create(name, description, DT_U64, 1, &value, func, user, flags);
}

IParam* ParamMgr::createFloat(const char* name, const char* description, float value, ParamChangeFunc func,
                              long user, u32 flags)
{
    return create(name, description, DT_FLOAT, 1, &value, func, user, flags);
}

IParam* ParamMgr::createDouble(const char* name, const char* description, double value, ParamChangeFunc func,
                               long user, u32 flags)
{
    return create(name, description, DT_DOUBLE, 1, &value, func, user, flags);
}

IParam* ParamMgr::createString(const char* name, const char* description, const char* text,
                               ParamChangeFunc func, long user, u32 flags)
{
    // The text pointer itself is passed, not its address, because for a string the constructor
    // measures the terminated text. A null text takes the zeroed-buffer path instead.
    return create(name, description, DT_STRING, 1, text, func, user, flags);
}

IParam* ParamMgr::get(const char* name) const
{
    // Building the std::string key from a null pointer would be undefined. An empty name needs no
    // test, since create never files one.
    if (!name)
        return nullptr;
    auto it = mParams.find(name);
    return it == mParams.end() ? nullptr : it->second;
}

bool ParamMgr::hasParam(const char* name) const
{
    return get(name) != nullptr;
}

u32 ParamMgr::count() const
{
    return static_cast<u32>(mParams.size());
}

int ParamMgr::paramList(IPtrList<IParam*>* list) const
{
    if (!list)
        return -1;
    // The entries are added to whatever the caller's list already holds, and ownership of the
    // parameters stays here.
    for (const auto& entry : mParams)
        list->add(entry.second);
    return 0;
}

int ParamMgr::remove(const IParam* param)
{
    if (!param)
        return -9;
    // The name is read from param itself, so the pointer must still refer to a live object.
    auto it = mParams.find(param->name() ? param->name() : "");
    // A parameter of another list that bears the same name is not ours to delete.
    if (it == mParams.end() || it->second != param)
        return -9;
    Param* found = it->second;
    // Unlinked before it is deleted, so the map never holds a dangling pointer.
    mParams.erase(it);
    delete found;
    return 0;
}

int ParamMgr::clear()
{
    // Swapping the entries into a local map empties the list before the first delete, so code
    // reached during the deletions finds no half-destroyed parameters.
    std::map<std::string, Param*> params;
    params.swap(mParams);
    for (auto& entry : params)
        delete entry.second;
    return 0;
}

int ParamMgr::saveToSettings(ISettings* settings, const char* section)
{
    for (auto& entry : mParams)
        entry.second->saveToSettings(settings, section);
    return 0;
}

int ParamMgr::loadFromSettings(ISettings* settings, const char* section)
{
    // The setters run change functions, which may add or remove parameters:
    // walk a copy of the names and look each one up again.
    std::vector<std::string> names;
    names.reserve(mParams.size());
    for (const auto& entry : mParams)
        names.push_back(entry.first);
    for (const std::string& name : names) {
        // With a, b and c listed, a change function of a that removes b makes this lookup miss and
        // b is skipped. A parameter added meanwhile is not loaded, as the names were copied
        // earlier.
        auto it = mParams.find(name);
        if (it != mParams.end())
            it->second->loadFromSettings(settings, section);
    }
    return 0;
}

u64 ParamMgr::serializeSize() const { return 0; }
// The buffer is left untouched, so its contents say nothing about the list.
int ParamMgr::serializeToBuffer(u8*, size_t) const { return 0; }
int ParamMgr::deserializeFromBuffer(const u8*, size_t) { return 0; }

} // namespace rv
