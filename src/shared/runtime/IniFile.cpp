/*
 * Keeps settings in a map ordered by the joined text of section and key, and moves them to and
 * from a text file. load empties the map and refills it line by line, numbering the items as they
 * come. The getters look up one joined key and convert the stored text on every call. save and
 * print follow map order, while the section listings go back to the item numbers. The section
 * count is cached, and the setters and removers invalidate it with -1.
 */
#include "runtime/IniFile.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "runtime/FileUtils.h"
#include "runtime/StrUtils.h"

// Building a std::string from null is undefined, so null sections, keys, values and names become
// empty text here.
static std::string text(const char* s)
{
    return s ? std::string(s) : std::string();
}

bool IniSortPredicate(const IniItem& a, const IniItem& b)
{
    return a.order < b.order;
}

IniFile::IniFile(const char* fileName, const char* delimiter)
    : mFileName(text(fileName)), mDelimiter(text(delimiter)), mSectionCount(-1)
{
}

IniFile::~IniFile() = default;

// Must give the same form that load builds, or loaded items would not be found: "net" and "port"
// give "net|port".
std::string IniFile::mapKey(const char* section, const char* key)
{
    return text(section) + "|" + text(key);
}

int IniFile::getline(FILE* stream, char** buffer, size_t* size)
{
    // The :: is needed: the member hides the global reader, and an unqualified call would recurse
    // without end.
    return ::getline(stream, buffer, size);
}

int IniFile::load(const char* path)
{
    // Cleared before the open, so a failed load leaves no items of an earlier file behind.
    mItems.clear();
    mSectionCount = 0;
    std::string name = path ? std::string(path) : mFileName;
    File f(name.c_str(), "r");
    if (!f) {
        mLastError = str::format("Cannot open file %s", name.c_str());
        return -5;
    }
    std::string section = "!";
    int counter = 0;
    // The reader owns and may grow this buffer; overlong lines are cut below.
    char* buffer = nullptr;
    size_t size = 0;
    int n;
    while ((n = getline(f, &buffer, &size)) >= 0) {
        // n counts the whole line, so the cut happens on this copy; the dropped rest is already
        // consumed and does not turn up as a line of its own.
        std::string line(buffer, std::min(static_cast<size_t>(n), MAX_LINE));
        line = str::trim(line, "\r \n");
        if (line.empty())
            continue;
        if (line.size() >= 2 && line[0] == '[') {
            // Takes off the first and the last character: "[net]" has 5, so substr(1, 3) gives
            // "net".
            section = line.substr(1, line.size() - 2);
            ++mSectionCount;
            continue;
        }
        std::vector<std::string> parts = str::split(line, mDelimiter, false, 2);
        std::string key = parts.empty() ? std::string() : parts[0];
        std::string value = parts.size() > 1 ? parts[1] : std::string();
        // A repeated key replaces the whole earlier item, its order included, so it is listed at
        // its last position.
        mItems[section + "|" + key] = IniItem(section, key, value, counter++);
    }
    free(buffer);
    // The loop ends alike at the end of the file and on a read error; the stream's error flag
    // tells them apart.
    if (ferror(f)) {
        // Unreadable (a directory, an I/O error): every key keeps its default.
        mItems.clear();
        mLastError = str::format("Cannot open file %s", name.c_str());
        return -5;
    }
    return 0;
}

int IniFile::save(const char* path)
{
    std::string name = path ? std::string(path) : mFileName;
    File f(name.c_str(), "w");
    if (!f) {
        mLastError = str::format("Cannot open file %s", name.c_str());
        return -5;
    }
    // Items of "!" that come first are written without a header. If another section sorts before
    // them they get "[!]", which load reads back as the same section.
    std::string section = "!";
    bool first = true;
    bool ok = true;
    for (const auto& entry : mItems) {
        const IniItem& item = entry.second;
        if (item.section != section) {
            if (!first)
                ok = ok && fputc('\n', f) != EOF;
            ok = ok && fprintf(f, "[%s]\r\n", item.section.c_str()) >= 0;
            section = item.section;
        }
        ok = ok && fprintf(f, "%s%s%s\r\n", item.key.c_str(), mDelimiter.c_str(), item.value.c_str()) >= 0;
        first = false;
    }
    // close stands first so that it runs even after a failed write; it also reports errors of data
    // buffered until then.
    if (f.close() != 0 || !ok) {
        mLastError = str::format("Cannot write file %s", name.c_str());
        return -5;
    }
    return 0;
}

