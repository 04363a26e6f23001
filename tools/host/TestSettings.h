// Settings objects of the host: TestSettings, an rv::ISettings kept in
// memory as texts by section and key (what rv::Param saves and loads), and
// TestSettingsBin, an rv::ISettingsBin holding one serialised byte image
// (what devices store in and load from their own memory).
#ifndef RV_TESTHOST_TESTSETTINGS_H
#define RV_TESTHOST_TESTSETTINGS_H

#include "rv/IParam.h"
#include "rv/rvtypes.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

class TestSettings : public rv::ISettings {
public:
    TestSettings();
    virtual ~TestSettings();

    // Every value is kept as text; a null section or key counts as "".
    int setString(const char* section, const char* key, const char* value) override;
    int setInt(const char* section, const char* key, int value) override;
    int setDouble(const char* section, const char* key, double value) override;
    int setBool(const char* section, const char* key, bool value) override; // "true" / "false"
    // The text of the key, or def when absent; -1 for a null out.
    int getIString(const char* section, const char* key, const char* def, rv::IString* out) const override;
    // Decimal or "0x" hexadecimal; def when absent or not a number.
    int getInt(const char* section, const char* key, int def) const override;
    double getDouble(const char* section, const char* key, double def) const override;
    // "true"/"1" and "false"/"0"; def otherwise.
    bool getBool(const char* section, const char* key, bool def) const override;

    bool has(const std::string& section, const std::string& key) const;
    // The stored text ("" when absent).
    std::string value(const std::string& section, const std::string& key) const;
    size_t count() const;
    void clear();

private:
    mutable std::mutex mMutex;
    std::map<std::string, std::map<std::string, std::string>> mValues;
};

class TestSettingsBin : public rv::ISettingsBin {
public:
    TestSettingsBin();
    explicit TestSettingsBin(std::vector<u8> image);
    virtual ~TestSettingsBin();

    // Byte size of the image.
    u64 serializeSize(const void* buffer) const override;
    // Takes size bytes as the new image; -1 for null data with a size.
    int deserializeFromBuffer(const void* data, u64 size, u32 flags) override;
    // Copies the image out; -1 for null data or a size below the image's.
    int serializeToBuffer(void* data, u64 size, u32 flags) const override;

    std::vector<u8> image() const;
    void setImage(std::vector<u8> image);
    // While set, both transfers fail with -1.
    void setFailing(bool failing);

private:
    mutable std::mutex mMutex;
    std::vector<u8> mImage;
    bool mFailing = false;
};

#endif // RV_TESTHOST_TESTSETTINGS_H
