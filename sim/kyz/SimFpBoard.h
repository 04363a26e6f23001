// SimFpBoard: the base of every simulated FrontPanel (FPGA, USB 3) board.
//
// It is a complete, working board of no particular model: identity, FPGA
// configuration, wire-ins and wire-outs, 32-bit registers, block pipes, the
// board flash, and fault injection. Board models derive from it and override
// the protected hooks (on...) to give registers, wires and pipes a meaning.
//
// The firmware conventions that every kyz board follows, and that this base
// already implements:
//  - register address on the link = peripheral << 24 | register number;
//    registers are 32 bits; by default they are plain memory (0 until
//    written);
//  - wire-in 0x00 selects the data peripheral (bits 0-7, bit 8 = its output
//    enabled); wire-out 0x20 is the firmware version word, 0x21 the board
//    status word (a model sets them with setWireOut);
//  - pipe-in 0x80 carries data to the board, pipe-out 0xA0 data from the
//    board, in blocks of 1024 bytes;
//  - peripheral 1 register 0 (PIPEIN_DATASIZE) receives the byte count of
//    the pipe-in transfer that follows. The host pads a transfer to whole
//    blocks; only that many bytes reach onPipeIn (all of them when no count
//    was written since the last transfer);
//  - peripheral 2 register 0 (PIPEOUT_DATASIZE): writing sets the expected
//    output size in 32-bit words and restarts the sent counter; reading
//    gives the words sent from the output FIFO since then. Register 1
//    (PIPEOUT_INFIFO) reads the words waiting in the output FIFO.
//
// Use (tests, example host):
//     auto b = std::make_shared<SimFpBoard>("1234ABCD", "QuorDAQ KR6");
//     b->setFirmwareVersion(1, 7);
//     SimBoardRegistration reg(b);     // SimBoardRegistry.h; or okSim_registerBoard(b)
//     b->failCall(SimFpBoard::Call::ReadRegister, ok_Failed, 1);   // next read fails
//
// Threads: the FrontPanel stand-in holds mutex() around every call it
// forwards, so hooks run one at a time. The public test-side setters and
// accessors below take mutex() themselves and may be called from any thread.
// A model that feeds the output FIFO from a thread of its own uses
// pushOutput (which locks) or takes mutex() itself.
#ifndef SIM_SIMFPBOARD_H
#define SIM_SIMFPBOARD_H

#include "SimClock.h"
#include "okSimBoard.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

class SimFpBoard : public okSimBoard {
public:
    // ---- Firmware conventions ---------------------------------------------
    static constexpr uint32_t regAddr(uint32_t peripheral, uint32_t reg)
    {
        return (peripheral & 0xFFu) << 24 | (reg & 0xFFFFFFu);
    }
    static constexpr uint32_t PIPEIN_DATASIZE = (1u << 24) | 0u;  // bytes of the next pipe-in transfer
    static constexpr uint32_t PIPEOUT_DATASIZE = (2u << 24) | 0u; // write: words expected; read: words sent
    static constexpr uint32_t PIPEOUT_INFIFO = (2u << 24) | 1u;   // read: words waiting in the output FIFO
    static constexpr int WIRE_DATA_PERIF = 0x00;
    static constexpr int WIRE_FIRMWARE = 0x20;
    static constexpr int WIRE_STATUS = 0x21;
    static constexpr int PIPE_IN = 0x80;
    static constexpr int PIPE_OUT = 0xA0;
    static constexpr int BLOCK_SIZE = 1024;

    // ---- Fault injection ----------------------------------------------------
    // The board operations a fault can be set on (one per okFrontPanel call
    // that reaches the board).
    enum class Call {
        Open,
        GetDeviceInfo,
        GetDeviceID,
        SetDeviceID,
        LoadDefaultPLL,
        ConfigureFPGA,
        ResetFPGA,
        SetWireIn,
        UpdateWireIns,
        UpdateWireOuts,
        WriteRegister,
        ReadRegister,
        PipeIn,
        PipeOut,
        FlashRead,
        FlashWrite,
        FlashErase,
        Count_
    };

    // What the pipe-out does when the output FIFO holds fewer bytes than asked.
    enum class Underrun {
        PadZero, // deliver what is there, then zero bytes: the full length (default)
        Short,   // deliver what is there and return that count
        Timeout  // deliver nothing, return ok_Timeout (the FIFO keeps its bytes)
    };

    // An empty serial is allowed (the board is then listed with an empty serial).
    SimFpBoard(std::string serial, std::string deviceID);
    ~SimFpBoard() override;