std::string IniFile::get(const char* section, const char* key, std::string def) const
{
    auto it = mItems.find(mapKey(section, key));
    return it == mItems.end() ? def : it->second.value;
}

int IniFile::getInt(const char* section, const char* key, int def) const
{
    // A missing item becomes empty text, so it reaches def the same way as a stored text without a
    // number.
    std::string value = get(section, key, "");
    if (str::startsWith(value, "0x"))
        return str::fromHexDef<int>(value, def);
    return str::toNumDef<int>(value, def);
}

double IniFile::getDouble(const char* section, const char* key, double def) const
{
    std::string value = get(section, key, "");
    if (str::startsWith(value, "0x"))
        return str::fromHexDef<double>(value, def);
    return str::toNumDef<double>(value, def);
}

bool IniFile::getBool(const char* section, const char* key, bool def) const
{
    std::string value = get(section, key, "");
    if (value.empty())
        return def;
    // Other spellings such as "yes" or "TRUE" give false even when def is true.
    return value == "true" || value == "1";
}

bool IniFile::itemExists(const char* section, const char* key) const
{
    return mItems.count(mapKey(section, key)) != 0;
}

void IniFile::set(const char* section, const char* key, const char* value)
{
    std::string k = mapKey(section, key);
    mSectionCount = -1;
    auto it = mItems.find(k);
    if (it != mItems.end()) {
        // Only the text changes; the item keeps its order and so its place in listings.
        it->second.value = text(value);
        return;
    }
    // New items come after every loaded one.
    IniItem& item = mItems[k];
    // The insertion above already counts in size(): after three items loaded with orders 0 to 2,
    // the new one gets 4.
    item = IniItem(text(section), text(key), text(value), static_cast<int>(mItems.size()));
}

void IniFile::set(const char* section, const char* key, int value)
{
    set(section, key, str::fromNum<int>(value).c_str());
}

void IniFile::set(const char* section, const char* key, double value)
{
    set(section, key, str::fromNum<double>(value).c_str());
}

void IniFile::remove(const char* section, const char* key)
{
    mItems.erase(mapKey(section, key));
    mSectionCount = -1;
}

void IniFile::removeSection(const char* section)
{
    std::string name = text(section);
    // erase returns the next position, because the erased iterator can no longer be advanced.
    for (auto it = mItems.begin(); it != mItems.end();) {
        if (it->second.section == name)
            it = mItems.erase(it);
        else
            ++it;
    }
    mSectionCount = -1;
}

int IniFile::getSectionCount()
{
    // With headers [a] and [b] but items only in [a], the count is 2 after load and 1 once a
    // change has forced this recount.
    if (mSectionCount == -1) {
        std::set<std::string> sections;
        for (const auto& entry : mItems)
            sections.insert(entry.second.section);
        mSectionCount = static_cast<int>(sections.size());
    }
    return mSectionCount;
}

std::vector<IniItem> IniFile::getSectionItems(const char* section) const
{
    std::string name = text(section);
    std::vector<IniItem> items;
    for (const auto& entry : mItems)
        if (entry.second.section == name)
            items.push_back(entry.second);
    // Removing and adding items can produce equal orders; the stable sort then keeps map order
    // among them.
    std::stable_sort(items.begin(), items.end(), IniSortPredicate);
    return items;
}

std::vector<std::string> IniFile::getSectionKeys(const char* section) const
{
    std::vector<std::string> keys;
    for (const IniItem& item : getSectionItems(section))
        keys.push_back(item.key);
    return keys;
}

void IniFile::print()
{
    for (const auto& entry : mItems)
        printf("%s: %s=%s\n", entry.second.section.c_str(), entry.second.key.c_str(), entry.second.value.c_str());
}
