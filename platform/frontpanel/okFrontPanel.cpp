// FrontPanel stand-in: handles, the board registry and the forwarding of
// each C operation to the registered simulated board.
#include "okFrontPanel.h"
#include "okSimBoard.h"

#include <algorithm>
#include <atomic>
#include <cstring>

// Maps a C interface of opaque handles onto shared board objects kept in a registry. Registering
// or removing a board increments its plug generation, odd while attached and even while detached,
// and a handle remembers the generation it was opened at. Operations on an open handle go through
// withBoard, which takes the board's lock and compares the generations before forwarding, so a
// handle notices that its board was unplugged, even if it was plugged in again. The registry mutex
// guards the list of boards, while each board's own mutex serialises the operations on it.
struct okSimRegistryAccess {
    static std::atomic<unsigned long>& generation(okSimBoard& b) { return b.m_plugGeneration; }
    static unsigned long generation(const okSimBoard& b) { return b.m_plugGeneration.load(); }
};

namespace {

// The serial is the copy taken at registration, so lookups compare strings without calling into
// the board.
struct Entry {
    std::string serial;
    std::shared_ptr<okSimBoard> board;
};

std::mutex& registryMutex()
{
    // Built on first use, so boards can be registered from static initialisers of other source
    // files.
    static std::mutex m;
    return m;
}

std::vector<Entry>& registry()
{
    static std::vector<Entry> r;
    return r;
}

std::atomic<bool> g_loadLibSucceeds{true};

// The caller must hold the registry mutex, and the iterator is invalid afterwards.
void detachLocked(std::vector<Entry>::iterator it)
{
    // Before the erase, which may release the last reference to the board.
    okSimRegistryAccess::generation(*it->board)++; // even: detached
    registry().erase(it);
}

// Cuts the text to fit and ends it with a zero: a 10-character text in a buffer of 8 leaves 7
// characters and the terminator. A null or zero-sized destination is left alone.
void copyText(char* dst, size_t size, const std::string& src)
{
    if (!dst || size == 0)
        return;
    size_t n = std::min(size - 1, src.size());
    std::memcpy(dst, src.data(), n);
    dst[n] = 0;
}

// The four endpoint ranges hold 32 addresses each and do not overlap, so an endpoint's number
// alone tells its kind and direction.
bool isWireIn(int ep) { return ep >= 0x00 && ep <= 0x1F; }
bool isWireOut(int ep) { return ep >= 0x20 && ep <= 0x3F; }
bool isPipeIn(int ep) { return ep >= 0x80 && ep <= 0x9F; }
bool isPipeOut(int ep) { return ep >= 0xA0 && ep <= 0xBF; }

long checkBlockTransfer(int blockSize, long length, const void* data)
{
    // The block size is tested first, which also keeps the remainder from dividing by zero. With
    // blocks of 16, a length of 48 passes and 40 is refused for its remainder of 8.
    if (blockSize <= 0 || blockSize > OK_MAX_BLOCK_SIZE || length < 0 || length % blockSize != 0)
        return ok_InvalidBlockSize;
    // An empty transfer may come with a null pointer.
    if (length > 0 && !data)
        return ok_InvalidParameter;
    return ok_NoError;
}

} // namespace

struct okFrontPanelHandleImpl {
    std::shared_ptr<okSimBoard> board; // the open board, or null
    // Opened at 1, a board that is unplugged and plugged in again stands at 3, so this handle
    // stays lost until it is opened anew.
    unsigned long generation = 0;      // the board's plug generation at open
    // Kept in the handle so that a timeout set before opening reaches the board at open.
    int timeout = 10000;
    // Indices refer to this copy, so boards coming or going do not shift them until the next
    // count.
    std::vector<std::string> listing;  // serials of the last device-count snapshot
};

