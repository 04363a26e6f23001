// Test device classes over the four device bases: they record the calls
// the bases make into them, answer with scripted results and expose the
// base state that the tests look at.
#ifndef RV_TESTS_DEVBASEFAKES_H
#define RV_TESTS_DEVBASEFAKES_H

#include "devices/AMpx2Dev.h"
#include "devices/AMpx3Dev.h"
#include "devices/ATpx2Dev.h"
#include "devices/ATpx3Dev.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Layer between one device base and its leaf fake. It reaches the protected state of Base through
// this->, which a template needs for names from a dependent base, and it holds the call record and
// the script that the leaf fakes use through record(). The leaves add the overrides whose
// signatures differ from base to base.
template <class Base>
class FakeDev : public Base
{
public:
    FakeDev(ITarvo* host, const std::string& logDir, const std::string& iniPath = std::string(),
            const std::string& name = "Fake device")
        : Base(name, host, logDir, iniPath)
    {
    }
    // As a device class does: its acquisition thread ends before its members go.
    ~FakeDev() override { this->joinAcqThread(); }
    // The acquisition thread reads this with no lock, so a test sets it before the run starts.
    std::function<void()> acqBody; // what the acquisition thread runs
    void acqFunc() override
    {
        // Calling an empty std::function throws std::bad_function_call; with no body set the
        // thread ends at once.
        if (acqBody)
            acqBody();
    }

    // the run's sequences, as a device class calls them
    using Base::closeRun;
    using Base::endRun;
    using Base::failRun;
    using Base::openRun;
    using Base::raiseEvent;
    using Base::startUp;
    HwAcqRun& run() { return this->mRun; }
    ThreadSyncObject& devLock() { return this->mDevLock; }

    // --- knobs --------------------------------------------------------------
    void connect(u32 chips)
    {
        this->mConnected = true;
        this->mNoChip = false;
        this->mChipCount = chips;
    }
    // Changes the count alone: the connected and no-chip flags stay as they were, unlike in
    // connect().
    void setChipCount(u32 chips) { this->mChipCount = chips; }
    void setSerial(const std::string& s) { this->mSerial = s; }
    void setIfaceName(const char* name) { this->mDevInfo.ifaceName = name; }
    void setFileNamePrefix(const std::string& p) { this->mFileNamePrefix = p; }
    void setChipIDs(const std::vector<std::string>& ids) { this->mChipIDs = ids; }
    // Writes the field directly, so no "setBias" enters the call record.
    void setBiasField(double v) { this->mBias = v; }
    void declareModes(u32 modes) { this->mMpxInfo.acqModes = modes; }
    // a flag of the test's own for the trigger wait, as a run hands it its stop
    std::atomic<bool>& abortFlag() { return mTriggerAbort; }
    // Returns the result of the base's wait. The flag is not cleared here, so once set through
    // abortFlag() it stays set for later waits until the test resets it.
    int waitForTrigger() { return this->waitForSoftwareTrigger(&mTriggerAbort); }

    // --- inspection -----------------------------------------------------------
    bool hasLog() const { return this->mLog != nullptr; }
    int logLevel() const { return this->mLog ? this->mLog->logLevel() : -1; }
    std::string logPath() const { return this->mLog ? this->mLog->getLogFileName() : std::string(); }
    bool debugLog() const { return this->mDebugLog; }
    bool logRotate() const { return this->mLogRotate; }
    bool rawLog() const { return this->mRawLog; }
    bool noChip() const { return this->mNoChip; }
    u32 acqMode() const { return this->mAcqMode; }
    std::vector<bool> modeFlags() const
    {
        // The order is part of what a test compares: with mTrgStart alone set, the result is
        // {true, false, false, false}.
        return {this->mTrgStart, this->mTrgStop, this->mSwTrigger, this->mModeBit8};
    }
    double biasField() const { return this->mBias; }
    bool polarity() const { return this->mPolarity; }
    std::vector<u8> pixelCfgCopy() const
    {
        // A copy, so a test can keep the state from before a step and compare it afterwards.
        return std::vector<u8>(this->mPixelCfg.data(), this->mPixelCfg.data() + this->mPixelCfg.size());
    }
    std::vector<u16> dacCopy() const
    {
        return std::vector<u16>(this->mDacs.data(), this->mDacs.data() + this->mDacs.size());
    }
    bool hasLogFunc() const { return this->mHostLog.isSet(); }
    size_t chipIDCount() const { return this->mChipIDs.size(); }

