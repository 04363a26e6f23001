// Simulated boards behind the FrontPanel stand-in (okFrontPanel.h).
//
// A test or the example host creates boards (normally subclasses of
// SimFpBoard in sim/, which implement every operation below) and registers
// them here; the C operations of okFrontPanel.h then list and open them by
// serial and forward each call to the board's virtual operation of the same
// name.
//
// What the stand-in layer does before forwarding, so boards need not:
//  - checks the handle (ok_DeviceNotOpen without a board) and that the board
//    is still attached (ok_Failed once it was unregistered, even if it is
//    registered again later: a re-plugged board must be opened anew);
//  - checks endpoint ranges, block sizes, lengths and null pointers;
//  - takes the board's recursive mutex (mutex()) around every forwarded
//    call, so a board sees one call at a time. A board that changes its own
//    state from another thread (a data generator, say) takes mutex() too.
//
// Registration, unregistration and listing are thread-safe.
#ifndef OK_SIMBOARD_H
#define OK_SIMBOARD_H

#include "okFrontPanel.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class OK_API okSimBoard {
public:
    okSimBoard();
    virtual ~okSimBoard();
    okSimBoard(const okSimBoard&) = delete;
    okSimBoard& operator=(const okSimBoard&) = delete;

    // Serial number under which the board is listed and opened. It is read
    // once, when the board is registered.
    virtual std::string serial() const = 0;

    // A handle opens the board (okFrontPanel_OpenBySerial): 0 to accept, or
    // a negative code (e.g. ok_DeviceInUse) to refuse. Every successful
    // open() is matched by one close().
    virtual int open() = 0;
    virtual void close() = 0;

    virtual int getDeviceInfo(okTDeviceInfo& info) = 0;
    virtual std::string getDeviceID() = 0;
    virtual int setDeviceID(const std::string& deviceID) = 0;
    virtual void setTimeout(int milliseconds) = 0;

    virtual int loadDefaultPLLConfiguration() = 0;
    virtual int configureFPGA(const std::string& path) = 0;
    virtual int isFrontPanelEnabled() = 0;
    virtual int resetFPGA() = 0;

    // endpoint 0x00-0x1F
    virtual int setWireInValue(int endpoint, uint32_t value, uint32_t mask) = 0;
    virtual int updateWireIns() = 0;
    virtual int updateWireOuts() = 0;
    // endpoint 0x20-0x3F
    virtual uint32_t getWireOutValue(int endpoint) = 0;

    virtual int writeRegister(uint32_t address, uint32_t value) = 0;
    virtual int readRegister(uint32_t address, uint32_t& value) = 0;

    // endpoint 0x80-0x9F / 0xA0-0xBF; 0 < blockSize <= OK_MAX_BLOCK_SIZE,
    // length >= 0 and a multiple of blockSize, data valid for length bytes.
    virtual long writeToBlockPipeIn(int endpoint, int blockSize, long length, const unsigned char* data) = 0;
    virtual long readFromBlockPipeOut(int endpoint, int blockSize, long length, unsigned char* data) = 0;

    // buffer valid for length bytes (length may be 0)
    virtual int flashRead(uint32_t address, uint32_t length, unsigned char* buffer) = 0;
    virtual int flashWrite(uint32_t address, uint32_t length, const unsigned char* buffer) = 0;
    virtual int flashEraseSector(uint32_t address) = 0;

    // The lock the stand-in holds around each forwarded call.
    std::recursive_mutex& mutex() const { return m_mutex; }
    // True while registered.
    bool isAttached() const;

    // Bytes the host has sent the board through the stand-in since it was
    // made: wire-in values (4 each), register addresses (4 per read, 8 per
    // write with the value), pipe-in transfers and flash writes and erases
    // (the data, 4 for an erased sector's address). The stand-in counts
    // each call it forwards, failed ones included.
    unsigned long long bytesFromHost() const { return m_bytesFromHost.load(); }
    void countFromHost(unsigned long long bytes) { m_bytesFromHost += bytes; }

private:
    friend struct okSimRegistryAccess;
    mutable std::recursive_mutex m_mutex;
    // Registration count (odd while registered); a handle remembers the
    // value it opened the board under.
    std::atomic<unsigned long> m_plugGeneration{0};
    std::atomic<unsigned long long> m_bytesFromHost{0};
};

// Registers a board; boards are listed in registration order. Returns false
// (and registers nothing) for a null board, a board already registered or a
// serial that a registered board already has.
OK_API bool okSim_registerBoard(std::shared_ptr<okSimBoard> board);
// Unregisters ("unplugs") a board: handles that hold it open get ok_Failed
// from then on and okFrontPanel_IsOpen 0. False when it was not registered.
OK_API bool okSim_unregisterBoard(const std::string& serial);
OK_API bool okSim_unregisterBoard(const okSimBoard* board);
// Unregisters every board.
OK_API void okSim_clearBoards();
// The registered board with this serial, or null.
OK_API std::shared_ptr<okSimBoard> okSim_findBoard(const std::string& serial);
// Registered boards in listing order.
OK_API std::vector<std::shared_ptr<okSimBoard>> okSim_boards();
// Makes okFrontPanelDLL_LoadLib fail (false) or succeed (true, the default).
OK_API void okSim_setLoadLibSucceeds(bool succeeds);

// The simulated boards' time scale: how many seconds of board time pass in
// one second of the steady clock (1, real time, unless a program sets it).
// The simulated boards and the plug-ins' framework clock (looked up by name,
// so present only where this stand-in is loaded: real FrontPanel and libftdi1
// libraries have no such symbol, and their boards always run in real time)
// both run on it, so that a link time-out, an exposure or a board's pacing
// costs a fraction of its time in a test.
// Only a program's own call sets it: no setting or environment variable does.
// It is fixed at its first read: a program sets it before it reads any time
// (e.g. in a static initialiser). Returns false, and changes nothing, once it
// was read or for a scale outside 1 to OK_SIM_MAX_TIME_SCALE.
#define OK_SIM_MAX_TIME_SCALE 1000.0
extern "C" OK_API bool okSim_setTimeScale(double scale);
extern "C" OK_API double okSim_timeScale(void);

#endif // OK_SIMBOARD_H
