/*
 * Keeps every setting as text in a map of sections to keys, and turns it into a number or a flag
 * only when it is read. The typed setters format their value and pass it to setString, the one
 * place that stores; the typed getters check has, fetch through value and parse, falling back to
 * the caller's default. The second class holds a byte image that is replaced or copied out whole.
 * Each object guards its data with its own mutex, which is not recursive, so a method holding it
 * must not call another that locks.
 */
#include "TestSettings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
// Building a std::string from a null pointer is undefined, so null becomes "" here; a null value
// is therefore stored as an empty text, and its key still counts as present.
std::string text(const char* s)
{
    return s ? std::string(s) : std::string();
}
} // namespace

TestSettings::TestSettings() {}
TestSettings::~TestSettings() {}

int TestSettings::setString(const char* section, const char* key, const char* value)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mValues[text(section)][text(key)] = text(value);
    return 0;
}

int TestSettings::setInt(const char* section, const char* key, int value)
{
    return setString(section, key, std::to_string(value).c_str());
}

int TestSettings::setDouble(const char* section, const char* key, double value)
{
    char buf[64];
    // 17 significant digits bring back the same double when parsed again: 0.1 is stored as
    // 0.10000000000000001.
    std::snprintf(buf, sizeof(buf), "%.17g", value);
    return setString(section, key, buf);
}

int TestSettings::setBool(const char* section, const char* key, bool value)
{
    return setString(section, key, value ? "true" : "false");
}

int TestSettings::getIString(const char* section, const char* key, const char* def, rv::IString* out) const
{
    if (!out)
        return -1;
    std::lock_guard<std::mutex> lock(mMutex);
    auto s = mValues.find(text(section));
    if (s != mValues.end()) {
        auto k = s->second.find(text(key));
        if (k != s->second.end()) {
            // A key stored with an empty text yields "", not def; only an absent key falls through
            // to the default below.
            out->set(k->second.c_str());
            return 0;
        }
    }
    out->set(def ? def : "");
    return 0;
}

int TestSettings::getInt(const char* section, const char* key, int def) const
{
    // has and value lock separately, so the key may vanish in between; value then returns "",
    // which parses as no number and still gives def.
    if (!has(text(section), text(key)))
        return def;
    std::string v = value(text(section), text(key));
    const char* s = v.c_str();
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(s, &end, 0);
    // Base 0 lets the prefix choose the base, so "0x1F" gives 31. end == s means no digits were
    // read; errno, cleared beforehand, reveals a value beyond long long.
    if (end == s || errno != 0)
        return def;
    return static_cast<int>(n);
}

double TestSettings::getDouble(const char* section, const char* key, double def) const
{
    if (!has(text(section), text(key)))
        return def;
    std::string v = value(text(section), text(key));
    char* end = nullptr;
    double d = std::strtod(v.c_str(), &end);
    return end == v.c_str() ? def : d;
}

bool TestSettings::getBool(const char* section, const char* key, bool def) const
{
    if (!has(text(section), text(key)))
        return def;
    std::string v = value(text(section), text(key));
    if (v == "true" || v == "1")
        return true;
    if (v == "false" || v == "0")
        return false;
    return def;
}

bool TestSettings::has(const std::string& section, const std::string& key) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto s = mValues.find(section);
    return s != mValues.end() && s->second.count(key) != 0;
}

std::string TestSettings::value(const std::string& section, const std::string& key) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto s = mValues.find(section);
    if (s == mValues.end())
        return std::string();
    auto k = s->second.find(key);
    return k == s->second.end() ? std::string() : k->second;
}

size_t TestSettings::count() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    size_t n = 0;
    for (const auto& s : mValues)
        n += s.second.size();
    return n;
}

void TestSettings::clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mValues.clear();
}

TestSettingsBin::TestSettingsBin() {}
TestSettingsBin::TestSettingsBin(std::vector<u8> image) : mImage(std::move(image)) {}
TestSettingsBin::~TestSettingsBin() {}

u64 TestSettingsBin::serializeSize(const void*) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mImage.size();
}

int TestSettingsBin::deserializeFromBuffer(const void* data, u64 size, u32)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Null data with size 0 is accepted and empties the image; a refused call leaves the old image
    // as it was.
    if (mFailing || (!data && size))
        return -1;
    const u8* p = static_cast<const u8*>(data);
    mImage.assign(p, p + size);
    return 0;
}

int TestSettingsBin::serializeToBuffer(void* data, u64 size, u32) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The size is checked again under this lock because the image may have grown since
    // serializeSize was called. A larger buffer is fine, and its bytes past the image stay
    // untouched.
    if (mFailing || (!data && !mImage.empty()) || size < mImage.size())
        return -1;
    if (!mImage.empty())
        std::memcpy(data, mImage.data(), mImage.size());
    return 0;
}

std::vector<u8> TestSettingsBin::image() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mImage;
}

void TestSettingsBin::setImage(std::vector<u8> image)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mImage = std::move(image);
}

void TestSettingsBin::setFailing(bool failing)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFailing = failing;
}
