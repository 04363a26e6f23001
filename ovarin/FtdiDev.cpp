/*
 * Finds, opens and sets up FTDI chips through libftdi and moves bytes over them in polling loops
 * that end on data, a time-out or a raised stop flag. A name listing records the VID:PID of each
 * description it takes, and openDevice looks its own description up there. Input passes through
 * read(), which may bring 0 bytes; the waiting methods repeat it under a Deadline and a QuietWait,
 * whose silence budget mQuiet is shared across calls. Writes share mWriteRefused likewise, so one
 * stalled write shortens later ones. FtdiStopScope lends a transport its stop flag, each pointing
 * at the other under scopeLock().
 */
#include "FtdiDev.h"

#include "runtime/Deadline.h"

#include <ftdi.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

// Texts for mLastError. Time-out, refusal, stop and bad arguments share the code -1, so the text
// is what tells them apart.
const char* const ERR_INIT = "Cannot initialize ftdi.";
const char* const ERR_DISCONNECTED = "Device disconnected";
const char* const ERR_TIMEOUT = "Timeout";
const char* const ERR_STOPPED = "Stopped";
const char* const ERR_REFUSED = "Timeout (the device took no data since an earlier write)";
const char* const ERR_NOT_SUPPORTED = "Not supported in libFTDI";

// The process-wide listing state: VID:PIDs searched, and the VID:PID each
// description of the last listing was found under.
struct Statics {
    // Guards both members below. It is not recursive, and addVidPid() and vidPids() lock it
    // themselves, so code that calls them must not hold it.
    std::mutex mutex;
    std::vector<u32> vidPids;
    std::map<std::string, u32> nameToVidPid;
};

// Built on the first call, so registering a VID:PID works even from a static initialiser of
// another file.
Statics& statics()
{
    static Statics s;
    return s;
}

// Links each transport with the stop scope that lasts on it: the scope may
// end in one thread while the transport is deleted in another.
std::mutex& scopeLock()
{
    // One lock for the process, not a member of the transport: an ending scope has to lock before
    // it knows whether its transport still exists.
    static std::mutex lock;
    return lock;
}

// A null prefix matches nothing; an empty one matches every description.
bool hasPrefix(const char* text, const char* prefix)
{
    return prefix && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool isSecondChannel(const char* description)
{
    size_t n = std::strlen(description);
    return n > 1 && description[n - 1] == 'B';
}

} // namespace

// ftdi_new() returns null on failure. The object exists all the same and openDevice reports the
// failure, which is why the methods test mCtx before using it.
FtdiDev::FtdiDev(std::string description, bool flag)
    : mCtx(ftdi_new()), mDescription(std::move(description)), mFlag(flag)
{
}

FtdiDev::~FtdiDev()
{
    {
        // A scope ending in another thread either finishes first and clears mScope, or waits here
        // and then finds its mDev null.
        std::lock_guard<std::mutex> lock(scopeLock());
        if (mScope)
            mScope->mDev = nullptr;
    }
    if (mCtx)
        ftdi_free(mCtx);
}

// Packs the pair into one number: 0x0403 and 0x6010 give 0x04036010. The mask keeps high bits of
// pid out of the VID half.
int FtdiDev::addVidPid(u32 vid, u32 pid) { return addVidPid((vid << 16) | (pid & 0xFFFF)); }

int FtdiDev::addVidPid(u32 vidpid)
{
    Statics& s = statics();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Ignoring duplicates keeps the list from growing, since listDevicesByName registers its
    // built-in PIDs again on each call.
    if (std::find(s.vidPids.begin(), s.vidPids.end(), vidpid) == s.vidPids.end())
        s.vidPids.push_back(vidpid);
    return 0;
}

std::vector<u32> FtdiDev::vidPids()
{
    Statics& s = statics();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.vidPids;
}

int FtdiDev::listDevicesByNameFast(const char** prefixes, size_t count, std::vector<FtdiDevInfo>& out,
                                   bool skipSecondChannel, bool readSerial)
{
    return listDevicesByName(prefixes, count, out, skipSecondChannel, readSerial);
}

