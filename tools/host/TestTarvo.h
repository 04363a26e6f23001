// TestTarvo: the example host's host, which the tests use too. It is
// DummyTarvo with what a real host adds: its own temporary directories for
// logs ("logs"), settings ("appdata"), firmware images ("app"), configs and
// factory data, removed when the host is destroyed; a data manager
// (TestDataMgr); a GUI object recording message boxes (TestGui); a record of
// the host log lines, event and log registrations; settings objects
// (TestSettings); and parameter lists that are rv::ParamMgr, counted.
//
// Recorders for the library, device and log callbacks are at hand:
//     TestTarvo host;
//     lib->open(&host);
//     lib->setLibEventFunc(&EventRecorder::callback, &host.libEvents());
//     dev->setEventFunc(&EventRecorder::callback, &host.devEvents());
//     dev->setLogMsgFunc(&LogRecorder::callback, &host.devLog());
#ifndef RV_TESTHOST_TESTTARVO_H
#define RV_TESTHOST_TESTTARVO_H

#include "devices/DummyTarvo.h"
#include "Recorders.h"
#include "TestDataMgr.h"
#include "TestGui.h"
#include "TestSettings.h"
#include "rv/ITarvo.h"
#include "rv/rvtypes.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct EventRegistration {
    u32 event;
    rv::HwEventFunc func;
    void* user;
};

class TestTarvo : public DummyTarvo {
public:
    // Makes the directories below $RV_TEST_TMP (or /tmp) in a new folder
    // named "tarvo-<tag>-XXXXXX"; throws std::runtime_error when it cannot.
    explicit TestTarvo(const std::string& tag = "host");
    virtual ~TestTarvo();

    TestTarvo(const TestTarvo&) = delete;
    TestTarvo& operator=(const TestTarvo&) = delete;

    // ITarvo
    // Formats the line and records it (type = level, source, text).
    void logMsg(const char* source, u32 level, const char* format, ...) override;
    // A new rv::ParamMgr, counted until its destroy().
    rv::IParamMgr* createParamMgr() override;
    // A TestSettings owned by the host (alive until the host is destroyed).
    rv::ISettings* createSettings(const char* name) override;
    rv::ISettings* createPluginSettings(const char* pluginName) override;
    rv::ISettings* tarvoSettings() override;
    rv::IDataMgr* dataMgr() override;
    rv::ITarvoGui* gui() override;
    int registerEvent(u32 event, rv::HwEventFunc func, void* user) override;
    int unregisterEvent(u32 event, rv::HwEventFunc func, void* user) override;
    int registerLogEvent(rv::HwLogMsgFunc func, void* user) override;
    int unregisterLogEvent(rv::HwLogMsgFunc func, void* user) override;
    const char* configsDir() const override { return mConfigsDir.c_str(); }
    const char* logsDir() const override { return mLogsDir.c_str(); }
    const char* appDir() const override { return mAppDir.c_str(); }
    const char* appDataDir() const override { return mAppDataDir.c_str(); }
    const char* factoryDataDir() const override { return mFactoryDir.c_str(); }

    // Directories and files.
    const std::string& rootDir() const { return mRoot; }
    std::string logPath(const std::string& name) const { return mLogsDir + "/" + name; }
    std::string appDataPath(const std::string& name) const { return mAppDataDir + "/" + name; }
    std::string appPath(const std::string& name) const { return mAppDir + "/" + name; }
    // Writes a file (a settings file, a firmware image); false on failure.
    static bool writeFile(const std::string& path, const std::string& content);
    // The whole file ("" when it cannot be read).
    static std::string readFile(const std::string& path);
    // The texts of a log file's lines (what follows "]: "); header and dump
    // rows are left out.
    static std::vector<std::string> readLogTexts(const std::string& path);
    static bool fileExists(const std::string& path);
    // Leaves the directories in place at destruction (to look at a failure).
    void keepDirs(bool keep) { mKeep = keep; }

    // Host objects.
    TestDataMgr& data() { return mDataMgr; }
    TestGui& guiObject() { return mGui; }
    // While off, dataMgr() or gui() return null (a host without them).
    void setDataMgrEnabled(bool on) { mDataMgrOn = on; }
    void setGuiEnabled(bool on) { mGuiOn = on; }

    // Records.
    LogRecorder& hostLog() { return mHostLog; }
    EventRecorder& libEvents() { return mLibEvents; }
    EventRecorder& devEvents() { return mDevEvents; }
    LogRecorder& devLog() { return mDevLog; }
    std::vector<EventRegistration> eventRegistrations() const;
    size_t logRegistrationCount() const;

    u64 paramMgrsCreated() const { return mParamMgrsCreated; }
    // Parameter lists made and not yet destroyed.
    i64 paramMgrsAlive() const { return mParamMgrsAlive; }

private:
    std::string mRoot;
    std::string mLogsDir;
    std::string mAppDataDir;
    std::string mAppDir;
    std::string mConfigsDir;
    std::string mFactoryDir;
    bool mKeep = false;

    TestDataMgr mDataMgr;
    TestGui mGui;
    std::atomic<bool> mDataMgrOn{true};
    std::atomic<bool> mGuiOn{true};

    LogRecorder mHostLog;
    EventRecorder mLibEvents;
    EventRecorder mDevEvents;
    LogRecorder mDevLog;

    mutable std::mutex mMutex;
    std::vector<EventRegistration> mEventRegs;
    std::vector<std::pair<rv::HwLogMsgFunc, void*>> mLogRegs;
    std::vector<std::unique_ptr<TestSettings>> mSettings;
    TestSettings mTarvoSettings;

    std::atomic<u64> mParamMgrsCreated{0};
    std::atomic<i64> mParamMgrsAlive{0};
};

#endif // RV_TESTHOST_TESTTARVO_H
