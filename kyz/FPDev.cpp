/*
 * Drives one FrontPanel board through a single SDK handle: open constructs it, the wire, register,
 * pipe and flash calls use it, and release destroys it after a close or a failed open. The static
 * listing calls work on temporary handles of their own and need no open board. Transfer results
 * pass through small filters that hand the code on unchanged: noteTimeout remembers a time-out,
 * wrote remembers a refused write, and checkLost may close the board on -1. Since a failed
 * transfer can drop the handle this way, the board operations test mHandle again on entry.
 */
#include "FPDev.h"

#include "runtime/StrUtils.h"

#include <cstring>
#include <limits>
#include <memory>

namespace {
const char* const TXT_NOT_CONNECTED = "Device not connected.";
const char* const TXT_NOT_CONNECTED_ID = "Device not connected";

// Owns a temporary SDK object of the static listing operations.
struct ScopedHandle {
    okFrontPanel_HANDLE h = okFrontPanel_Construct();
    ~ScopedHandle() { okFrontPanel_Destruct(h); }
    ScopedHandle() = default;
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
};

std::string serialAt(okFrontPanel_HANDLE h, int index)
{
    // The zeroed buffer has one byte more than the longest serial, so the text stays terminated.
    char buf[OK_MAX_SERIAL_LEN + 1] = {0};
    if (okFrontPanel_GetDeviceListSerial(h, index, buf, sizeof(buf)) != ok_NoError)
        return std::string();
    return buf;
}

// Opens the board, reads the device ID of its information and closes it
// again; false when it cannot be opened or does not answer.
bool readDeviceID(okFrontPanel_HANDLE h, const std::string& serial, std::string& deviceID)
{
    if (!h || okFrontPanel_OpenBySerial(h, serial.c_str()) != ok_NoError)
        return false;
    // Zeroed first, so fields the SDK does not fill read as empty.
    okTDeviceInfo info;
    std::memset(&info, 0, sizeof(info));
    int rc = okFrontPanel_GetDeviceInfoWithSize(h, &info, sizeof(info));
    // Closed before rc is examined, so the handle is free for the next board whether or not the
    // query worked.
    okFrontPanel_Close(h);
    if (rc != ok_NoError)
        return false;
    info.deviceID[sizeof(info.deviceID) - 1] = 0;
    deviceID = info.deviceID;
    return true;
}

// Length rounded up to whole blocks, at least one block.
uint64_t paddedLength(size_t size, size_t blockSize)
{
    // Example with 1024-byte blocks: 1500 bytes give (1500 + 1023) / 1024 = 2 blocks, so 2048
    // bytes; 0 bytes give 0 blocks, raised to 1. The 64-bit sum cannot wrap where size_t has 32
    // bits.
    uint64_t blocks = (uint64_t(size) + blockSize - 1) / blockSize;
    return (blocks ? blocks : 1) * blockSize;
}
} // namespace

std::string FPDev::mLibDate;

FPDev::FPDev() = default;

FPDev::~FPDev() = default;

// ---- Static operations -------------------------------------------------------

int FPDev::loadFrontPanelLibrary()
{
    if (!okFrontPanelDLL_LoadLib(nullptr))
        return ERR_LOAD_LIB;
    char date[OK_VERSION_TEXT_LEN] = {0};
    char time[OK_VERSION_TEXT_LEN] = {0};
    okFrontPanelDLL_GetVersion(date, sizeof(date), time, sizeof(time));
    mLibDate = str::format("%s %s", date, time);
    return 0;
}

std::vector<std::string> FPDev::listDevices()
{
    std::vector<std::string> serials;
    ScopedHandle sdk;
    if (!sdk.h)
        return serials;
    int count = okFrontPanel_GetDeviceCount(sdk.h);
    // A serial that cannot be read stays in the list as an empty string, so positions still match
    // the interface's index.
    for (int i = 0; i < count; i++)
        serials.push_back(serialAt(sdk.h, i));
    return serials;
}