// Results are added to out, which is not cleared. After a failed search (-2) the devices found so
// far stay in out and in the description table.
int FtdiDev::listDevicesByName(const char** prefixes, size_t count, std::vector<FtdiDevInfo>& out,
                               bool skipSecondChannel, bool readSerial)
{
    // One byte more than the 128 passed to libftdi, so the last byte stays zero and the texts are
    // terminated.
    char manufacturer[129] = {0}, description[129] = {0}, serial[129] = {0};
    ftdi_context* ctx = ftdi_new();
    if (!ctx)
        return -1;
    for (u32 pid : {0x6010u, 0x6001u, 0x6014u, 0x6015u})
        addVidPid(0x0403, pid);

    // Works on a copy, so the lock is not held during the USB traffic and another thread may
    // register a VID:PID meanwhile.
    std::vector<u32> vidPidList = vidPids();
    std::map<std::string, u32> found;
    int rc = 0;
    for (u32 vidpid : vidPidList) {
        ftdi_device_list* list = nullptr;
        if (ftdi_usb_find_all(ctx, &list, static_cast<int>(vidpid >> 16), static_cast<int>(vidpid & 0xFFFF)) < 0) {
            rc = -2;
            break;
        }
        for (ftdi_device_list* d = list; d; d = d->next) {
            // A device with unreadable strings is passed over here, while listDevicesByVidpid ends
            // its search with -3.
            if (ftdi_usb_get_strings(ctx, d->dev, manufacturer, 128, description, 128, serial, 128) < 0)
                continue;
            if (skipSecondChannel && isSecondChannel(description))
                continue;
            // With count 0 take starts true and the prefix loop does not run, so prefixes may be
            // null then.
            bool take = count == 0;
            for (size_t i = 0; i < count && !take; i++)
                take = hasPrefix(description, prefixes[i]);
            if (!take)
                continue;
            out.emplace_back(description, readSerial ? std::string(serial) : std::string(), vidpid);
            // If two devices share a description, the VID:PID searched later replaces the earlier
            // one.
            found[description] = vidpid;
        }
        ftdi_list_free(&list);
    }
    ftdi_free(ctx);
    Statics& s = statics();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The table is replaced, not merged: after a listing with other prefixes a description found
    // before is gone, and openDevice falls back to its vidpid argument or the default.
    s.nameToVidPid = std::move(found);
    return rc;
}

// Leaves the description table alone, so a device found here may need the vidpid of its
// FtdiDevInfo passed to openDevice. Results are added to out, and those found before an error
// remain there.
int FtdiDev::listDevicesByVidpid(const u64* vidpids, size_t count, std::vector<FtdiDevInfo>& out,
                                 bool skipSecondChannel)
{
    char manufacturer[129] = {0}, description[129] = {0}, serial[129] = {0};
    if (count && !vidpids)
        return -1;
    ftdi_context* ctx = ftdi_new();
    if (!ctx)
        return -1;
    int rc = 0;
    for (size_t i = 0; i < count && rc == 0; i++) {
        u32 vidpid = static_cast<u32>(vidpids[i]);
        ftdi_device_list* list = nullptr;
        int n = ftdi_usb_find_all(ctx, &list, static_cast<int>(vidpid >> 16), static_cast<int>(vidpid & 0xFFFF));
        if (n < 0) {
            rc = -2;
            break;
        }
        for (ftdi_device_list* d = n > 0 ? list : nullptr; d; d = d->next) {
            if (ftdi_usb_get_strings(ctx, d->dev, manufacturer, 128, description, 128, serial, 128) < 0) {
                // The break leaves the inner loop only, so the list is still freed below; the
                // non-zero rc then ends the outer loop.
                rc = -3;
                break;
            }
            if (skipSecondChannel && isSecondChannel(description))
                continue;
            out.emplace_back(description, serial, vidpid);
        }
        ftdi_list_free(&list);
    }
    ftdi_free(ctx);
    return rc;
}

bool FtdiDev::isOpen() const { return mCtx && mCtx->usb_dev; }

// The text is copied because libftdi's pointer belongs to the context, whose later calls replace
// it.
void FtdiDev::setLibError() { mLastError = mCtx ? ftdi_get_error_string(mCtx) : ERR_INIT; }