    // ---- Identity and set-up (test side) --------------------------------------
    std::string serial() const override { return m_serial; }
    void setBoardDeviceID(const std::string& id); // the stored device ID (no fault check)
    std::string boardDeviceID() const;
    void setFirmwareVersion(int major, int minor);  // device info major/minor (default 1.0)
    void setUsbSpeed(int speed);                    // OK_USBSPEED_* (default OK_USBSPEED_SUPER)
    void setProductName(const std::string& name);   // default "SimFpBoard"
    // true (default): a second handle cannot open the board while one holds it (ok_DeviceInUse).
    void setExclusiveOpen(bool exclusive);
    // Refuses every open with `code` (a board that cannot be opened); false lifts it.
    void refuseOpen(bool refuse, int code = ok_Failed);
    // Whether the FPGA design loaded now offers FrontPanel (default true: the
    // board comes up configured), and whether a successful configureFPGA
    // leaves it enabled (default true).
    void setFrontPanelEnabled(bool enabled);
    void setImageEnablesFrontPanel(bool enables);
    // Unregisters the board: open handles lose it (ok_Failed, IsOpen 0).
    void unplug();

    // Fails the next `times` calls of `call` with `code`; times <= 0: every
    // call until clearFaults(). For PipeIn and PipeOut a non-negative `code`
    // makes a short transfer instead: at most `code` bytes move and that count
    // is returned. A failed call changes no board state (except a short
    // pipe-out, which consumes what it delivers).
    void failCall(Call call, int code = ok_Failed, int times = 1);
    void clearFaults();
    // A board that stops taking writes (wire-in updates, register writes,
    // pipe-in, flash writes and erases, FPGA configuration) or stops
    // answering (wire-out updates, register reads, pipe-out, flash reads):
    // while set, those calls move nothing and return ok_Timeout. Apart from
    // failCall: clearFaults leaves them.
    void setWriteStall(bool stall);
    void setReadStall(bool stall);
    // Calls of this kind that reached the board (failed ones included).
    unsigned long callCount(Call call) const;
    void setUnderrun(Underrun mode);

    // ---- State (test side) ------------------------------------------------------
    int openCount() const;                 // handles holding the board now
    int timeout() const;                   // last time-out set by a handle
    unsigned configureCount() const;       // successful FPGA configurations
    std::string configuredImage() const;   // path of the last successful configuration
    size_t configuredImageSize() const;
    unsigned resetCount() const;           // okFrontPanel_ResetFPGA calls that succeeded
    unsigned pllLoadCount() const;

    uint32_t wireIn(int endpoint) const;        // value the board sees (after UpdateWireIns)
    uint32_t pendingWireIn(int endpoint) const; // value set by the host, maybe not yet updated
    void setWireOut(int endpoint, uint32_t value);
    uint32_t wireOut(int endpoint) const;       // the board's current value (not the latched one)

    uint32_t reg(uint32_t address) const;            // register memory, no hooks
    void setReg(uint32_t address, uint32_t value);   // register memory, no hooks
    // The last register writes through the stand-in (address, value), oldest
    // first; at most REG_LOG_MAX are kept.
    static constexpr size_t REG_LOG_MAX = 4096;
    std::vector<std::pair<uint32_t, uint32_t>> registerWrites() const;

    // Bytes received by the default onPipeIn (the counted bytes of each
    // transfer, appended); takePipeInData returns and clears them.
    std::vector<uint8_t> pipeInData() const;
    std::vector<uint8_t> takePipeInData();
    long lastPipeInLength() const;  // length of the last pipe-in transfer as sent (padded)
    long lastPipeOutLength() const; // length asked by the last pipe-out transfer

    // Output FIFO of pipe-out 0xA0.
    void pushOutput(const uint8_t* data, size_t length);
    void pushOutput(const std::vector<uint8_t>& data) { pushOutput(data.data(), data.size()); }
    size_t outputFifoBytes() const;
    uint32_t expectedOutputWords() const; // last PIPEOUT_DATASIZE write
    void clearOutput();

    // Board flash: erased (0xFF) at construction; default 1 MiB in 64 KiB sectors.
    void setFlashGeometry(size_t size, size_t sectorSize);
    std::vector<uint8_t> flashContents() const;
    void setFlashContents(size_t address, const std::vector<uint8_t>& data); // raw, no NOR rule

    // ---- okSimBoard (called by the stand-in with mutex() held) ---------------------
    int open() override;
    void close() override;
    int getDeviceInfo(okTDeviceInfo& info) override;
    std::string getDeviceID() override;
    int setDeviceID(const std::string& deviceID) override;
    void setTimeout(int milliseconds) override;
    int loadDefaultPLLConfiguration() override;
    int configureFPGA(const std::string& path) override;
    int isFrontPanelEnabled() override;
    int resetFPGA() override;
    int setWireInValue(int endpoint, uint32_t value, uint32_t mask) override;
    int updateWireIns() override;
    int updateWireOuts() override;
    uint32_t getWireOutValue(int endpoint) override;
    int writeRegister(uint32_t address, uint32_t value) override;
    int readRegister(uint32_t address, uint32_t& value) override;
    long writeToBlockPipeIn(int endpoint, int blockSize, long length, const unsigned char* data) override;
    long readFromBlockPipeOut(int endpoint, int blockSize, long length, unsigned char* data) override;
    int flashRead(uint32_t address, uint32_t length, unsigned char* buffer) override;
    int flashWrite(uint32_t address, uint32_t length, const unsigned char* buffer) override;
    int flashEraseSector(uint32_t address) override;

protected:
    // Seconds of the steady clock, the boards' time base.
    static double now() { return simNow(); }