std::vector<FPDevInfo> FPDev::listDevicesInfo()
{
    std::vector<FPDevInfo> list;
    ScopedHandle sdk;
    if (!sdk.h)
        return list;
    int count = okFrontPanel_GetDeviceCount(sdk.h);
    for (int i = 0; i < count; i++) {
        std::string serial = serialAt(sdk.h, i);
        std::string id;
        // a board that cannot be opened or cannot tell its model is left out
        if (readDeviceID(sdk.h, serial, id))
            list.push_back(FPDevInfo{serial, id});
    }
    return list;
}

std::string FPDev::deviceID(const std::string& serial)
{
    ScopedHandle sdk;
    std::string id;
    return readDeviceID(sdk.h, serial, id) ? id : std::string();
}

// ---- Board operations --------------------------------------------------------

int FPDev::notConnected()
{
    mLastError = TXT_NOT_CONNECTED;
    return ERR_NOT_CONNECTED;
}

// Only exactly -1 closes the board; a time-out (-2) leaves it open. The handle is gone afterwards,
// so this has to be the last step of an operation.
template <typename T>
T FPDev::checkLost(T rc)
{
    if (rc == -1 && mCloseOnFailure)
        close();
    return rc;
}

// Destroys the handle without closing the board, so callers that got a board open call
// okFrontPanel_Close first. The null handle is what lets open() run again.
void FPDev::release()
{
    okFrontPanel_Destruct(mHandle);
    mHandle = nullptr;
}

int FPDev::open(const char* serial, const char* firmwareFile)
{
    if (mHandle) {
        mLastError = "Cannot open: Device alraedy opened.";
        return ERR_ALREADY_OPEN;
    }
    mHandle = okFrontPanel_Construct();
    // The order matters: a null handle or serial stops the test before the SDK is asked to open
    // anything.
    if (!mHandle || !serial || okFrontPanel_OpenBySerial(mHandle, serial) != ok_NoError) {
        release();
        mLastError = "Device could not be opened.";
        return ERR_OPEN;
    }
    // The result of the query is not checked; with the zeroed structure a failure leaves empty
    // texts and version 0.0.
    okTDeviceInfo info;
    std::memset(&info, 0, sizeof(info));
    okFrontPanel_GetDeviceInfoWithSize(mHandle, &info, sizeof(info));
    info.deviceID[sizeof(info.deviceID) - 1] = 0;
    info.serialNumber[sizeof(info.serialNumber) - 1] = 0;
    // These texts are not cleared by close() or by the failures below, so they describe the last
    // board reached, which need not be open now.
    mFirmware = str::format("Firmware %d.%d", info.deviceMajorVersion, info.deviceMinorVersion);
    mDeviceID = info.deviceID;
    mSerial = info.serialNumber;
    mUsb3 = info.usbSpeed == OK_USBSPEED_SUPER;

    okFrontPanel_LoadDefaultPLLConfiguration(mHandle);

    // A null firmwareFile skips the configuration and keeps whatever the FPGA already runs.
    if (firmwareFile && okFrontPanel_ConfigureFPGA(mHandle, firmwareFile) != ok_NoError) {
        okFrontPanel_Close(mHandle);
        release();
        mLastError = "FPG configuration failed.";
        return ERR_FPGA_CONFIG;
    }
    // Asked only after the configuration, because the answer depends on the image now in the FPGA.
    // Anything but 1 refuses the board.
    if (okFrontPanel_IsFrontPanelEnabled(mHandle) != 1) {
        okFrontPanel_Close(mHandle);
        release();
        mLastError = "FrontPanel support is not enabled.";
        return ERR_NO_FRONTPANEL;
    }
    return 0;
}

int FPDev::close()
{
    if (mHandle) {
        okFrontPanel_Close(mHandle);
        release();
    }
    return 0;
}

bool FPDev::isOpen() const { return mHandle && okFrontPanel_IsOpen(mHandle) == 1; }

