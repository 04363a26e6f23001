// Settings files: sections in square brackets, lines of key, delimiter and
// value, typed getters with defaults. Items before any section header belong
// to the section "!". Keys and values are kept exactly as read (not trimmed),
// there is no comment syntax, and the last of duplicate keys wins.
#ifndef RV_INIFILE_H
#define RV_INIFILE_H

#include <cstddef>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct IniItem {
    std::string section;
    std::string key;
    std::string value;
    int order = 0; // load position, or see IniFile::set

    IniItem() = default;
    IniItem(std::string section_, std::string key_, std::string value_, int order_)
        : section(std::move(section_)), key(std::move(key_)), value(std::move(value_)), order(order_)
    {
    }
};

// True when the first item's order is smaller.
bool IniSortPredicate(const IniItem& a, const IniItem& b);

class IniFile {
public:
    // Longest line kept by load, line end included; the rest of a longer line
    // is dropped.
    static constexpr size_t MAX_LINE = 16382;

    IniFile(const char* fileName, const char* delimiter);
    virtual ~IniFile();

    // Replaces all items with the file's (path null: the constructor's file
    // name). 0, or -5 with the last error "Cannot open file %s"; the items are
    // cleared either way.
    int load(const char* path = nullptr);
    // Writes all items (path null: the constructor's file name). 0, or -5 when
    // the file cannot be created or written.
    int save(const char* path = nullptr);

    // The stored value, or `def` when the pair is not stored.
    std::string get(const char* section, const char* key, std::string def) const;
    // Decimal, or hexadecimal after "0x"; `def` when no number can be read.
    int getInt(const char* section, const char* key, int def) const;
    double getDouble(const char* section, const char* key, double def) const;
    // Empty or missing: `def`; "true" or "1": true; any other text: false.
    bool getBool(const char* section, const char* key, bool def) const;
    bool itemExists(const char* section, const char* key) const;

    void set(const char* section, const char* key, const char* value);
    void set(const char* section, const char* key, int value);
    void set(const char* section, const char* key, double value);
    void remove(const char* section, const char* key);
    void removeSection(const char* section);

    // After load: the number of header lines read; after a change: the
    // number of distinct sections holding items.
    int getSectionCount();
    // The section's items (copies), ascending by order.
    std::vector<IniItem> getSectionItems(const char* section) const;
    std::vector<std::string> getSectionKeys(const char* section) const;
    // Items always stay in map order; kept for callers that ask for it.
    void sort() {}
    // One line per item to standard output: section, ": ", key, "=", value.
    void print();

    const std::string& lastError() const { return mLastError; }

    // The framework's growable line reader (see getline in FileUtils.h).
    static int getline(FILE* stream, char** buffer, size_t* size);

private:
    static std::string mapKey(const char* section, const char* key);

    std::string mFileName;
    std::string mDelimiter;
    std::map<std::string, IniItem> mItems;
    std::string mLastError;
    int mSectionCount;
};

#endif // RV_INIFILE_H
