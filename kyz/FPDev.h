// FrontPanel transport: the one path between the kyz library and its FPGA
// boards (listing, opening with FPGA configuration, wires, registers, block
// pipes and the board flash).
//
// Board firmware conventions followed by every command manager on top of it:
//  - register address on the link = (peripheral << 24) | register, 32 bits;
//  - wire-in 0x00 selects the data peripheral (bits 0-7 the number, 0x100
//    its output enabled), written with the update flag;
//  - wire-out 0x20 firmware version word, 0x21 board status word, both read
//    with the update flag;
//  - pipe-in 0x80 to the board and pipe-out 0xA0 from it, 1024-byte blocks;
//  - peripheral 1 register 0: byte count of the pipe-in transfer that
//    follows; peripheral 2 register 0: write = expected output size in
//    words (bytes / 4), read = words sent; register 1 = words waiting in the
//    output FIFO.
//
// FPDev takes no lock: its owner serialises the calls. It writes no log; the
// text of its last failure is kept for the owner.
#ifndef KYZ_FPDEV_H
#define KYZ_FPDEV_H

#include "okFrontPanel.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One listed board.
struct FPDevInfo {
    std::string serial;   // FrontPanel serial number; the key for opening the board
    std::string deviceID; // device ID text stored in the board; names the model
};

// Register address of a peripheral's register on the link.
constexpr uint32_t fpRegAddr(uint8_t peripheral, uint32_t reg) { return (uint32_t(peripheral) << 24) | reg; }

class FPDev {
public:
    // Result codes of the transport (SDK codes pass through unchanged).
    enum : int {
        ERR_LOAD_LIB = -100,        // the interface library failed to load
        ERR_ALREADY_OPEN = -101,    // open while a board is open
        ERR_OPEN = -102,            // no board with this serial could be opened
        ERR_FPGA_CONFIG = -103,     // FPGA configuration from the image failed
        ERR_NO_FRONTPANEL = -104,   // configured FPGA offers no FrontPanel support
        ERR_NOT_CONNECTED = -105,   // no board open
        ERR_SHORT_READ = -106,      // a pipe read delivered fewer bytes than asked
        ERR_INVALID_ARG = -1005     // null buffer, zero block size or oversized transfer
    };
    static constexpr int PIPE_IN = 0x80;
    static constexpr int PIPE_OUT = 0xA0;
    static constexpr size_t BLOCK_SIZE = 1024;
    static constexpr int WIRE_DATA_PERIF = 0x00;
    static constexpr int WIRE_FIRMWARE = 0x20;
    static constexpr int WIRE_STATUS = 0x21;

    FPDev();
    // Does not close the board: the owner calls close() first.
    virtual ~FPDev();
    FPDev(const FPDev&) = delete;
    FPDev& operator=(const FPDev&) = delete;

    // ---- Static operations (no board needed) --------------------------------
    // Loads the interface library and reads its build date into mLibDate.
    // 0 or ERR_LOAD_LIB. Not needed before the other calls.
    static int loadFrontPanelLibrary();
    // Serials of the attached boards, in the interface's index order.
    static std::vector<std::string> listDevices();
    // Serial and device ID of every attached board that can be opened now,
    // in index order; boards that cannot be opened or identified are left out.
    static std::vector<FPDevInfo> listDevicesInfo();
    // Device ID stored in the board with this serial; "" when it cannot be opened.
    static std::string deviceID(const std::string& serial);

    // Build date and time of the interface library ("%s %s"); empty until
    // loadFrontPanelLibrary succeeded.
    static std::string mLibDate;

    // ---- Board operations ------------------------------------------------------
    // Opens the board with this serial and, when firmwareFile is not null,
    // configures its FPGA from that image. 0 or ERR_ALREADY_OPEN,
    // ERR_OPEN, ERR_FPGA_CONFIG, ERR_NO_FRONTPANEL (text in lastError()).
    int open(const char* serial, const char* firmwareFile);
    // Closes the board if one is open; always 0.
    int close();
    bool isOpen() const;
    int setTimeout(unsigned int milliseconds);
    int resetDevice();
    // Device ID stored in the board now; "" when not open.
    std::string getDeviceID();
    // Stores a new device ID in the board.
    void setDeviceID(const std::string& deviceID);

