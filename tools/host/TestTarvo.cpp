/*
 * Gives a plug-in a working host: a fresh directory tree, settings objects, parameter lists and a
 * log that is recorded instead of printed. The constructor makes the tree and the destructor
 * removes it unless it is to be kept. Settings belong to the host, while parameter lists belong to
 * whoever asked for them and count themselves in and out through a counter inside the host, so
 * they must be destroyed before it. Callback registrations are only stored for inspection, under
 * the same mutex as the settings list; nothing here calls them.
 */
#include "TestTarvo.h"
#include "TestTmp.h"

#include "runtime/ParamMgr.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

// A parameter list that tells the host when it is destroyed.
class CountedParamMgr : public rv::ParamMgr {
public:
    explicit CountedParamMgr(std::atomic<i64>* alive) : mAlive(alive) { ++*mAlive; }
    ~CountedParamMgr() override { --*mAlive; }

private:
    std::atomic<i64>* mAlive;
};

// An existing directory counts as a failure too, which suits a root that has just been created and
// is still empty.
std::string makeDir(const std::string& path)
{
    if (::mkdir(path.c_str(), 0755) != 0)
        throw std::runtime_error("cannot create " + path);
    return path;
}

} // namespace

TestTarvo::TestTarvo(const std::string& tag)
{
    std::error_code ec;
    std::string pattern = testTmpRoot() + "/tarvo-" + tag + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of
    // the pattern.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw std::runtime_error("cannot create a directory like " + pattern);
    mRoot = buf.data();
    try {
        mLogsDir = makeDir(mRoot + "/logs");
        mAppDataDir = makeDir(mRoot + "/appdata");
        mAppDir = makeDir(mRoot + "/app");
        mConfigsDir = makeDir(mRoot + "/configs");
        mFactoryDir = makeDir(mRoot + "/factory");
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so the partly built
        // tree is removed here. The error_code overload reports a failed removal through ec,
        // leaving the first exception to be rethrown.
        std::filesystem::remove_all(mRoot, ec);
        throw;
    }
}

TestTarvo::~TestTarvo()
{
    if (!mKeep && !mRoot.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(mRoot, ec);
    }
}

void TestTarvo::logMsg(const char* source, u32 level, const char* format, ...)
{
    std::string text;
    if (format) {
        va_list args;
        va_start(args, format);
        // Formatting takes two passes and a va_list cannot be reused after the first, so the
        // measuring pass works on a copy. For "%d ms" with 25 it returns 5, and the buffer gets 6
        // bytes to hold the terminator.
        va_list copy;
        va_copy(copy, args);
        int n = std::vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        if (n > 0) {
            std::vector<char> buf(static_cast<size_t>(n) + 1);
            std::vsnprintf(buf.data(), buf.size(), format, args);
            text.assign(buf.data(), static_cast<size_t>(n));
        }
        va_end(args);
    }
    mHostLog.record(level, text, source ? source : "");
}

rv::IParamMgr* TestTarvo::createParamMgr()
{
    // Counts every list ever made and never goes down, unlike the alive counter, which the list's
    // own constructor and destructor move.
    ++mParamMgrsCreated;
    return new CountedParamMgr(&mParamMgrsAlive);
}

rv::ISettings* TestTarvo::createSettings(const char*)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // The name is ignored: each call makes a new, empty object, even for a name used before.
    // Holding them by unique_ptr keeps the returned pointers valid when the vector grows.
    mSettings.emplace_back(new TestSettings());
    return mSettings.back().get();
}

rv::ISettings* TestTarvo::createPluginSettings(const char* pluginName)
{
    return createSettings(pluginName);
}

rv::ISettings* TestTarvo::tarvoSettings()
{
    return &mTarvoSettings;
}

rv::IDataMgr* TestTarvo::dataMgr()
{
    // Switching it off only hides the object from later calls; it lives as long as the host, so a
    // pointer fetched earlier stays valid.
    return mDataMgrOn ? &mDataMgr : nullptr;
}

rv::ITarvoGui* TestTarvo::gui()
{
    return mGuiOn ? &mGui : nullptr;
}

int TestTarvo::registerEvent(u32 event, rv::HwEventFunc func, void* user)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Duplicates are kept, so a callback registered twice must be unregistered twice before it is
    // gone.
    mEventRegs.push_back(EventRegistration{event, func, user});
    return 0;
}

int TestTarvo::unregisterEvent(u32 event, rv::HwEventFunc func, void* user)
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mEventRegs.begin(); it != mEventRegs.end(); ++it) {
        // Event, function and user pointer must all match. Only the first match is removed, and
        // returning at once avoids using the iterator that erase has invalidated.
        if (it->event == event && it->func == func && it->user == user) {
            mEventRegs.erase(it);
            return 0;
        }
    }
    return -1;
}

int TestTarvo::registerLogEvent(rv::HwLogMsgFunc func, void* user)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mLogRegs.emplace_back(func, user);
    return 0;
}

int TestTarvo::unregisterLogEvent(rv::HwLogMsgFunc func, void* user)
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mLogRegs.begin(); it != mLogRegs.end(); ++it) {
        // The same function may be registered with different user pointers, so both are compared;
        // -1 tells the caller that no such pair was registered.
        if (it->first == func && it->second == user) {
            mLogRegs.erase(it);
            return 0;
        }
    }
    return -1;
}

std::vector<EventRegistration> TestTarvo::eventRegistrations() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mEventRegs;
}

size_t TestTarvo::logRegistrationCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mLogRegs.size();
}

bool TestTarvo::writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

std::string TestTarvo::readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives the same "" as an empty one; use fileExists to tell them
    // apart.
    if (!in)
        return std::string();
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> TestTarvo::readLogTexts(const std::string& path)
{
    std::vector<std::string> out;
    std::istringstream in(readFile(path));
    std::string line;
    while (std::getline(in, line)) {
        // The first "]: " on the line ends the prefix, so later ones stay in the text: "[a]: x]:
        // y" gives "x]: y".
        size_t p = line.find("]: ");
        if (p != std::string::npos)
            out.push_back(line.substr(p + 3));
    }
    return out;
}

bool TestTarvo::fileExists(const std::string& path)
{
    struct stat st;
    // Any kind of entry counts, directories included; a symbolic link is followed, so one without
    // a target is reported as absent.
    return ::stat(path.c_str(), &st) == 0;
}
