/*
 * Checks the device library base class: its list of devices, its events to a callback, and which
 * calls release a device. Lib puts heap-made JournalDev objects into the list and raises the added
 * and removed events, while each device writes its close and destroy calls to a journal that the
 * test compares as text. The journal vector is shared by pointer and has to outlive the devices.
 * Devices are released through close() or removeFirst(), not by the library's destructor, so a
 * test that adds devices ends by releasing them itself.
 */
#include "devices/AHwLib.h"
#include "devices/DummyTarvo.h"
#include "Recorders.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// A device that writes its closeDevice and destroy calls to a shared journal.
class JournalDev final : public rv::IHwDev {
public:
    JournalDev(std::string name, std::vector<std::string>* journal) : mName(std::move(name)), mJournal(journal) {}
    u32 deviceType() const override { return 1; }
    int devInfo(rv::_DevInfo*) const override { return 0; }
    int initDevice() override { return 0; }
    int closeDevice() override
    {
        mJournal->push_back("close " + mName);
        return 0;
    }
    bool isConnected() const override { return true; }
    bool isBusy() const override { return false; }
    void setEventFunc(rv::HwEventFunc, void*) override {}
    rv::IData* lastData() override { return nullptr; }
    rv::IParamMgr* parameters() const override { return nullptr; }
    rv::IParamMgr* inDeviceConfigParameters() const override { return nullptr; }
    const char* lastError() const override { return ""; }
    void setLogMsgFunc(rv::HwLogMsgFunc, void*) override {}
    const char* deviceName() const override { return mName.c_str(); }
    rv::IObject* privateInterface() override { return nullptr; }
    const char* deviceStatusText() const override { return ""; }
    int deviceStatus() const override { return 0; }
    void setIDevice(rv::IDev*) override {}
    int sendRawData(u8*, size_t, size_t, size_t, size_t) override { return 0; }
    int receiveRawData(u8*, size_t, size_t, size_t, size_t) override { return 0; }
    // The entry is written before the delete because mName dies with the object. Devices must
    // therefore come from new, and nobody may use the pointer after this call.
    void destroy() override
    {
        mJournal->push_back("destroy " + mName);
        delete this;
    }

private:
    std::string mName;
    std::vector<std::string>* mJournal;
};

// A library that adds and removes devices the way the concrete libraries do.
class Lib : public AHwLib {
public:
    // The device enters the list before the event is raised, so a callback that looks at the list
    // already finds it.
    void add(rv::IHwDev* dev)
    {
        mDevices.push_back(dev);
        hwEvent(LIBEVENT_DEVICE_ADDED, reinterpret_cast<long>(dev));
    }
    // Needs a non-empty list, since front() on an empty vector is undefined. The event goes out
    // while the device is still listed and alive; closing and destroying come last because
    // destroy() frees the object.
    void removeFirst()
    {
        rv::IHwDev* dev = mDevices.front();
        hwEvent(LIBEVENT_DEVICE_REMOVED, reinterpret_cast<long>(dev));
        mDevices.erase(mDevices.begin());
        dev->closeDevice();
        dev->destroy();
    }
    ITarvo* host() const { return mHost; }
    FileLog* log() const { return mLog; }
    size_t deviceCount() const { return mDevices.size(); }
};

TEST(AHwLib, EmptyLibraryAnswersNeutrally)
{
    Lib lib;
    EXPECT_EQ(lib.host(), nullptr);
    EXPECT_EQ(lib.log(), nullptr);
    EXPECT_EQ(lib.parameters(), nullptr);
    EXPECT_EQ(lib.refreshDevices(), 0);

    rv::PtrList<rv::IHwDev*> list;
    EXPECT_EQ(lib.deviceList(&list), 0);
    EXPECT_EQ(list.size(), 0u);
    // A missing list is an error, unlike an empty library, which gives 0 and adds nothing.
    EXPECT_EQ(lib.deviceList(nullptr), -1);
    EXPECT_EQ(lib.close(), 0);
    EXPECT_EQ(lib.hwEvent(LIBEVENT_DEVICE_ADDED, 0), 0); // no callback: nothing happens
}