    // recorded hardware steps of the recovery, shared by every base
    int setBias(double v) override
    {
        // The base is called even when the script reports an error, and its own result is dropped:
        // the script alone decides what the caller sees.
        int rc = record("setBias");
        Base::setBias(v);
        return rc;
    }
    int eraseMatrix() override { return record("eraseMatrix"); }

    // --- call record and scripted results -----------------------------------
    std::vector<std::string> calls;
    // Results queued by call name. With {-1, 0} under "setBias" the first call returns -1 and the
    // second 0; later calls find the queue empty and return 0 too.
    std::map<std::string, std::deque<int>> script;
    int record(const std::string& call)
    {
        // Noted before the result is looked up, so a step that fails counts as a call as well.
        calls.push_back(call);
        auto it = script.find(call);
        if (it == script.end() || it->second.empty())
            return 0;
        int rc = it->second.front();
        it->second.pop_front();
        return rc;
    }
    // Not used up like a scripted result: a nonzero value fails the reads until the test sets it
    // back to 0.
    int readRc = 0; // result of readMatrix
    size_t readCount = 0;
    std::atomic<bool> mTriggerAbort{false};
};

// One recovery run whose step `failing` answers with `results` (in turn):
// whether the recovery succeeds and how many calls it makes.
struct RecoveryCase {
    // Has to equal the string given to record(), such as "setDacs". With another spelling the
    // results would never be taken and the recorded steps would answer 0.
    const char* failing;
    std::deque<int> results;
    bool ok;
    // Counts all the recorded steps of the recovery, repeats included, not just those of the
    // failing one.
    size_t calls;
};

template <class F>
void expectRecoveryCases(F& dev, const std::vector<RecoveryCase>& cases)
{
    for (const RecoveryCase& c : cases) {
        // One device serves all the cases, so the calls and any unused results of the last case
        // have to go first.
        dev.calls.clear();
        dev.script.clear();
        dev.script[c.failing] = c.results;
        EXPECT_EQ(dev.reinitDeviceAfterError(), c.ok) << c.failing;
        EXPECT_EQ(dev.calls.size(), c.calls) << c.failing;
    }
}

// Fills a pixel buffer with 1, 2, 3 ...
template <typename T>
void fillPattern(T* data, size_t count)
{
    // The value wraps with the type: in a u16 buffer element 65535 gets 0 and element 65536 gets 1
    // again.
    for (size_t i = 0; i < count; i++)
        data[i] = static_cast<T>(i + 1);
}

// Matrix access and reset end in this fake; pixel configuration, DACs and clock are recorded and
// then passed on to AMpx2Dev, so the state kept there follows.
class FakeMpx2 : public FakeDev<AMpx2Dev>
{
public:
    using FakeDev::FakeDev;
    int readMatrix(u16* data, size_t count, bool convert) override
    {
        // Noted before readRc is checked, so a failed read shows its arguments too. Reads do not
        // go through record() and are absent from calls.
        readCount = count;
        readConvert = convert;
        if (readRc)
            return readRc;
        fillPattern(data, count);
        return 0;
    }
    int writeMatrix(const u16* data, size_t count, bool convert) override
    {
        written.assign(data, data + count);
        writeConvert = convert;
        return record("writeMatrix");
    }
    int resetDevice() override { return record("resetDevice"); }
    int setPixelCfg(const u8* cfg, size_t size) override
    {
        int rc = record("setPixelCfg");
        int base = AMpx2Dev::setPixelCfg(cfg, size);
        // A scripted error wins; with a script result of 0 an error of the base still reaches the
        // caller.
        return rc ? rc : base;
    }
    int setMpx2Dacs(const u16* values, size_t count, int chip, int a, int b, int c, u32 d) override
    {
        int rc = record("setMpx2Dacs");
        // Copies the values, as the caller's array may be gone when the test looks. The base's
        // result is ignored here, unlike in setPixelCfg.
        dacCalls.push_back({chip, std::vector<u16>(values, values + count)});
        AMpx2Dev::setMpx2Dacs(values, count, chip, a, b, c, d);
        return rc;
    }
    int setTimepixClock(double* clock) override
    {
        int rc = record("setTimepixClock");
        // Taken before the base gets the pointer, through which it could change the value. A null
        // clock is noted as -1.
        clockReplayed = clock ? *clock : -1;
        AMpx2Dev::setTimepixClock(clock);
        return rc;
    }

    void setTimepix(bool t) { mTimepix = t; }
    bool testPulsesRunning() const { return mTestPulsesRunning; }