int FtdiDev::openDevice(bool flowControl, u32 vidpid)
{
    // Kept for setBitMode, which resets the chip and has to set the flow control again.
    mFlowControl = flowControl;
    // A context is initialised once per open: release what an earlier open
    // (or the constructor) set up before initialising it again.
    if (mCtx)
        ftdi_deinit(mCtx);
    if (!mCtx || ftdi_init(mCtx) != 0) {
        mLastError = ERR_INIT;
        return -1;
    }
    u32 vp = vidpid ? vidpid : DEFAULT_VIDPID;
    {
        Statics& s = statics();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.nameToVidPid.find(mDescription);
        if (it != s.nameToVidPid.end())
            vp = it->second;
    }
    if (ftdi_usb_open_desc(mCtx, static_cast<int>(vp >> 16), static_cast<int>(vp & 0xFFFF), mDescription.c_str(),
                           nullptr) != 0) {
        setLibError();
        return -1;
    }
    // Reset and flush drop bytes left from earlier use, which would otherwise be read as the start
    // of the first reply. Bit mode 0x00 is the chip's normal mode; setBitMode selects another.
    ftdi_usb_reset(mCtx);
    ftdi_tcioflush(mCtx);
    ftdi_set_bitmode(mCtx, 0xFF, 0x00);
    ftdi_setflowctrl(mCtx, flowControl ? SIO_RTS_CTS_HS : SIO_DISABLE_FLOW_CTRL);
    ftdi_read_data_set_chunksize(mCtx, CHUNK_SIZE);
    ftdi_write_data_set_chunksize(mCtx, CHUNK_SIZE);
    // The chip hands over a partly filled buffer when this timer runs out, so a short reply
    // arrives after about 2 ms without waiting for a full USB packet.
    ftdi_set_latency_timer(mCtx, LATENCY_MS);
    return 0;
}

int FtdiDev::closeDevice()
{
    if (!isOpen())
        return 0;
    int rc = ftdi_usb_close(mCtx);
    ftdi_deinit(mCtx);
    // isOpen() tests this pointer, so null marks the device closed and a second closeDevice()
    // returns 0 at once.
    mCtx->usb_dev = nullptr;
    return rc;
}

bool FtdiDev::isConnected()
{
    if (!isOpen())
        return false;
    unsigned char latency = 0;
    // Asks the chip itself: the handle stays non-null after the cable is pulled, so isOpen() alone
    // cannot tell.
    return ftdi_get_latency_timer(mCtx, &latency) == 0;
}

// Passes through normal mode before the new one, then applies the buffer, latency and flow
// settings of openDevice again. The flush discards input still waiting, so replies must be read
// before a switch.
int FtdiDev::setBitMode(FtdiBitMode mode)
{
    if (!mCtx)
        return 0;
    ftdi_usb_reset(mCtx);
    ftdi_tcioflush(mCtx);
    ftdi_set_bitmode(mCtx, 0xFF, 0x00);
    ftdi_set_bitmode(mCtx, 0xFF, mode != FTDI_BITBANG ? BITMODE_SYNCFF : BITMODE_BITBANG);
    ftdi_setflowctrl(mCtx, mFlowControl ? SIO_RTS_CTS_HS : SIO_DISABLE_FLOW_CTRL);
    ftdi_read_data_set_chunksize(mCtx, CHUNK_SIZE);
    ftdi_write_data_set_chunksize(mCtx, CHUNK_SIZE);
    ftdi_set_latency_timer(mCtx, LATENCY_MS);
    return 0;
}

int FtdiDev::setBitMode(u8 mask, u8 mode)
{
    if (mCtx)
        ftdi_set_bitmode(mCtx, mask, mode);
    return 0;
}

// Mode 0x00 takes the chip out of bit-bang or FIFO mode first, as the baud rate and the 8-bit,
// one-stop-bit, no-parity format are settings of its serial mode.
int FtdiDev::setBaudRate(int baud)
{
    if (!mCtx)
        return 0;
    ftdi_set_bitmode(mCtx, 0x01, 0x00);
    ftdi_set_line_property(mCtx, BITS_8, STOP_BIT_1, NONE);
    ftdi_set_baudrate(mCtx, baud);
    return 0;
}

int FtdiDev::setLatencyTimer(u32 ms)
{
    // the chip's timer is one byte: larger values are clamped, not truncated
    u32 v = std::min<u32>(std::max<u32>(ms, 1), 255);
    if (mCtx)
        ftdi_set_latency_timer(mCtx, static_cast<unsigned char>(v));
    return 0;
}

int FtdiDev::cyclePort()
{
    mLastError = "cyclePort not supported on Linux/Mac";
    return 0;
}

int FtdiDev::inQueue()
{
    mLastError = ERR_NOT_SUPPORTED;
    return -1;
}

int FtdiDev::clearBuffers() { return mCtx ? ftdi_tcioflush(mCtx) : -1; }