    // Sets a wire-in (full mask); pushes all wire-ins when `update` is set.
    // The result of the set, or ERR_NOT_CONNECTED.
    int setWireIn(unsigned int address, unsigned int value, bool update);
    // A wire-out's 32-bit value (fetching all wire-outs first when `update`
    // is set), or ERR_NOT_CONNECTED.
    int64_t getWireOut(unsigned int address, bool update);
    int writeRegister(unsigned int address, unsigned int value);
    // The register's 32-bit value (zero-extended) or a negative code.
    int64_t readRegister(unsigned int address);

    // Block pipe-in write of `size` bytes, padded to whole blocks when
    // needed. The interface's byte count (the padded length when padded) or
    // a negative code.
    int writePipe(unsigned int address, const unsigned char* data, size_t size, size_t blockSize);
    // Block pipe-out read of `size` bytes, read as whole blocks when needed.
    // Exactly `size` on success, else a negative code (ERR_SHORT_READ when
    // fewer bytes arrived than asked).
    int64_t readPipe(unsigned int address, unsigned char* data, size_t size, size_t blockSize);

    int flashRead(uint32_t address, unsigned char* buffer, size_t length);
    int flashWrite(uint32_t address, const unsigned char* buffer, size_t length);
    int flashEraseSector(uint32_t address);

    // ---- Accessors ----------------------------------------------------------------
    std::string serial() const { return mSerial; }
    std::string deviceID() const { return mDeviceID; }
    std::string fpFirmwareVersion() const { return mFirmware; }
    bool isUSB3Speed() const { return mUsb3; }
    std::string lastError() const { return mLastError; }
    // When set, an interface failure of exactly -1 on a wire-in set, register
    // access or pipe transfer closes the board at once.
    void setCloseOnFailure(bool on) { mCloseOnFailure = on; }
    bool closeOnFailure() const { return mCloseOnFailure; }
    // A flag (owned by the caller, null for none) under which a board that
    // stopped answering costs one time-out: once a register or pipe
    // transfer has timed out, those made while the flag is raised fail at
    // once (a run's stop sends no command that waits out a time-out of its
    // own). A transfer that succeeds, or a new flag, ends that.
    void setStopFlag(const std::atomic<bool>* stop)
    {
        mTimedOut = false;
        mStop.store(stop);
    }
    // The last write (a wire-in update, a register write, a pipe-in
    // transfer) was refused or not answered: a run that a stop ends can tell
    // a board that takes no more writes from a stop alone.
    bool lastWriteTookNothing() const { return mTookNothing.load(); }

private:
    // Keeps whether a write's result rc took nothing; returns rc.
    template <typename T>
    T wrote(T rc)
    {
        mTookNothing = rc < 0;
        return rc;
    }
    int notConnected();
    // Closes the board after a -1 when close-on-failure is set; returns rc.
    template <typename T>
    T checkLost(T rc);
    void release();

    okFrontPanel_HANDLE mHandle = nullptr;
    std::string mFirmware;
    std::string mSerial;
    std::string mDeviceID;
    bool mUsb3 = false;
    bool mCloseOnFailure = false;
    std::atomic<bool> mTookNothing{false};
    std::string mLastError;
    std::atomic<const std::atomic<bool>*> mStop{nullptr};
    std::atomic<bool> mTimedOut{false}; // the last transfer that ended timed out

    // The stop flag is raised after a time-out: the transfer is not made.
    bool silentAfterStop();
    // Notes whether a transfer timed out; returns rc.
    template <class T>
    T noteTimeout(T rc)
    {
        if (rc >= 0)
            mTimedOut = false;
        else if (rc == -2) // ok_Timeout
            mTimedOut = true;
        return rc;
    }
};

// Sets a board's stop flag for a scope (a run's thread); see setStopFlag.
class FPStopScope {
public:
    FPStopScope(FPDev* dev, const std::atomic<bool>* stop) : mDev(dev)
    {
        if (mDev)
            mDev->setStopFlag(stop);
    }
    ~FPStopScope()
    {
        if (mDev)
            mDev->setStopFlag(nullptr);
    }
    FPStopScope(const FPStopScope&) = delete;
    FPStopScope& operator=(const FPStopScope&) = delete;

private:
    FPDev* mDev;
};

#endif // KYZ_FPDEV_H