    // ---- Hooks for board models (called with mutex() held) -------------------------
    // Each returns 0 or a negative okErrorCode that the host receives.

    // A handle opened / closed the board.
    virtual void onOpen() {}
    virtual void onClose() {}
    // The FPGA was configured from `path` (its bytes in `image`, never empty).
    // A non-zero result fails the configuration (the design then stays unloaded
    // and FrontPanel disabled).
    virtual int onConfigureFPGA(const std::string& path, const std::vector<uint8_t>& image);
    // okFrontPanel_ResetFPGA.
    virtual int onResetFPGA() { return 0; }
    // A register write. Default: the transport registers (PIPEIN_DATASIZE,
    // PIPEOUT_DATASIZE) are noted, then the value is stored in register
    // memory. A model handles its own addresses and calls the base for the rest.
    virtual int onRegisterWrite(uint32_t address, uint32_t value);
    // A register read. Default: PIPEOUT_DATASIZE = words sent, PIPEOUT_INFIFO =
    // words in the output FIFO, anything else from register memory.
    virtual int onRegisterRead(uint32_t address, uint32_t& value);
    // UpdateWireIns: called for each wire-in set since the last update, in
    // endpoint order, after wireIn(endpoint) took the new value.
    virtual void onWireInUpdate(int endpoint, uint32_t value);
    // UpdateWireOuts: called before the wire-outs are latched, so a model can
    // refresh them with setWireOut.
    virtual void onWireOutUpdate() {}
    // A pipe-in transfer: `data` holds the counted bytes (see PIPEIN_DATASIZE).
    // Default: appended to pipeInData().
    virtual int onPipeIn(int endpoint, const uint8_t* data, size_t bytes);
    // A pipe-out transfer of `length` bytes: fill `data`, return the number of
    // bytes delivered (length on success) or a negative code. Default: from
    // the output FIFO, with the Underrun rule for a short FIFO.
    virtual long onPipeOut(int endpoint, uint8_t* data, size_t length);

    // For hooks: take up to `length` bytes from the output FIFO into `data`
    // (counted as sent); returns the number taken.
    size_t popOutput(uint8_t* data, size_t length);
    // A pipe-out read that gives out no more than the expected output size
    // (PIPEOUT_DATASIZE as written, in words; 0 = no limit) less the words
    // sent since, padding the rest of the transfer with zeros.
    long pipeOutWithinExpected(int endpoint, uint8_t* data, size_t length);
    // Bytes of the pending pipe-in count (PIPEIN_DATASIZE), or -1 when none.
    long pendingPipeInCount() const { return m_pipeInCount; }

private:
    // Fault check: true (with `code` set) when this call is to fail.
    bool fault(Call call, long& code);

    struct Fault {
        bool active = false;
        int code = ok_Failed;
        int remaining = 0; // <= 0: always
    };

    std::string m_serial;
    std::string m_deviceID;
    std::string m_productName = "SimFpBoard";
    int m_major = 1;
    int m_minor = 0;
    int m_usbSpeed = OK_USBSPEED_SUPER;
    bool m_exclusive = true;
    bool m_refuseOpen = false;
    int m_refuseCode = ok_Failed;
    bool m_fpEnabled = true;
    bool m_imageEnablesFp = true;
    int m_openCount = 0;
    int m_timeout = 0;
    unsigned m_configureCount = 0;
    std::string m_image;
    size_t m_imageSize = 0;
    unsigned m_resetCount = 0;
    unsigned m_pllLoads = 0;

    std::array<Fault, static_cast<size_t>(Call::Count_)> m_faults{};
    bool m_writeStall = false;
    bool m_readStall = false;
    std::array<unsigned long, static_cast<size_t>(Call::Count_)> m_calls{};
    Underrun m_underrun = Underrun::PadZero;

    std::array<uint32_t, 32> m_wireIn{};
    std::array<uint32_t, 32> m_wireInPending{};
    std::array<bool, 32> m_wireInDirty{};
    std::array<uint32_t, 32> m_wireOut{};
    std::array<uint32_t, 32> m_wireOutLatched{};

    std::map<uint32_t, uint32_t> m_regMem;
    std::deque<std::pair<uint32_t, uint32_t>> m_regLog;

    long m_pipeInCount = -1;
    std::vector<uint8_t> m_pipeInData;
    long m_lastPipeIn = -1;
    long m_lastPipeOut = -1;
    std::deque<uint8_t> m_outFifo;
    uint64_t m_sentBytes = 0;
    uint32_t m_expectedWords = 0;

    std::vector<uint8_t> m_flash;
    size_t m_sectorSize = 65536;
};

#endif // SIM_SIMFPBOARD_H