// One read call's share of the link's silence under a raised stop flag:
// the time it waits with no input counts from the first moment it sees the
// stop (or from its last byte after it) and adds up over the calls.
class FtdiDev::QuietWait {
public:
    explicit QuietWait(FtdiDev& dev) : mDev(dev) {}
    // Being in the destructor, the sum is updated on every way out of a read method, early returns
    // and errors included.
    ~QuietWait() { settle(); }
    QuietWait(const QuietWait&) = delete;
    QuietWait& operator=(const QuietWait&) = delete;
    // Bytes came in: the silence begins again.
    void heard()
    {
        mDev.mQuiet = 0;
        mFrom = 0;
    }
    // The link has been silent for its time-out since the stop.
    bool silent()
    {
        if (!mDev.stopRequested())
            return false;
        const double now = steadyTime();
        // The first check under a raised stop starts the clock, so waiting before the stop is not
        // counted.
        if (mFrom == 0)
            mFrom = now;
        // Earlier calls' silence plus this one's. If one call waited 3 s under the stop without
        // input, the next becomes silent after 2 s more, at the 5 s of LINK_TIMEOUT.
        return mDev.mQuiet.load() + (now - mFrom) >= LINK_TIMEOUT;
    }

private:
    void settle()
    {
        if (mFrom != 0)
            mDev.mQuiet = mDev.mQuiet.load() + (steadyTime() - mFrom);
    }
    FtdiDev& mDev;
    double mFrom = 0; // when this call began to wait under the stop (0: not yet)
};

// A single read of at most len bytes, capped because libftdi counts in int. 0 means that nothing
// has come yet and is no error; the callers decide whether to go on.
int FtdiDev::read(char* buf, size_t len)
{
    if (!mCtx)
        return -1;
    int n = static_cast<int>(std::min<size_t>(len, 0x7FFFFFFF));
    return ftdi_read_data(mCtx, reinterpret_cast<unsigned char*>(buf), n);
}

// Repeats the write until the device has taken everything. The time-out runs from the last
// progress: if 60 of 100 bytes go out, the remaining 40 get a full time-out of their own. A
// failure does not tell how many bytes had already gone out.
int FtdiDev::send(const char* data, size_t len, double timeout)
{
    double t = steadyTime();
    logBuff(data, len, false);
    if ((len && !data) || len > 0x7FFFFFFF) { // the count must fit the result
        mLastError = "Invalid data";
        return -1;
    }
    if (!mCtx) {
        mLastError = ERR_INIT;
        return -1;
    }
    // After a write refused until its time-out, a write the device still
    // does not take fails at once; one that it takes goes on as usual.
    bool refused = len && mWriteRefused;
    size_t done = 0;
    while (done < len) {
        size_t rest = len - done;
        int rc = ftdi_write_data(mCtx, reinterpret_cast<const unsigned char*>(data + done), static_cast<int>(rest));
        if (rc < 0) {
            setLibError();
            return rc;
        }
        // More bytes than were offered cannot be a real count, and would carry done past len.
        if (static_cast<size_t>(rc) > rest) {
            mLastError = ERR_DISCONNECTED;
            return -1;
        }
        done += static_cast<size_t>(rc);
        if (rc == 0) {
            // These tests run only when nothing was taken, so a raised stop does not cut a write
            // that still moves. The remembered refusal comes first and fails without any wait;
            // only the time-out sets mWriteRefused.
            if (refused) {
                mLastError = ERR_REFUSED;
                mTookNothing = true;
                return -1;
            }
            const std::atomic<bool>* stop = mStop.load();
            if (stop && stop->load()) {
                mLastError = ERR_STOPPED;
                mTookNothing = true;
                return -1;
            }
            if (steadyTime() - t > timeout) {
                mLastError = ERR_TIMEOUT;
                mWriteRefused = true;
                mTookNothing = true;
                return -1;
            }
        } else {
            // Progress restarts the clock and forgets the refusal, so a later stall in this same
            // write again gets its full time-out.
            t = steadyTime();
            refused = false;
            mWriteRefused = false;
            mTookNothing = false;
        }
    }
    return static_cast<int>(len);
}