int FPDev::setTimeout(unsigned int milliseconds)
{
    if (mHandle) {
        // The SDK takes a signed int: 3000000000 is held at 2147483647 instead of turning
        // negative. With no board open the value is not kept, so it has to be set after open().
        int ms = milliseconds > unsigned(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max()
                                                                           : int(milliseconds);
        okFrontPanel_SetTimeout(mHandle, ms);
    }
    return 0;
}

int FPDev::resetDevice()
{
    if (!mHandle)
        return notConnected();
    return okFrontPanel_ResetFPGA(mHandle);
}

std::string FPDev::getDeviceID()
{
    if (!mHandle) {
        mLastError = TXT_NOT_CONNECTED_ID;
        return std::string();
    }
    char buf[OK_MAX_DEVICEID_LEN + 1] = {0};
    okFrontPanel_GetDeviceID(mHandle, buf, sizeof(buf));
    return buf;
}

void FPDev::setDeviceID(const std::string& deviceID)
{
    if (!mHandle) {
        mLastError = TXT_NOT_CONNECTED_ID;
        return;
    }
    okFrontPanel_SetDeviceID(mHandle, deviceID.c_str());
}

int FPDev::setWireIn(unsigned int address, unsigned int value, bool update)
{
    if (!mHandle)
        return notConnected();
    int rc = okFrontPanel_SetWireInValue(mHandle, int(address), value, 0xFFFFFFFFu);
    // Handled here and not through checkLost, because the update below must not run on a handle
    // that close() has destroyed.
    if (rc == -1 && mCloseOnFailure) {
        close();
        return rc;
    }
    // Without the update the value waits in the SDK until a later call pushes all wire-ins. The
    // update's own result reaches only lastWriteTookNothing(); the caller gets that of the set.
    if (update)
        wrote(okFrontPanel_UpdateWireIns(mHandle));
    return rc;
}

int64_t FPDev::getWireOut(unsigned int address, bool update)
{
    if (!mHandle)
        return notConnected();
    if (update)
        okFrontPanel_UpdateWireOuts(mHandle);
    // Widened from unsigned, so 0xFFFFFFFF comes back as 4294967295 and cannot be mistaken for a
    // negative code.
    return int64_t(okFrontPanel_GetWireOutValue(mHandle, int(address)));
}

bool FPDev::silentAfterStop()
{
    // The pointer is loaded once, so the null test and the read concern the same flag even if
    // setStopFlag swaps it meanwhile.
    const std::atomic<bool>* stop = mStop.load();
    if (!mTimedOut || !stop || !stop->load())
        return false;
    mLastError = "Timeout (the board answered nothing since an earlier transfer)";
    return true;
}

int FPDev::writeRegister(unsigned int address, unsigned int value)
{
    if (!mHandle)
        return notConnected();
    if (silentAfterStop())
        return wrote(static_cast<int>(ok_Timeout));
    // Evaluated from the inside out: the time-out and the refusal are recorded first, and
    // checkLost, which may destroy the handle, comes last.
    return checkLost(wrote(noteTimeout(okFrontPanel_WriteRegister(mHandle, address, value))));
}

int64_t FPDev::readRegister(unsigned int address)
{
    if (!mHandle)
        return notConnected();
    if (silentAfterStop())
        return ok_Timeout;
    uint32_t value = 0;
    int rc = noteTimeout(okFrontPanel_ReadRegister(mHandle, address, &value));
    if (rc == ok_NoError)
        return int64_t(value);
    // A positive SDK code would look like a register value, so it becomes ok_Failed (-1), which
    // checkLost then treats as a lost board.
    return checkLost(int64_t(rc < 0 ? rc : ok_Failed));
}

int FPDev::writePipe(unsigned int address, const unsigned char* data, size_t size, size_t blockSize)
{
    if (!mHandle)
        return notConnected();
    // A zero block size would divide by zero below, and a larger one than int holds would not
    // survive the cast. Null data is accepted only for an empty transfer.
    if (blockSize == 0 || blockSize > size_t(std::numeric_limits<int>::max()) || (size > 0 && !data)) {
        mLastError = "Invalid pipe transfer arguments.";
        return ERR_INVALID_ARG;
    }
    if (silentAfterStop())
        return ok_Timeout;
    long rc;
    if (size % blockSize == 0) {
        // The limit is that of int although the SDK takes a long, because the returned byte count
        // is narrowed to int at the end.
        if (size > size_t(std::numeric_limits<int>::max())) {
            mLastError = "Pipe transfer too large.";
            return ERR_INVALID_ARG;
        }
        rc = okFrontPanel_WriteToBlockPipeIn(mHandle, int(address), int(blockSize), long(size), data);
    } else {
        // The limit is tested on the padded length, since that is what goes out: 1500 bytes in
        // 1024-byte blocks are sent, and reported, as 2048.
        uint64_t padded = paddedLength(size, blockSize);
        if (padded > uint64_t(std::numeric_limits<int>::max())) {
            mLastError = "Pipe transfer too large.";
            return ERR_INVALID_ARG;
        }
        // the bytes after the caller's carry no meaning; they go out as zeros
        std::unique_ptr<unsigned char[]> buf(new unsigned char[size_t(padded)]());
        std::memcpy(buf.get(), data, size);
        rc = okFrontPanel_WriteToBlockPipeIn(mHandle, int(address), int(blockSize), long(padded), buf.get());
    }
    return checkLost(wrote(noteTimeout(int(rc))));
}

int64_t FPDev::readPipe(unsigned int address, unsigned char* data, size_t size, size_t blockSize)
{
    if (!mHandle)
        return notConnected();
    if (blockSize == 0 || blockSize > size_t(std::numeric_limits<int>::max()) || (size > 0 && !data)) {
        mLastError = "Invalid pipe transfer arguments.";
        return ERR_INVALID_ARG;
    }
    uint64_t padded = size % blockSize == 0 ? uint64_t(size) : paddedLength(size, blockSize);
    if (padded > uint64_t(std::numeric_limits<long>::max())) {
        mLastError = "Pipe transfer too large.";
        return ERR_INVALID_ARG;
    }
    if (silentAfterStop())
        return ok_Timeout;
    long rc;
    if (padded == size) {
        rc = okFrontPanel_ReadFromBlockPipeOut(mHandle, int(address), int(blockSize), long(size), data);
    } else {
        // The SDK writes whole blocks, which would overrun a caller's buffer of only size bytes,
        // so they land here first. The caller's buffer is touched only when enough bytes arrived.
        std::unique_ptr<unsigned char[]> buf(new unsigned char[size_t(padded)]());
        rc = okFrontPanel_ReadFromBlockPipeOut(mHandle, int(address), int(blockSize), long(padded), buf.get());
        if (rc >= 0 && uint64_t(rc) >= size)
            std::memcpy(data, buf.get(), size);
    }
    noteTimeout(rc);
    if (rc < 0)
        return checkLost(int64_t(rc));
    // Measured against the request, not the padded length: for 1500 bytes read as 2048, a count of
    // 1600 is enough and 1400 is a short read.
    if (uint64_t(rc) < size) {
        // fewer bytes than the caller asked for: their buffer is not filled
        mLastError = str::format("Pipe read incomplete: %ld of %zu bytes received.", rc, size);
        return ERR_SHORT_READ;
    }
    return int64_t(size);
}

int FPDev::flashRead(uint32_t address, unsigned char* buffer, size_t length)
{
    if (!mHandle)
        return notConnected();
    // The SDK counts flash bytes in 32 bits; a longer request is refused here instead of being cut
    // by the cast below.
    if (length > std::numeric_limits<uint32_t>::max() || (length > 0 && !buffer)) {
        mLastError = "Invalid flash transfer arguments.";
        return ERR_INVALID_ARG;
    }
    // Flash results bypass the filters: a -1 does not close the board and a time-out is not
    // remembered for the stop flag.
    return okFrontPanel_FlashRead(mHandle, address, uint32_t(length), buffer);
}

int FPDev::flashWrite(uint32_t address, const unsigned char* buffer, size_t length)
{
    if (!mHandle)
        return notConnected();
    if (length > std::numeric_limits<uint32_t>::max() || (length > 0 && !buffer)) {
        mLastError = "Invalid flash transfer arguments.";
        return ERR_INVALID_ARG;
    }
    return okFrontPanel_FlashWrite(mHandle, address, uint32_t(length), buffer);
}

int FPDev::flashEraseSector(uint32_t address)
{
    if (!mHandle)
        return notConnected();
    return okFrontPanel_FlashEraseSector(mHandle, address);
}