namespace {

// Runs `op` on the handle's board under the board's lock; `notOpen` when the
// handle holds no board, ok_Failed (or `lost`) when the board was unplugged.
template <typename R, typename F>
R withBoard(okFrontPanel_HANDLE h, R notOpen, R lost, F op)
{
    if (!h || !h->board)
        return notOpen;
    okSimBoard& b = *h->board;
    std::lock_guard<std::recursive_mutex> lock(b.mutex());
    // Compared under the board's lock, but detaching does not take that lock: an operation already
    // past this test runs to its end, and the next one reports the loss.
    if (okSimRegistryAccess::generation(b) != h->generation)
        return lost;
    return op(b);
}

void closeHandle(okFrontPanel_HANDLE h)
{
    if (!h || !h->board)
        return;
    // The local reference keeps the board alive until its mutex is released, since the lock,
    // declared later, is destroyed first. The handle counts as closed from here on.
    std::shared_ptr<okSimBoard> b = std::move(h->board);
    h->board.reset();
    std::lock_guard<std::recursive_mutex> lock(b->mutex());
    b->close();
}

} // namespace

// ---- okSimBoard and the registry -------------------------------------------

okSimBoard::okSimBoard() = default;
okSimBoard::~okSimBoard() = default;

// Generation 0, a board never registered, is even and so counts as detached.
bool okSimBoard::isAttached() const { return (m_plugGeneration.load() & 1u) != 0; }

bool okSim_registerBoard(std::shared_ptr<okSimBoard> board)
{
    if (!board)
        return false;
    // Asked for before the registry is locked, so no board code runs under that mutex.
    std::string serial = board->serial();
    std::lock_guard<std::mutex> lock(registryMutex());
    // Both the object and the serial must be new. Registering the same board twice would also make
    // its generation even, marking an attached board as detached.
    for (const Entry& e : registry())
        if (e.board == board || e.serial == serial)
            return false;
    okSimRegistryAccess::generation(*board)++; // odd: attached
    // The board is moved only now, after its last use through the parameter.
    registry().push_back(Entry{serial, std::move(board)});
    return true;
}

// False when no board has that serial. Open handles keep the board object alive, but their next
// operation finds the generation changed.
bool okSim_unregisterBoard(const std::string& serial)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    auto& r = registry();
    auto it = std::find_if(r.begin(), r.end(), [&](const Entry& e) { return e.serial == serial; });
    if (it == r.end())
        return false;
    detachLocked(it);
    return true;
}

bool okSim_unregisterBoard(const okSimBoard* board)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    auto& r = registry();
    // Compares addresses only; the pointer is not dereferenced, so null or an unknown board just
    // gives false.
    auto it = std::find_if(r.begin(), r.end(), [&](const Entry& e) { return e.board.get() == board; });
    if (it == r.end())
        return false;
    detachLocked(it);
    return true;
}

// Goes through detachLocked for every entry, because emptying the vector alone would leave the
// generations odd and the handles unaware.
void okSim_clearBoards()
{
    std::lock_guard<std::mutex> lock(registryMutex());
    auto& r = registry();
    while (!r.empty())
        detachLocked(r.begin());
}

// The returned reference keeps the board alive but not attached: it may be unregistered as soon as
// the lock is released.
std::shared_ptr<okSimBoard> okSim_findBoard(const std::string& serial)
{
    std::lock_guard<std::mutex> lock(registryMutex());
    for (const Entry& e : registry())
        if (e.serial == serial)
            return e.board;
    return nullptr;
}

// A snapshot in order of registration; later changes to the registry do not touch it.
std::vector<std::shared_ptr<okSimBoard>> okSim_boards()
{
    std::lock_guard<std::mutex> lock(registryMutex());
    std::vector<std::shared_ptr<okSimBoard>> out;
    for (const Entry& e : registry())
        out.push_back(e.board);
    return out;
}

void okSim_setLoadLibSucceeds(bool succeeds) { g_loadLibSucceeds = succeeds; }

namespace {
// Guards the scale and the flag together, so that a set cannot slip in between a read of the scale
// and its latching.
std::mutex g_scaleMutex;
double g_timeScale = 1.0;
bool g_timeScaleRead = false;
} // namespace

bool okSim_setTimeScale(double scale)
{
    std::lock_guard<std::mutex> lock(g_scaleMutex);
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too.
    if (g_timeScaleRead || !(scale >= 1.0 && scale <= OK_SIM_MAX_TIME_SCALE))
        return false;
    g_timeScale = scale;
    return true;
}

double okSim_timeScale(void)
{
    std::lock_guard<std::mutex> lock(g_scaleMutex);
    // The first read fixes the scale for the rest of the process, so all readers see the same
    // value.
    g_timeScaleRead = true;
    return g_timeScale;
}