// Gathers count bytes over several reads. Each read that brings data restarts the time-out, so a
// slow but steady reply may take longer than timeout in total. Only a transport error loses the
// count; a short reply returns what came.
int FtdiDev::receive(char* buf, size_t bufSize, size_t count, double timeout, bool raw)
{
    if (!buf) {
        mLastError = "No buffer";
        return -1;
    }
    count = std::min(count, bufSize);
    // A zero count, or a zero bufSize, ends here with -1, as inQueue() has no answer under
    // libftdi.
    if (count == 0)
        return inQueue();
    count = std::min<size_t>(count, 0x7FFFFFFF);
    Deadline deadline(timeout);
    QuietWait quiet(*this);
    size_t got = 0;
    // one read at least: what the board has sent is taken even when the wait is over
    for (bool first = true; first || (deadline.pending() && !quiet.silent()); first = false) {
        int rc = read(buf + got, count - got);
        if (rc < 0) {
            setLibError();
            logBuff(buf, got, true);
            return rc;
        }
        got += static_cast<size_t>(rc);
        if (got == count)
            break;
        if (rc > 0) {
            quiet.heard();
            deadline.restart(timeout);
        }
    }
    // The zero is added only when there is room: with got equal to bufSize the text is not
    // terminated.
    if (got < bufSize && !raw)
        buf[got] = 0;
    if (got < count)
        mLastError = ERR_TIMEOUT;
    logBuff(buf, got, true);
    return static_cast<int>(got);
}

// Drains input with a bound on the number of reads. Empty reads before the first byte do not end
// it, but one after data does, so it waits for a burst to begin and stops when it pauses. The time
// is checked after each read, so one slow read can overrun it.
int FtdiDev::receiveAll(char* buf, size_t size, u32 maxReads, double timeout)
{
    if (!buf || size == 0)
        return 0;
    size = std::min<size_t>(size, 0x7FFFFFFF);
    double start = steadyTime();
    size_t got = 0;
    for (u32 i = 0; i < maxReads; i++) {
        int rc = read(buf + got, std::min<size_t>(CHUNK_SIZE, size - got));
        if (rc < 0) {
            setLibError();
            return rc;
        }
        got += static_cast<size_t>(rc);
        if (timeout > 0 && steadyTime() - start > timeout)
            break;
        if (got == size)
            break;
        if (rc == 0 && got > 0)
            break;
    }
    return static_cast<int>(got);
}

// Compares the end of data only: "xOK" matches "OK", "OKx" does not.
bool FtdiDev::findPattern(const char* data, size_t len, const char* pattern, size_t patternLen)
{
    if (!data || !pattern || len < patternLen)
        return false;
    return std::memcmp(data + len - patternLen, pattern, patternLen) == 0;
}

// Stops when everything received so far ends with the pattern; a pattern followed by more bytes in
// the same read does not count. Returns the byte count whether it matched, filled the buffer or
// timed out, so the caller has to check with findPattern().
int FtdiDev::receiveAllUntilPattern(char* buf, size_t size, const char* pattern, size_t patternLen, double timeout)
{
    if (!buf)
        return 0;
    size = std::min<size_t>(size, 0x7FFFFFFF);
    // Not restarted by incoming bytes, unlike in receive(): timeout bounds the whole wait, so a
    // steady stream without the pattern still ends.
    Deadline deadline(timeout);
    QuietWait quiet(*this);
    size_t got = 0;
    for (bool first = true; got < size && (first || (deadline.pending() && !quiet.silent())); first = false) {
        int rc = read(buf + got, size - got);
        if (rc < 0) {
            setLibError();
            logBuff(buf, got, true);
            return rc;
        }
        got += static_cast<size_t>(rc);
        if (findPattern(buf, got, pattern, patternLen))
            break;
        if (rc > 0)
            quiet.heard();
    }
    logBuff(buf, got, true);
    return static_cast<int>(got);
}

int FtdiDev::skipAllUntilPattern(const char* pattern, size_t patternLen, double timeout)
{
    if (!pattern || patternLen == 0)
        return 0;
    char scratch[4096];
    Deadline deadline(timeout);
    QuietWait quiet(*this);
    // Kept across reads, so a pattern split between them is found: with "OK", an 'O' ending one
    // read leaves matched at 1 and a 'K' opening the next completes it.
    size_t matched = 0;
    long total = 0;
    for (bool first = true; first || (deadline.pending() && !quiet.silent()); first = false) {
        int rc = read(scratch, sizeof(scratch));
        if (rc < 0) {
            setLibError();
            return rc;
        }
        if (rc > 0)
            quiet.heard();
        // Counts the whole read before it is searched. Bytes behind the pattern in that read are
        // consumed too and included in the result.
        total += rc;
        for (int i = 0; i < rc; i++) {
            char b = scratch[i];
            if (b != pattern[matched] && matched != 0)
                matched = 0;
            if (b == pattern[matched]) {
                if (matched == patternLen - 1)
                    return static_cast<int>(std::min<long>(total, 0x7FFFFFFF));
                matched++;
            }
        }
    }
    mLastError = ERR_TIMEOUT;
    return total > 0 ? -static_cast<int>(std::min<long>(total, 0x7FFFFFFF)) : -1;
}

