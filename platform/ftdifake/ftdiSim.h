// Simulated devices behind the libftdi1 stand-in (ftdifake).
//
// A test or the example host registers devices {VID:PID, manufacturer,
// description, serial, board}; the stand-in's ftdi_* functions then list
// them, open one per context (by VID:PID and description), and forward
// writes, reads, purges, bit mode and latency to its board.
//
// What the stand-in models itself, so boards need not:
//  - not found: ftdi_usb_open_desc returns -3 ("device not found");
//  - busy: a device held by another context cannot be opened (-5, "unable
//    to claim usb device") until that context closes it;
//  - unplug (setPlugged false): the device is no longer listed; reads,
//    writes and ftdi_get_latency_timer of a context that had it open fail
//    until that context closes it; after re-plugging it needs a new open;
//  - time-outs: a read with nothing to deliver returns 0 after about 1 ms;
//  - read errors (failReadsAfter): once a set number of bytes has been read,
//    every read fails (-1, "usb bulk read failed"), the last one before
//    delivering only what is left of that number;
//  - contexts: ftdi_init allocates the context's state and ftdi_deinit
//    closes and frees it (an init on an initialised context leaks, as with
//    the real library).
//
// Registration and all ftdi_* functions are thread-safe; a board receives
// calls from any thread and guards its own state.
#ifndef FTDI_SIM_H
#define FTDI_SIM_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class FtdiSimBoard {
public:
    virtual ~FtdiSimBoard() {}
    // Bytes from the host; returns how many the board accepted (0 stalls).
    virtual int hostWrite(const unsigned char* data, int len) = 0;
    // Bytes to the host: up to len into buf; returns how many.
    virtual int hostRead(unsigned char* buf, int len) = 0;
    // Both directions flushed (ftdi_tcioflush).
    virtual void purge() = 0;
    virtual void setBitMode(unsigned char mask, unsigned char mode) = 0;
    virtual void setLatency(unsigned char ms) = 0;
    // A context opened / closed the device.
    virtual void opened() {}
    virtual void closed() {}
    // A board that stops taking writes / stops answering: while true, the
    // stand-in passes no byte in that direction (each call moves none).
    virtual bool writesStalled() const { return false; }
    virtual bool readsStalled() const { return false; }

    // Bytes the board has accepted from the host since it was made, as the
    // stand-in counts them (every board, whatever its own protocol does).
    unsigned long long bytesFromHost() const { return mBytesFromHost.load(); }
    void countFromHost(unsigned long long bytes) { mBytesFromHost += bytes; }

private:
    std::atomic<unsigned long long> mBytesFromHost{0};
};

struct FtdiSimDeviceInfo {
    uint16_t vid = 0x0403;
    uint16_t pid = 0x6010;
    std::string manufacturer = "FTDI";
    std::string description;
    std::string serial;
    bool stringsUnreadable = false; // ftdi_usb_get_strings fails for it
};

class FtdiSimRegistry {
public:
    // Registers a device; its id (> 0). Devices are listed in this order.
    virtual int add(const FtdiSimDeviceInfo& info, std::shared_ptr<FtdiSimBoard> board) = 0;
    // Unregisters (as an unplug that is never undone).
    virtual void remove(int id) = 0;
    virtual void setPlugged(int id, bool plugged) = 0;
    // True while a context holds the device open.
    virtual bool isOpen(int id) const = 0;
    // Reads of the device fail once `bytes` more bytes have been read
    // (negative: never, the default).
    virtual void failReadsAfter(int id, long long bytes) = 0;
    // Contexts allocated by ftdi_init and not yet freed.
    virtual int liveContexts() const = 0;

protected:
    ~FtdiSimRegistry() {}
};

// The process's registry. Looked up by name (dlsym) where the stand-in is
// loaded at run time.
extern "C" FtdiSimRegistry* ftdiSimRegistry();

#endif // FTDI_SIM_H