TEST(AHwLib, OpenKeepsTheHost)
{
    DummyTarvo host;
    Lib lib;
    EXPECT_EQ(lib.open(&host), 0);
    EXPECT_EQ(lib.host(), &host);
}

TEST(AHwLib, DeviceListAppendsInOrderWithoutClearing)
{
    std::vector<std::string> journal;
    Lib lib;
    auto* a = new JournalDev("a", &journal);
    auto* b = new JournalDev("b", &journal);
    lib.add(a);
    lib.add(b);

    rv::PtrList<rv::IHwDev*> list;
    // A marker address that is never dereferenced. It shows that entries already in the caller's
    // list stay in front.
    rv::IHwDev* before = reinterpret_cast<rv::IHwDev*>(0x10);
    list.add(before);
    EXPECT_EQ(lib.deviceList(&list), 0);
    EXPECT_EQ(lib.deviceList(&list), 0);
    // Two calls append a, b twice behind the marker, giving five entries, while the library's own
    // list still has two.
    EXPECT_EQ(list.vect(), (std::vector<rv::IHwDev*>{before, a, b, a, b}));
    EXPECT_EQ(lib.devices(), (std::vector<rv::IHwDev*>{a, b}));
    // Frees a and b, which the library's destructor would leave allocated.
    lib.close();
}

TEST(AHwLib, CloseClosesThenDestroysEachDeviceInListOrder)
{
    std::vector<std::string> journal;
    Lib lib;
    lib.add(new JournalDev("a", &journal));
    lib.add(new JournalDev("b", &journal));
    lib.add(new JournalDev("c", &journal));

    EXPECT_EQ(lib.close(), 0);
    // Each device is closed and destroyed before the next one is touched, rather than all being
    // closed first.
    EXPECT_EQ(journal, (std::vector<std::string>{"close a", "destroy a", "close b", "destroy b", "close c",
                                                 "destroy c"}));
    EXPECT_EQ(lib.deviceCount(), 0u);
    EXPECT_TRUE(lib.devices().empty());
    EXPECT_EQ(lib.close(), 0); // nothing left to release
    EXPECT_EQ(journal.size(), 6u);
}

TEST(AHwLib, DestructorLeavesDevicesAlone)
{
    std::vector<std::string> journal;
    auto* dev = new JournalDev("a", &journal);
    {
        Lib lib;
        lib.add(dev);
    }
    EXPECT_TRUE(journal.empty());
    // The device outlived its library, so the test has to free it here.
    dev->destroy();
}

TEST(AHwLib, LibraryEventsReachTheCallbackInTheRaisingThread)
{
    std::vector<std::string> journal;
    EventRecorder events;
    Lib lib;
    lib.setLibEventFunc(&EventRecorder::callback, &events);

    auto* a = new JournalDev("a", &journal);
    lib.add(a);
    lib.removeFirst();

    auto rec = events.events();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[0].id, 1u);
    // The event argument carries the device's address. By now removeFirst() has deleted the
    // device, so the address is compared but not followed.
    EXPECT_EQ(rec[0].arg, reinterpret_cast<long>(a));
    EXPECT_EQ(rec[1].id, 2u);
    EXPECT_EQ(rec[1].arg, reinterpret_cast<long>(a));
    EXPECT_EQ(rec[0].thread, std::this_thread::get_id());
}

TEST(AHwLib, ChangingOrClearingTheCallbackTakesEffectForTheNextEvent)
{
    EventRecorder first;
    EventRecorder second;
    Lib lib;
    lib.setLibEventFunc(&EventRecorder::callback, &first);
    lib.hwEvent(1, 11);
    lib.setLibEventFunc(&EventRecorder::callback, &second); // the user pointer goes with it
    lib.hwEvent(2, 22);
    // A null function switches events off even though a user pointer is given: 33 reaches neither
    // recorder.
    lib.setLibEventFunc(nullptr, &second);
    lib.hwEvent(1, 33);

    EXPECT_EQ(first.ids(), std::vector<u32>{1});
    EXPECT_EQ(second.ids(), std::vector<u32>{2});
    EXPECT_EQ(second.events()[0].arg, 22);
}

} // namespace