// ---- Library ------------------------------------------------------------------

extern "C" {

int okFrontPanelDLL_LoadLib(const char* libraryPath)
{
    (void)libraryPath; // the stand-in is linked directly: there is nothing to load
    return g_loadLibSucceeds ? 1 : 0;
}

void okFrontPanelDLL_GetVersion(char* date, size_t dateSize, char* time, size_t timeSize)
{
    // Date and time at which this source file was compiled.
    copyText(date, dateSize, __DATE__);
    copyText(time, timeSize, __TIME__);
}

// ---- Handles and listing ------------------------------------------------------

okFrontPanel_HANDLE okFrontPanel_Construct(void) { return new okFrontPanelHandleImpl(); }

// Closes an open board first; a null handle is ignored.
void okFrontPanel_Destruct(okFrontPanel_HANDLE hnd)
{
    if (!hnd)
        return;
    closeHandle(hnd);
    delete hnd;
}

// Takes a fresh snapshot of the serials into the handle, which okFrontPanel_GetDeviceListSerial
// then reads. The count is the size of that snapshot.
int okFrontPanel_GetDeviceCount(okFrontPanel_HANDLE hnd)
{
    if (!hnd)
        return 0;
    std::lock_guard<std::mutex> lock(registryMutex());
    hnd->listing.clear();
    for (const Entry& e : registry())
        hnd->listing.push_back(e.serial);
    return static_cast<int>(hnd->listing.size());
}

int okFrontPanel_GetDeviceListSerial(okFrontPanel_HANDLE hnd, int index, char* buffer, size_t bufferSize)
{
    // Before the first device count the list is empty, so every index is refused.
    if (!hnd || !buffer || bufferSize == 0 || index < 0 || static_cast<size_t>(index) >= hnd->listing.size())
        return ok_InvalidParameter;
    copyText(buffer, bufferSize, hnd->listing[static_cast<size_t>(index)]);
    return ok_NoError;
}

// ---- Opening ------------------------------------------------------------------

int okFrontPanel_OpenBySerial(okFrontPanel_HANDLE hnd, const char* serial)
{
    if (!hnd || !serial)
        return ok_InvalidParameter;
    // The old board is closed before the new one is looked up, so a failed open leaves the handle
    // closed, even when it asks for the board it already had.
    closeHandle(hnd);
    std::shared_ptr<okSimBoard> board = okSim_findBoard(serial);
    if (!board)
        return ok_DeviceNotFound;
    std::lock_guard<std::recursive_mutex> lock(board->mutex());
    // Read under the board's lock and stored below only if the open succeeds. An unplug during the
    // open then shows as a mismatch at the next operation.
    unsigned long gen = okSimRegistryAccess::generation(*board);
    if ((gen & 1u) == 0)
        return ok_DeviceNotFound; // unplugged in the meantime
    int rc = board->open();
    // Negative codes pass through; a positive one becomes ok_Failed.
    if (rc != ok_NoError)
        return rc < 0 ? rc : ok_Failed;
    board->setTimeout(hnd->timeout);
    // The handle now owns the reference, which keeps the locked mutex alive until the guard
    // releases it.
    hnd->board = std::move(board);
    hnd->generation = gen;
    return ok_NoError;
}

void okFrontPanel_Close(okFrontPanel_HANDLE hnd) { closeHandle(hnd); }

// An unplugged board reads as not open, although the handle still holds it until it is closed.
int okFrontPanel_IsOpen(okFrontPanel_HANDLE hnd) { return withBoard(hnd, 0, 0, [](okSimBoard&) { return 1; }); }

int okFrontPanel_GetDeviceInfoWithSize(okFrontPanel_HANDLE hnd, okTDeviceInfo* info, size_t infoSize)
{
    // A larger structure is accepted, but only the part known here is cleared and filled.
    if (!info || infoSize < sizeof(okTDeviceInfo))
        return ok_InvalidParameter;
    return withBoard(hnd, int(ok_DeviceNotOpen), int(ok_Failed), [&](okSimBoard& b) {
        std::memset(info, 0, sizeof(*info));
        return b.getDeviceInfo(*info);
    });
}

void okFrontPanel_SetTimeout(okFrontPanel_HANDLE hnd, int milliseconds)
{
    if (!hnd)
        return;
    // Stored even when no board is open; okFrontPanel_OpenBySerial hands it on later.
    hnd->timeout = milliseconds;
    withBoard(hnd, 0, 0, [&](okSimBoard& b) {
        b.setTimeout(milliseconds);
        return 0;
    });
}

int okFrontPanel_GetDeviceID(okFrontPanel_HANDLE hnd, char* buffer, size_t bufferSize)
{
    if (!buffer || bufferSize == 0)
        return ok_InvalidParameter;
    // Leaves an empty string when the handle is closed or the board is gone.
    buffer[0] = 0;
    return withBoard(hnd, int(ok_DeviceNotOpen), int(ok_Failed), [&](okSimBoard& b) {
        copyText(buffer, bufferSize, b.getDeviceID());
        return int(ok_NoError);
    });
}

int okFrontPanel_SetDeviceID(okFrontPanel_HANDLE hnd, const char* deviceID)
{
    if (!deviceID)
        return ok_InvalidParameter;
    // Takes at most OK_MAX_DEVICEID_LEN - 1 characters, so longer names are cut and the input
    // needs no terminator within that length.
    std::string id(deviceID, strnlen(deviceID, OK_MAX_DEVICEID_LEN - 1));
    return withBoard(hnd, int(ok_DeviceNotOpen), int(ok_Failed), [&](okSimBoard& b) { return b.setDeviceID(id); });
}

// ---- FPGA configuration ----------------------------------------------------------

int okFrontPanel_LoadDefaultPLLConfiguration(okFrontPanel_HANDLE hnd)
{
    return withBoard(hnd, int(ok_DeviceNotOpen), int(ok_Failed),
                     [](okSimBoard& b) { return b.loadDefaultPLLConfiguration(); });
}

int okFrontPanel_ConfigureFPGA(okFrontPanel_HANDLE hnd, const char* path)
{
    if (!path)
        return ok_InvalidParameter;
    return withBoard(hnd, int(ok_DeviceNotOpen), int(ok_Failed),
                     [&](okSimBoard& b) { return b.configureFPGA(path); });
}

int okFrontPanel_IsFrontPanelEnabled(okFrontPanel_HANDLE hnd)
{
    // Reduces the answer to 0 or 1: any result but 1 counts as disabled, as do a closed handle and
    // an unplugged board.
    return withBoard(hnd, 0, 0, [](okSimBoard& b) { return b.isFrontPanelEnabled() == 1 ? 1 : 0; });
}

int okFrontPanel_ResetFPGA(okFrontPanel_HANDLE hnd)
{
    return withBoard(hnd, int(ok_DeviceNotOpen), int(ok_Failed), [](okSimBoard& b) { return b.resetFPGA(); });
}

// ---- Wires ------------------------------------------------------------------------

int okFrontPanel_SetWireInValue(okFrontPanel_HANDLE hnd, int endpoint, uint32_t value, uint32_t mask)
{
    // Tested only with a board present, so that a closed handle reports ok_DeviceNotOpen whatever
    // the endpoint.
    if (hnd && hnd->board && !isWireIn(endpoint))
        return ok_InvalidEndpoint;
    return withBoard(hnd, int(ok_DeviceNotOpen), int(ok_Failed),
                     [&](okSimBoard& b) {
                         // Counts the 4-byte value, not the mask, and does so before the board
                         // accepts or refuses it.
                         b.countFromHost(4);
                         return b.setWireInValue(endpoint, value, mask);
                     });
}

int okFrontPanel_UpdateWireIns(okFrontPanel_HANDLE hnd)
{
    return withBoard(hnd, int(ok_DeviceNotOpen), int(ok_Failed), [](okSimBoard& b) { return b.updateWireIns(); });
}

int okFrontPanel_UpdateWireOuts(okFrontPanel_HANDLE hnd)
{
    return withBoard(hnd, int(ok_DeviceNotOpen), int(ok_Failed), [](okSimBoard& b) { return b.updateWireOuts(); });
}

uint32_t okFrontPanel_GetWireOutValue(okFrontPanel_HANDLE hnd, int endpoint)
{
    // A result of 0 is ambiguous: it also stands for a wrong endpoint, a closed handle or an
    // unplugged board.
    if (!isWireOut(endpoint))
        return 0;
    return withBoard(hnd, uint32_t(0), uint32_t(0), [&](okSimBoard& b) { return b.getWireOutValue(endpoint); });
}

// ---- Registers ----------------------------------------------------------------------

int okFrontPanel_WriteRegister(okFrontPanel_HANDLE hnd, uint32_t address, uint32_t value)
{
    return withBoard(hnd, int(ok_DeviceNotOpen), int(ok_Failed),
                     [&](okSimBoard& b) {
                         // Address and value, 4 bytes each.
                         b.countFromHost(8);
                         return b.writeRegister(address, value);
                     });
}

int okFrontPanel_ReadRegister(okFrontPanel_HANDLE hnd, uint32_t address, uint32_t* value)
{
    if (!value)
        return ok_InvalidParameter;
    return withBoard(hnd, int(ok_DeviceNotOpen), int(ok_Failed), [&](okSimBoard& b) {
        uint32_t v = 0;
        // Only the address travels from the host in a read.
        b.countFromHost(4);
        int rc = b.readRegister(address, v);
        // On failure the caller's variable keeps its old value.
        if (rc == ok_NoError)
            *value = v;
        return rc;
    });
}

// ---- Block pipes ----------------------------------------------------------------------

long okFrontPanel_WriteToBlockPipeIn(okFrontPanel_HANDLE hnd, int endpoint, int blockSize, long length,
                                     const unsigned char* data)
{
    // As with the wires, a closed handle must win over bad arguments. With a board, the endpoint
    // is judged before the block size and the data pointer.
    if (hnd && hnd->board) {
        if (!isPipeIn(endpoint))
            return ok_InvalidEndpoint;
        long rc = checkBlockTransfer(blockSize, length, data);
        if (rc != ok_NoError)
            return rc;
    }
    return withBoard(hnd, long(ok_DeviceNotOpen), long(ok_Failed),
                     [&](okSimBoard& b) {
                         // The length is known not to be negative here, because the check above
                         // ran for every handle that has a board.
                         b.countFromHost(static_cast<unsigned long long>(length));
                         return b.writeToBlockPipeIn(endpoint, blockSize, length, data);
                     });
}

long okFrontPanel_ReadFromBlockPipeOut(okFrontPanel_HANDLE hnd, int endpoint, int blockSize, long length,
                                       unsigned char* data)
{
    // Same order of checks as for writing, but nothing is counted, as the data flow towards the
    // host.
    if (hnd && hnd->board) {
        if (!isPipeOut(endpoint))
            return ok_InvalidEndpoint;
        long rc = checkBlockTransfer(blockSize, length, data);
        if (rc != ok_NoError)
            return rc;
    }
    return withBoard(hnd, long(ok_DeviceNotOpen), long(ok_Failed),
                     [&](okSimBoard& b) { return b.readFromBlockPipeOut(endpoint, blockSize, length, data); });
}

// ---- Board flash ------------------------------------------------------------------------

int okFrontPanel_FlashRead(okFrontPanel_HANDLE hnd, uint32_t address, uint32_t length, unsigned char* buffer)
{
    // Unlike the pipes, a missing buffer is reported even on a closed handle; a zero length needs
    // no buffer.
    if (length > 0 && !buffer)
        return ok_InvalidParameter;
    return withBoard(hnd, int(ok_DeviceNotOpen), int(ok_Failed),
                     [&](okSimBoard& b) { return b.flashRead(address, length, buffer); });
}

int okFrontPanel_FlashWrite(okFrontPanel_HANDLE hnd, uint32_t address, uint32_t length, const unsigned char* buffer)
{
    if (length > 0 && !buffer)
        return ok_InvalidParameter;
    return withBoard(hnd, int(ok_DeviceNotOpen), int(ok_Failed),
                     [&](okSimBoard& b) {
                         // Counts the data bytes only, without the address.
                         b.countFromHost(length);
                         return b.flashWrite(address, length, buffer);
                     });
}

int okFrontPanel_FlashEraseSector(okFrontPanel_HANDLE hnd, uint32_t address)
{
    return withBoard(hnd, int(ok_DeviceNotOpen), int(ok_Failed),
                     [&](okSimBoard& b) {
                         // An erase sends no data, so just the 4-byte address is counted.
                         b.countFromHost(4);
                         return b.flashEraseSector(address);
                     });
}

} // extern "C"