// Serves a line from mRemainder before reading. If one read brings "A\nB\nC", the first call
// returns "A", the second "B" without a read, and the third starts its line with "C".
int FtdiDev::getLine(std::string& line, char delimiter, double timeout)
{
    size_t p = mRemainder.find(delimiter);
    if (p != std::string::npos) {
        line = mRemainder.substr(0, p);
        mRemainder.erase(0, p + 1);
        return 0;
    }
    // The kept text is the beginning of this line. It moves into line, so after a time-out the
    // part received so far is there and no longer in mRemainder.
    line = mRemainder;
    mRemainder.clear();
    Deadline deadline(timeout);
    QuietWait quiet(*this);
    char chunk[1024];
    for (bool first = true; first || (deadline.pending() && !quiet.silent()); first = false) {
        // Leaves one byte free for the zero written at chunk[rc].
        int rc = read(chunk, sizeof(chunk) - 1);
        if (rc < 0) {
            setLibError();
            return rc;
        }
        if (rc > 0)
            quiet.heard();
        chunk[rc] = 0;
        std::string text(chunk); // the chunk as text: a zero byte ends it
        size_t i = text.find(delimiter);
        if (i != std::string::npos) {
            line += text.substr(0, i);
            mRemainder = text.substr(i + 1);
            return 0;
        }
        line += text;
    }
    return -1;
}

int FtdiDev::rename(const char*)
{
    mLastError = ERR_NOT_SUPPORTED;
    return -1;
}

std::string FtdiDev::readName()
{
    mLastError = ERR_NOT_SUPPORTED;
    return "";
}

// Appends one line per transfer: '>' for output or '<' for input, then the bytes in hex, so 0x55
// 0x00 sent gives ">55 00 ". The file is opened and closed each time, so earlier lines are on file
// if the process ends abruptly.
void FtdiDev::logBuff(const char* data, size_t len, bool incoming)
{
    if (mRawLogPath.empty())
        return;
    FILE* f = std::fopen(mRawLogPath.c_str(), "a");
    if (!f)
        return;
    std::fputc(incoming ? '<' : '>', f);
    // data may be null: send() logs before it checks its arguments.
    for (size_t i = 0; data && i < len; i++)
        std::fprintf(f, "%02X ", static_cast<unsigned char>(data[i]));
    std::fputc('\n', f);
    std::fclose(f);
}

void FtdiDev::enableLogFile(const char* path) { mRawLogPath = path ? path : ""; }

// Setting the flag also clears the refused-write mark and the silence sum, so each scope starts
// with full time-outs. A null dev makes the scope do nothing.
FtdiStopScope::FtdiStopScope(FtdiDev* dev, const std::atomic<bool>* stop) : mDev(dev)
{
    std::lock_guard<std::mutex> lock(scopeLock());
    if (!mDev)
        return;
    if (mDev->mScope) // an earlier scope on it no longer owns the flag
        mDev->mScope->mDev = nullptr;
    mDev->mScope = this;
    mDev->setStopFlag(stop);
}

FtdiStopScope::~FtdiStopScope()
{
    std::lock_guard<std::mutex> lock(scopeLock());
    // Null when the transport was deleted or a newer scope took it over; in the second case
    // clearing the flag would switch off the newer scope's stop.
    if (!mDev)
        return;
    mDev->mScope = nullptr;
    mDev->setStopFlag(nullptr);
}

void releaseFtdiDev(FtdiDev*& ftdi)
{
    if (!ftdi)
        return;
    // The mode is set while the device is still open, since it needs the USB handle that
    // closeDevice() gives up. The destructor only frees the context, so the close comes before the
    // delete.
    ftdi->setBitMode(FTDI_BITBANG);
    ftdi->closeDevice();
    delete ftdi;
    ftdi = nullptr;
}