    std::vector<u16> written;
    // Starts as true, so finding false shows that a write asked for no conversion; readConvert
    // starts the other way round.
    bool writeConvert = true;
    bool readConvert = false;
    double clockReplayed = 0;
    std::vector<std::pair<int, std::vector<u16>>> dacCalls;
};

// The using declarations keep the base's other readMatrix and writeMatrix overloads callable,
// which the overrides below would otherwise hide.
class FakeMpx3 : public FakeDev<AMpx3Dev>
{
public:
    using FakeDev::FakeDev;
    using AMpx3Dev::readMatrix;
    using AMpx3Dev::writeMatrix;
    int readMatrix(u32* data, size_t count, u8 counter, bool convert) override
    {
        readCount = count;
        readCounter = counter;
        readConvert = convert;
        if (readRc)
            return readRc;
        fillPattern(data, count);
        return 0;
    }
    int writeMatrix(const u32* data, size_t count, u8 counter, bool convert) override
    {
        written.assign(data, data + count);
        writeCounter = counter;
        writeConvert = convert;
        return record("writeMatrix");
    }
    int resetDevice() override { return record("resetDevice"); }
    int setPixelCfg(const u8* cfg, size_t size) override
    {
        int rc = record("setPixelCfg");
        int base = AMpx3Dev::setPixelCfg(cfg, size);
        return rc ? rc : base;
    }
    // Ends here without reaching AMpx3Dev, so this call leaves the base's mDacs as it was.
    int setDacs(const u16* values, size_t count, int chip) override
    {
        int rc = record("setDacs");
        dacCalls.push_back({chip, std::vector<u16>(values, values + count)});
        return rc;
    }

    u8 configCounter() const { return mConfig.counter; }

    std::vector<u32> written;
    // 0xFF marks that no matrix call has set the counter yet.
    u8 writeCounter = 0xFF, readCounter = 0xFF;
    bool writeConvert = true, readConvert = false;
    std::vector<std::pair<int, std::vector<u16>>> dacCalls;
};

class FakeTpx2 : public FakeDev<ATpx2Dev>
{
public:
    using FakeDev::FakeDev;
    int readMatrix(u32* data, size_t count, bool convert) override
    {
        readCount = count;
        readConvert = convert;
        if (readRc)
            return readRc;
        fillPattern(data, count);
        return 0;
    }
    // Reports success but leaves the caller's buffer untouched, and is not recorded.
    int readPixelCfg(u8*, size_t) override { return 0; }
    int setDac(u32 chip, u32 index, u16 value) override
    {
        int rc = record("setDac");
        setDacCalls.push_back({chip, index, value});
        ATpx2Dev::setDac(chip, index, value);
        return rc;
    }
    int resetDevice() override { return record("resetDevice"); }
    int setPixelCfg(const u8* cfg, size_t size) override
    {
        // The script alone gives the result here; what ATpx2Dev answers is dropped, whereas
        // setDacs below returns it when the script gives 0.
        int rc = record("setPixelCfg");
        ATpx2Dev::setPixelCfg(cfg, size);
        return rc;
    }
    int setDacs(const u16* values, size_t count, int chip) override
    {
        int rc = record("setDacs");
        // A null pointer is noted as an empty list, since building a vector from it with a nonzero
        // count would be undefined. The base still receives the null.
        dacCalls.push_back({chip, values ? std::vector<u16>(values, values + count) : std::vector<u16>()});
        int base = ATpx2Dev::setDacs(values, count, chip);
        return rc ? rc : base;
    }

    struct DacCall {
        u32 chip, index;
        u16 value;
        // Lets a test compare whole lists of calls with EXPECT_EQ.
        bool operator==(const DacCall& o) const { return chip == o.chip && index == o.index && value == o.value; }
    };
    std::vector<DacCall> setDacCalls;
    std::vector<std::pair<int, std::vector<u16>>> dacCalls;
    bool readConvert = false;
};

class FakeTpx3 : public FakeDev<ATpx3Dev>
{
public:
    using FakeDev::FakeDev;
    int readMatrix(u64* data, size_t count) override
    {
        readCount = count;
        if (readRc)
            return readRc;
        fillPattern(data, count);
        return 0;
    }
    // Keeps the bare pointer, in call order and without owning it, so it is good for comparison as
    // long as the parameter lives.
    void onReadParam(rv::IParam* p) override { reads.push_back(p); }
    void onWriteParam(rv::IParam* p) override { writes.push_back(p); }

    std::vector<rv::IParam*> reads, writes;
};

#endif // RV_TESTS_DEVBASEFAKES_H
