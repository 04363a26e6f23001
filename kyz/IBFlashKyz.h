// IBFlashKyz<T>: the interface-board parameter flash of the FPGA boards,
// reached through the SPI peripheral (3) of the board via its command
// manager T. Transfers of up to 4 bytes go through the SPI registers, longer
// ones through the data pipes.
//
// SPI settings word (SPI register 0 "STG"): bits 0-15 clock divider (20),
// bit 18 pipe transfer, bits 20-23 byte count of a register transfer,
// bits 24-28 device select (8 = the interface-board flash, 0 ends it).
//
// A pipe transfer selects the SPI peripheral for the data path; afterwards
// the peripheral selected before it is selected again (the chip peripheral
// when none was selected yet), so that chip traffic following a parameter
// read, e.g. one the host triggers while the device runs, reaches the chip.
//
// A transaction holds the command manager's lock when T offers lock().
//
// T provides writeRegister(p, r, v, log), readRegister(p, r, log),
// switchDataPerif(p, on), setOutputDataSize(bytes), sendData(buf, n, log),
// receiveData(buf, n, log) and, when it records the selected peripheral,
// dataPerif() and dataPerifOutputEnabled().
#ifndef KYZ_IBFLASHKYZ_H
#define KYZ_IBFLASHKYZ_H

#include "devices/IBFlash.h"
#include "runtime/ThreadSyncObject.h"

#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace HwKyz {

namespace ibflash_detail {

template <typename T, typename = void>
struct HasDataPerif : std::false_type {};
template <typename T>
struct HasDataPerif<T, std::void_t<decltype(std::declval<T&>().dataPerif()),
                                   decltype(std::declval<T&>().dataPerifOutputEnabled())>> : std::true_type {};

template <typename T, typename = void>
struct HasLock : std::false_type {};
template <typename T>
struct HasLock<T, std::void_t<decltype(static_cast<ThreadSyncObject*>(std::declval<T&>().lock()))>>
    : std::true_type {};

// Holds the command manager's lock (when it has one) for one transaction.
template <typename T>
class TransactionLock {
public:
    explicit TransactionLock(T* cm)
    {
        if constexpr (HasLock<T>::value)
            mLock = cm->lock();
        else
            (void)cm;
        if (mLock)
            mLock->lock();
    }
    ~TransactionLock()
    {
        if (mLock)
            mLock->unlock();
    }
    TransactionLock(const TransactionLock&) = delete;
    TransactionLock& operator=(const TransactionLock&) = delete;

private:
    ThreadSyncObject* mLock = nullptr;
};

} // namespace ibflash_detail

template <typename T>
class IBFlashKyz : public IBFlash<T>
{
public:
    static const unsigned char SPI_PERIF = 3;
    static const unsigned char CHIP_PERIF = 4;
    static const unsigned int SPI_STG = 0;
    static const unsigned int SPI_SEND = 1;
    static const unsigned int SPI_DIVIDER = 20;
    static const unsigned int SPI_PIPE = 1u << 18;
    static const unsigned int SPI_SELECT_IBFLASH = 8u << 24;

    explicit IBFlashKyz(T* commandManager) : IBFlash<T>(commandManager) {}
    ~IBFlashKyz() override {}

    // Follows the device's command manager (null while the board is closed,
    // so that a parameter read then does not reach it).
    void setCommandManager(T* commandManager) { this->mCmdMgr = commandManager; }

    int flashReadWrite(const unsigned char* out, unsigned char* in, size_t length, size_t* transferred) override
    {
        T* cm = this->mCmdMgr;
        if (!cm)
            return -1;
        if (length == 0) {
            if (transferred)
                *transferred = 0;
            return 0;
        }
        if (!out || !in)
            return -1004;
        // One SPI transaction is not interleaved with other traffic of the manager.
        ibflash_detail::TransactionLock<T> transaction(cm);
        if (length > 4)
            return pipeTransfer(cm, out, in, length, transferred);

        // Register transfer: the bytes go out in the top of SEND.
        const unsigned int settings = static_cast<unsigned int>(length) << 20 | SPI_DIVIDER;
        unsigned int word = 0;
        for (size_t i = 0; i < length; i++)
            word |= static_cast<unsigned int>(out[i]) << (24 - 8 * i);
        cm->writeRegister(SPI_PERIF, SPI_STG, SPI_SELECT_IBFLASH | settings, false);
        cm->writeRegister(SPI_PERIF, SPI_SEND, word, false);
        cm->writeRegister(SPI_PERIF, SPI_STG, settings, false);
        const long long value = cm->readRegister(SPI_PERIF, SPI_STG, false);
        for (size_t i = 0; i < length; i++)
            in[i] = static_cast<unsigned char>(static_cast<unsigned long long>(value) >> ((length - 1 - i) * 8));
        if (transferred)
            *transferred = length;
        return 0;
    }

private:
    int pipeTransfer(T* cm, const unsigned char* out, unsigned char* in, size_t length, size_t* transferred)
    {
        const size_t size = (length + 3) / 4 * 4;
        std::vector<unsigned char> buffer(size, 0);
        std::memcpy(buffer.data(), out, length);

        int previous = -1;
        bool previousOut = true;
        recordPerif(cm, previous, previousOut);

        cm->writeRegister(SPI_PERIF, SPI_STG, SPI_SELECT_IBFLASH | SPI_PIPE | SPI_DIVIDER, false);
        cm->switchDataPerif(SPI_PERIF, true);
        cm->setOutputDataSize(size);
        cm->sendData(buffer.data(), size, true);
        std::fill(buffer.begin(), buffer.end(), 0);
        const long long rc = cm->receiveData(buffer.data(), size, true);
        std::memcpy(in, buffer.data(), length);
        cm->writeRegister(SPI_PERIF, SPI_STG, SPI_PIPE | SPI_DIVIDER, false);

        // Give the data path back to the peripheral that had it.
        if (previous < 0 || previous == SPI_PERIF) {
            if (previous != SPI_PERIF)
                cm->switchDataPerif(CHIP_PERIF, true);
        } else {
            cm->switchDataPerif(static_cast<unsigned char>(previous), previousOut);
        }

        if (rc < 0)
            return static_cast<int>(rc);
        if (transferred)
            *transferred = length;
        return 0;
    }

    template <typename U>
    static void recordPerif(U* cm, int& previous, bool& previousOut)
    {
        if constexpr (ibflash_detail::HasDataPerif<U>::value) {
            previous = cm->dataPerif();
            previousOut = cm->dataPerifOutputEnabled();
        } else {
            (void)cm;
            previous = -1;
            previousOut = true;
        }
    }
};

} // namespace HwKyz

#endif // KYZ_IBFLASHKYZ_H
