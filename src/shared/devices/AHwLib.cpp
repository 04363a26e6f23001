#include "devices/AHwLib.h"

#include "devices/HwAcqRun.h"
#include "devices/HwEventDispatcher.h"
#include "runtime/StrUtils.h"
#include "runtime/Thread.h"
#include "rv/ITarvo.h"

#include <cstdarg>

namespace {
std::string dirText(const char* dir) { return dir ? std::string(dir) : std::string(); }
} // namespace

AHwLib::AHwLib()
    : mHost(nullptr), mParams(nullptr), mLibEventFunc(nullptr), mLibEventUser(nullptr), mLog(nullptr)
{
}

AHwLib::~AHwLib() {}

int AHwLib::open(ITarvo* host)
{
    mHost = host;
    return 0;
}

int AHwLib::refuseCloseInsideACall()
{
    if (!HwAcqRun::inEventOfAHostCall())
        return 0;
    if (mLog)
        mLog->log(rv::ERR_LOCK, ERR,
                  std::string("Cannot close the library: called from an event or a log message a device gave "
                              "inside a call to it; close it once that call has returned"));
    return rv::ERR_LOCK;
}

int AHwLib::close()
{
    if (int refused = refuseCloseInsideACall())
        return refused;
    // Take the list over first: a device callback that reads the list while
    // the devices are being released then sees it already empty.
    std::vector<rv::IHwDev*> devices;
    devices.swap(mDevices);
    for (rv::IHwDev* dev : devices) {
        if (!dev)
            continue;
        dev->closeDevice();
        dev->destroy();
    }
    // A device deleted from a callback of its run is deleted by the run's
    // thread: a close off the callbacks waits for those threads, so that
    // once it returns no thread of the library runs and the host may unload
    // it. A close from a callback cannot (the run's thread may be waiting
    // for that callback): the host's next close does it.
    if (!HwEventDispatcher::inCallback())
        joinKeptThreads();
    return 0;
}

int AHwLib::deviceList(rv::IPtrList<rv::IHwDev*>* list) const
{
    if (!list)
        return -1;
    for (rv::IHwDev* dev : mDevices)
        list->add(dev);
    return 0;
}

int AHwLib::refreshDevices()
{
    return 0;
}

void AHwLib::setLibEventFunc(rv::HwLibEventFunc func, void* user)
{
    mLibEventFunc = func;
    mLibEventUser = user;
}

rv::IParamMgr* AHwLib::parameters() const
{
    return mParams;
}

int AHwLib::hwEvent(u32 event, long arg)
{
    rv::HwLibEventFunc func = mLibEventFunc;
    if (func)
        func(event, arg, mLibEventUser);
    return 0;
}

std::string AHwLib::logsDir() const { return mHost ? dirText(mHost->logsDir()) : std::string(); }

std::string AHwLib::appDataPath(const char* name) const
{
    return (mHost ? dirText(mHost->appDataDir()) : std::string()) + "/" + name;
}

void AHwLib::openLibLog(const char* name)
{
    delete mLog;
    mLog = new FileLog(logsDir() + "/" + name, true, false, false, true);
    mLog->setLogLevel(MSG);
}

void AHwLib::logMsg(const char* format, ...)
{
    if (!mLog)
        return;
    va_list args;
    va_start(args, format);
    std::string text = str::formatv(format, args);
    va_end(args);
    mLog->log(0, MSG, text);
}
