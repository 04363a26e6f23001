/*
 * Plays a FrontPanel device in memory: wires, registers, block pipes, a flash and FPGA
 * configuration. Host calls that report an error first pass fault(), which counts them and may
 * inject a failure, then change the state and call an on...() hook for board-specific behaviour.
 * Wires have two stages, a pending or live value and the one made visible by an update call.
 * Output flows from pushOutput() through one FIFO to popOutput(), whose byte count feeds the
 * progress register. Test knobs and host calls share the board's mutex, which is recursive since
 * hooks run with it held.
 */
#include "kyz/SimFpBoard.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {
using simFpBoardLock = std::lock_guard<std::recursive_mutex>;

bool validWireIn(int ep) { return ep >= 0 && ep < 32; }
// Wire-outs are stored from index 0, so endpoint 0x25 is element 5.
bool validWireOut(int ep) { return ep >= 0x20 && ep < 0x40; }

// Cuts the text to size - 1 bytes and always terminates it. The size must be at least 1, since
// size - 1 would wrap at 0.
void copyText(char* dst, size_t size, const std::string& src)
{
    size_t n = std::min(size - 1, src.size());
    std::memcpy(dst, src.data(), n);
    dst[n] = 0;
}
} // namespace

// The flash starts as 1 MiB of 0xFF, the erased state that flashWrite() can program.
SimFpBoard::SimFpBoard(std::string serial, std::string deviceID)
    : m_serial(std::move(serial)), m_deviceID(std::move(deviceID)), m_flash(1u << 20, 0xFF)
{
}

SimFpBoard::~SimFpBoard() = default;

// ---- Set-up -------------------------------------------------------------------

void SimFpBoard::setBoardDeviceID(const std::string& id)
{
    simFpBoardLock l(mutex());
    m_deviceID = id;
}

std::string SimFpBoard::boardDeviceID() const
{
    simFpBoardLock l(mutex());
    return m_deviceID;
}

void SimFpBoard::setFirmwareVersion(int major, int minor)
{
    simFpBoardLock l(mutex());
    m_major = major;
    m_minor = minor;
}

void SimFpBoard::setUsbSpeed(int speed)
{
    simFpBoardLock l(mutex());
    m_usbSpeed = speed;
}

void SimFpBoard::setProductName(const std::string& name)
{
    simFpBoardLock l(mutex());
    m_productName = name;
}

void SimFpBoard::setExclusiveOpen(bool exclusive)
{
    simFpBoardLock l(mutex());
    m_exclusive = exclusive;
}

void SimFpBoard::refuseOpen(bool refuse, int code)
{
    simFpBoardLock l(mutex());
    m_refuseOpen = refuse;
    // A code of 0 or above would read as success to the host, so it is replaced.
    m_refuseCode = code < 0 ? code : ok_Failed;
}

void SimFpBoard::setFrontPanelEnabled(bool enabled)
{
    simFpBoardLock l(mutex());
    m_fpEnabled = enabled;
}

void SimFpBoard::setImageEnablesFrontPanel(bool enables)
{
    simFpBoardLock l(mutex());
    // Takes effect at the next successful configureFPGA(); the present state is set with
    // setFrontPanelEnabled().
    m_imageEnablesFp = enables;
}

void SimFpBoard::unplug() { okSim_unregisterBoard(this); }

// Plans a failure for one kind of call, replacing an earlier plan for it. With times 2 the next
// two calls fail and the third works; 0 or a negative number fails until clearFaults(). For the
// two pipe calls a code of 0 or above is not an error but the number of bytes that still get
// through.
void SimFpBoard::failCall(Call call, int code, int times)
{
    simFpBoardLock l(mutex());
    Fault& f = m_faults[static_cast<size_t>(call)];
    f.active = true;
    f.code = code;
    f.remaining = times;
}

void SimFpBoard::clearFaults()
{
    simFpBoardLock l(mutex());
    // Stalls and call counts are separate state and stay as they are.
    for (Fault& f : m_faults)
        f = Fault{};
}

unsigned long SimFpBoard::callCount(Call call) const
{
    simFpBoardLock l(mutex());
    return m_calls[static_cast<size_t>(call)];
}

void SimFpBoard::setUnderrun(Underrun mode)
{
    simFpBoardLock l(mutex());
    m_underrun = mode;
}

void SimFpBoard::setWriteStall(bool stall)
{
    simFpBoardLock l(mutex());
    m_writeStall = stall;
}

void SimFpBoard::setReadStall(bool stall)
{
    simFpBoardLock l(mutex());
    m_readStall = stall;
}

// Decides whether a host call fails and, if so, sets the code. The caller must hold the mutex.
// Every call is counted, including those that then fail.
bool SimFpBoard::fault(Call call, long& code)
{
    size_t i = static_cast<size_t>(call);
    m_calls[i]++;
    bool stalled = false;
    switch (call) {
    case Call::UpdateWireIns: case Call::WriteRegister: case Call::PipeIn: case Call::FlashWrite:
    case Call::FlashErase: case Call::ConfigureFPGA:
        stalled = m_writeStall;
        break;
    case Call::UpdateWireOuts: case Call::ReadRegister: case Call::PipeOut: case Call::FlashRead:
        stalled = m_readStall;
        break;
    default:
        break;
    }
    // A stall wins over a planned fault and does not use up its remaining count.
    if (stalled) {
        code = ok_Timeout;
        return true;
    }
    Fault& f = m_faults[i];
    if (!f.active)
        return false;
    code = f.code;
    // A count that starts at 0 or below skips the decrement, so such a fault never runs out.
    if (f.remaining > 0 && --f.remaining == 0)
        f.active = false;
    return true;
}

// ---- State --------------------------------------------------------------------

int SimFpBoard::openCount() const
{
    simFpBoardLock l(mutex());
    return m_openCount;
}

int SimFpBoard::timeout() const
{
    simFpBoardLock l(mutex());
    return m_timeout;
}

unsigned SimFpBoard::configureCount() const
{
    simFpBoardLock l(mutex());
    return m_configureCount;
}

std::string SimFpBoard::configuredImage() const
{
    simFpBoardLock l(mutex());
    return m_image;
}

size_t SimFpBoard::configuredImageSize() const
{
    simFpBoardLock l(mutex());
    return m_imageSize;
}

unsigned SimFpBoard::resetCount() const
{
    simFpBoardLock l(mutex());
    return m_resetCount;
}

unsigned SimFpBoard::pllLoadCount() const
{
    simFpBoardLock l(mutex());
    return m_pllLoads;
}

// Gives the value last delivered by updateWireIns(); pendingWireIn() shows what the host has set
// since. A bad endpoint reads as 0.
uint32_t SimFpBoard::wireIn(int endpoint) const
{
    simFpBoardLock l(mutex());
    return validWireIn(endpoint) ? m_wireIn[static_cast<size_t>(endpoint)] : 0;
}

uint32_t SimFpBoard::pendingWireIn(int endpoint) const
{
    simFpBoardLock l(mutex());
    return validWireIn(endpoint) ? m_wireInPending[static_cast<size_t>(endpoint)] : 0;
}

// Changes the live value only. The host sees it through getWireOutValue() after its next
// updateWireOuts().
void SimFpBoard::setWireOut(int endpoint, uint32_t value)
{
    simFpBoardLock l(mutex());
    if (validWireOut(endpoint))
        m_wireOut[static_cast<size_t>(endpoint - 0x20)] = value;
}

uint32_t SimFpBoard::wireOut(int endpoint) const
{
    simFpBoardLock l(mutex());
    return validWireOut(endpoint) ? m_wireOut[static_cast<size_t>(endpoint - 0x20)] : 0;
}

// Reads the stored value directly, without onRegisterRead(), so the computed pipe-out registers
// show what was written and not the progress. An address never written gives 0.
uint32_t SimFpBoard::reg(uint32_t address) const
{
    simFpBoardLock l(mutex());
    auto it = m_regMem.find(address);
    return it == m_regMem.end() ? 0 : it->second;
}

void SimFpBoard::setReg(uint32_t address, uint32_t value)
{
    simFpBoardLock l(mutex());
    // Bypasses the write log and the register hook, so a test can preset a value without side
    // effects.
    m_regMem[address] = value;
}

std::vector<std::pair<uint32_t, uint32_t>> SimFpBoard::registerWrites() const
{
    simFpBoardLock l(mutex());
    return {m_regLog.begin(), m_regLog.end()};
}

std::vector<uint8_t> SimFpBoard::pipeInData() const
{
    simFpBoardLock l(mutex());
    return m_pipeInData;
}

std::vector<uint8_t> SimFpBoard::takePipeInData()
{
    simFpBoardLock l(mutex());
    std::vector<uint8_t> out;
    // Swapping empties the store and hands over its contents without copying, so each byte is
    // taken once.
    out.swap(m_pipeInData);
    return out;
}

long SimFpBoard::lastPipeInLength() const
{
    simFpBoardLock l(mutex());
    return m_lastPipeIn;
}

long SimFpBoard::lastPipeOutLength() const
{
    simFpBoardLock l(mutex());
    return m_lastPipeOut;
}

void SimFpBoard::pushOutput(const uint8_t* data, size_t length)
{
    simFpBoardLock l(mutex());
    if (data && length)
        m_outFifo.insert(m_outFifo.end(), data, data + length);
}

size_t SimFpBoard::outputFifoBytes() const
{
    simFpBoardLock l(mutex());
    return m_outFifo.size();
}

uint32_t SimFpBoard::expectedOutputWords() const
{
    simFpBoardLock l(mutex());
    return m_expectedWords;
}

void SimFpBoard::clearOutput()
{
    simFpBoardLock l(mutex());
    m_outFifo.clear();
}

// Moves up to length bytes from the FIFO to data and returns how many there were. These bytes also
// count as sent, which onRegisterRead() reports as progress; clearOutput() drops bytes without
// counting them.
size_t SimFpBoard::popOutput(uint8_t* data, size_t length)
{
    simFpBoardLock l(mutex());
    size_t n = std::min(length, m_outFifo.size());
    std::copy_n(m_outFifo.begin(), n, data);
    m_outFifo.erase(m_outFifo.begin(), m_outFifo.begin() + static_cast<std::ptrdiff_t>(n));
    m_sentBytes += n;
    return n;
}

void SimFpBoard::setFlashGeometry(size_t size, size_t sectorSize)
{
    simFpBoardLock l(mutex());
    m_flash.assign(size, 0xFF);
    // A sector size of 0 becomes 1, because flashEraseSector() divides by it. The flash contents
    // are wiped by the line above.
    m_sectorSize = sectorSize ? sectorSize : 1;
}

std::vector<uint8_t> SimFpBoard::flashContents() const
{
    simFpBoardLock l(mutex());
    return m_flash;
}

void SimFpBoard::setFlashContents(size_t address, const std::vector<uint8_t>& data)
{
    simFpBoardLock l(mutex());
    // Keeps the subtraction below from wrapping. Data beyond the end of the flash is cut off.
    if (address > m_flash.size())
        return;
    size_t n = std::min(data.size(), m_flash.size() - address);
    // Replaces the bytes outright, unlike flashWrite(), which can only clear bits.
    std::copy_n(data.begin(), n, m_flash.begin() + static_cast<std::ptrdiff_t>(address));
}

// ---- okSimBoard -----------------------------------------------------------------

int SimFpBoard::open()
{
    simFpBoardLock l(mutex());
    long code = 0;
    // The order of checks decides which error wins: injected fault, then refusal, then exclusive
    // use. None of them raises the open count.
    if (fault(Call::Open, code))
        return code < 0 ? static_cast<int>(code) : ok_Failed;
    if (m_refuseOpen)
        return m_refuseCode;
    if (m_exclusive && m_openCount > 0)
        return ok_DeviceInUse;
    m_openCount++;
    onOpen();
    return ok_NoError;
}

void SimFpBoard::close()
{
    simFpBoardLock l(mutex());
    // The count stops at 0, so a surplus close is harmless to it; the hook runs either way.
    if (m_openCount > 0)
        m_openCount--;
    onClose();
}

int SimFpBoard::getDeviceInfo(okTDeviceInfo& info)
{
    simFpBoardLock l(mutex());
    long code = 0;
    if (fault(Call::GetDeviceInfo, code))
        return static_cast<int>(code);
    // Names longer than the fixed fields of the info structure are cut.
    copyText(info.deviceID, sizeof(info.deviceID), m_deviceID);
    copyText(info.serialNumber, sizeof(info.serialNumber), m_serial);
    copyText(info.productName, sizeof(info.productName), m_productName);
    info.productID = 0x5F;
    info.deviceMajorVersion = m_major;
    info.deviceMinorVersion = m_minor;
    info.usbSpeed = m_usbSpeed;
    info.wireWidth = 32;
    info.maxBlockSize = OK_MAX_BLOCK_SIZE;
    return ok_NoError;
}

std::string SimFpBoard::getDeviceID()
{
    simFpBoardLock l(mutex());
    long code = 0;
    if (fault(Call::GetDeviceID, code))
        return std::string();
    return m_deviceID;
}

int SimFpBoard::setDeviceID(const std::string& deviceID)
{
    simFpBoardLock l(mutex());
    long code = 0;
    if (fault(Call::SetDeviceID, code))
        return static_cast<int>(code);
    m_deviceID = deviceID;
    return ok_NoError;
}

void SimFpBoard::setTimeout(int milliseconds)
{
    simFpBoardLock l(mutex());
    // Does not go through fault(), so it is neither counted nor able to fail.
    m_timeout = milliseconds;
}

int SimFpBoard::loadDefaultPLLConfiguration()
{
    simFpBoardLock l(mutex());
    long code = 0;
    if (fault(Call::LoadDefaultPLL, code))
        return static_cast<int>(code);
    m_pllLoads++;
    return ok_NoError;
}

// Loads the image file, offers it to onConfigureFPGA() and, if that accepts, starts the design
// from a cleared transfer state.
int SimFpBoard::configureFPGA(const std::string& path)
{
    simFpBoardLock l(mutex());
    long code = 0;
    if (fault(Call::ConfigureFPGA, code))
        return static_cast<int>(code);
    std::ifstream in(path, std::ios::binary);
    // File errors return before the hook, so the design configured earlier stays in force.
    if (!in)
        return ok_FileError;
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || image.empty())
        return ok_FileError;
    int rc = onConfigureFPGA(path, image);
    // A rejected image turns FrontPanel support off but leaves wires, counters and the recorded
    // image alone.
    if (rc != 0) {
        m_fpEnabled = false;
        return rc < 0 ? rc : ok_Failed;
    }
    m_configureCount++;
    m_image = path;
    m_imageSize = image.size();
    m_fpEnabled = m_imageEnablesFp;
    // a fresh design starts with its endpoints and transfer state cleared
    m_wireIn.fill(0);
    m_wireInPending.fill(0);
    // Without this, an update after configuration would call the wire hook for values set under
    // the old design.
    m_wireInDirty.fill(false);
    // -1 means that no pipe-in size has been announced.
    m_pipeInCount = -1;
    m_outFifo.clear();
    // Sent bytes and expected words go together: pipeOutWithinExpected() compares them.
    m_sentBytes = 0;
    m_expectedWords = 0;
    return ok_NoError;
}

int SimFpBoard::onConfigureFPGA(const std::string&, const std::vector<uint8_t>&) { return 0; }

int SimFpBoard::isFrontPanelEnabled()
{
    simFpBoardLock l(mutex());
    return m_fpEnabled ? 1 : 0;
}

int SimFpBoard::resetFPGA()
{
    simFpBoardLock l(mutex());
    long code = 0;
    if (fault(Call::ResetFPGA, code))
        return static_cast<int>(code);
    int rc = onResetFPGA();
    // Only resets that the hook accepts are counted.
    if (rc == 0)
        m_resetCount++;
    return rc;
}

int SimFpBoard::setWireInValue(int endpoint, uint32_t value, uint32_t mask)
{
    simFpBoardLock l(mutex());
    long code = 0;
    if (fault(Call::SetWireIn, code))
        return static_cast<int>(code);
    if (!validWireIn(endpoint))
        return ok_InvalidEndpoint;
    size_t i = static_cast<size_t>(endpoint);
    // Only the masked bits change: pending 0x00FF with value 0x1200 and mask 0xFF00 becomes
    // 0x12FF.
    m_wireInPending[i] = (m_wireInPending[i] & ~mask) | (value & mask);
    // Marked even if the value is the same, so the hook still runs at the next update.
    m_wireInDirty[i] = true;
    return ok_NoError;
}

// Delivers the wires set since the last update in ascending endpoint order. Several sets of one
// wire lead to a single hook call with the final value.
int SimFpBoard::updateWireIns()
{
    simFpBoardLock l(mutex());
    long code = 0;
    if (fault(Call::UpdateWireIns, code))
        return static_cast<int>(code);
    for (size_t i = 0; i < m_wireIn.size(); i++) {
        if (!m_wireInDirty[i])
            continue;
        // Cleared before the hook runs, so a hook that sets this wire again leaves it marked for
        // the next update.
        m_wireInDirty[i] = false;
        m_wireIn[i] = m_wireInPending[i];
        onWireInUpdate(static_cast<int>(i), m_wireIn[i]);
    }
    return ok_NoError;
}

void SimFpBoard::onWireInUpdate(int, uint32_t) {}

int SimFpBoard::updateWireOuts()
{
    simFpBoardLock l(mutex());
    long code = 0;
    if (fault(Call::UpdateWireOuts, code))
        return static_cast<int>(code);
    // The hook goes first so that values it sets are part of the snapshot taken below.
    onWireOutUpdate();
    m_wireOutLatched = m_wireOut;
    return ok_NoError;
}

uint32_t SimFpBoard::getWireOutValue(int endpoint)
{
    simFpBoardLock l(mutex());
    // Reads the snapshot, so all wires come from the same update even if the live values have
    // moved on.
    return validWireOut(endpoint) ? m_wireOutLatched[static_cast<size_t>(endpoint - 0x20)] : 0;
}

int SimFpBoard::writeRegister(uint32_t address, uint32_t value)
{
    simFpBoardLock l(mutex());
    long code = 0;
    if (fault(Call::WriteRegister, code))
        return static_cast<int>(code);
    // Logged before the hook, so writes the hook refuses appear too; writes stopped by fault() do
    // not. The oldest entry is dropped once the log is full.
    m_regLog.emplace_back(address, value);
    if (m_regLog.size() > REG_LOG_MAX)
        m_regLog.pop_front();
    if (address == PIPEIN_DATASIZE)
        m_pipeInCount = value;
    return onRegisterWrite(address, value);
}

int SimFpBoard::onRegisterWrite(uint32_t address, uint32_t value)
{
    // Writing this register starts a new output transfer: the value is the expected size in 32-bit
    // words, and progress goes back to 0.
    if (address == PIPEOUT_DATASIZE) {
        m_expectedWords = value;
        m_sentBytes = 0;
    }
    m_regMem[address] = value;
    return ok_NoError;
}

int SimFpBoard::readRegister(uint32_t address, uint32_t& value)
{
    simFpBoardLock l(mutex());
    long code = 0;
    if (fault(Call::ReadRegister, code))
        return static_cast<int>(code);
    return onRegisterRead(address, value);
}

int SimFpBoard::onRegisterRead(uint32_t address, uint32_t& value)
{
    // Reads back something other than what was written: whole words sent so far, so 1030 bytes
    // give 257. The FIFO level is rounded down in the same way.
    if (address == PIPEOUT_DATASIZE)
        value = static_cast<uint32_t>(m_sentBytes / 4);
    else if (address == PIPEOUT_INFIFO)
        value = static_cast<uint32_t>(m_outFifo.size() / 4);
    else {
        auto it = m_regMem.find(address);
        value = it == m_regMem.end() ? 0 : it->second;
    }
    return ok_NoError;
}

// Accepts a block transfer and passes on only the bytes that count. With 10 bytes announced and a
// transfer padded to 16, the hook gets 10 while the host is told 16.
long SimFpBoard::writeToBlockPipeIn(int endpoint, int blockSize, long length, const unsigned char* data)
{
    simFpBoardLock l(mutex());
    (void)blockSize;
    long code = 0;
    bool faulty = fault(Call::PipeIn, code);
    if (faulty && code < 0)
        return code;
    // A fault code of 0 or above shortens the transfer: code 8 on 16 bytes moves 8.
    long moved = faulty ? std::min(code, length) : length;
    m_lastPipeIn = length;
    long counted = m_pipeInCount >= 0 ? std::min(m_pipeInCount, moved) : moved;
    // The announced size serves one transfer. A transfer that failed above with a negative code
    // returns earlier and leaves it in place for a retry.
    m_pipeInCount = -1;
    int rc = onPipeIn(endpoint, data, static_cast<size_t>(counted));
    return rc < 0 ? rc : moved;
}

int SimFpBoard::onPipeIn(int, const uint8_t* data, size_t bytes)
{
    if (bytes)
        m_pipeInData.insert(m_pipeInData.end(), data, data + bytes);
    return ok_NoError;
}

// Serves a block read through onPipeOut(). A planned fault with a code of 0 or above caps the
// bytes asked of the hook, and a cap of 0 returns without calling it.
long SimFpBoard::readFromBlockPipeOut(int endpoint, int blockSize, long length, unsigned char* data)
{
    simFpBoardLock l(mutex());
    (void)blockSize;
    long code = 0;
    bool faulty = fault(Call::PipeOut, code);
    if (faulty && code < 0)
        return code;
    m_lastPipeOut = length;
    long limit = faulty ? std::min(code, length) : length;
    if (limit == 0)
        return 0;
    return onPipeOut(endpoint, data, static_cast<size_t>(limit));
}

long SimFpBoard::pipeOutWithinExpected(int endpoint, uint8_t* data, size_t length)
{
    // The FIFO gives out no more than the expected output size (0: no limit);
    // the rest of a transfer padded to whole blocks is zeros.
    uint64_t expected = uint64_t(expectedOutputWords()) * 4;
    // With 100 words expected and 384 bytes sent, 16 bytes are still allowed: a 64-byte read gets
    // up to 16 from the FIFO, zeros for the rest, and returns 64. The underrun mode plays no part
    // in this branch.
    if (endpoint == PIPE_OUT && expected) {
        uint32_t sentWords = 0;
        // The class name in the call selects this class's own version, so the progress comes from
        // m_sentBytes even if a derived board answers the register differently.
        SimFpBoard::onRegisterRead(PIPEOUT_DATASIZE, sentWords);
        uint64_t sent = uint64_t(sentWords) * 4;
        uint64_t allowed = expected > sent ? expected - sent : 0;
        if (allowed < length) {
            // Only bytes taken from the FIFO count as sent; the zero padding does not.
            size_t n = popOutput(data, static_cast<size_t>(allowed));
            std::memset(data + n, 0, length - n);
            return static_cast<long>(length);
        }
    }
    return SimFpBoard::onPipeOut(endpoint, data, length);
}

long SimFpBoard::onPipeOut(int, uint8_t* data, size_t length)
{
    size_t have = m_outFifo.size();
    // Checked before anything is taken, so a timed-out read leaves the FIFO whole for a later
    // attempt.
    if (have < length && m_underrun == Underrun::Timeout)
        return ok_Timeout;
    size_t n = popOutput(data, length);
    // In this mode a short FIFO still yields the full length; otherwise the host gets the smaller
    // count.
    if (n < length && m_underrun == Underrun::PadZero) {
        std::memset(data + n, 0, length - n);
        return static_cast<long>(length);
    }
    return static_cast<long>(n);
}

int SimFpBoard::flashRead(uint32_t address, uint32_t length, unsigned char* buffer)
{
    simFpBoardLock l(mutex());
    long code = 0;
    if (fault(Call::FlashRead, code))
        return static_cast<int>(code);
    // Added in 64 bits, because in 32 bits address 0xFFFFFFFF plus length 2 would wrap to 1 and
    // pass.
    if (uint64_t(address) + length > m_flash.size())
        return ok_InvalidParameter;
    std::copy_n(m_flash.begin() + address, length, buffer);
    return ok_NoError;
}

int SimFpBoard::flashWrite(uint32_t address, uint32_t length, const unsigned char* buffer)
{
    simFpBoardLock l(mutex());
    long code = 0;
    if (fault(Call::FlashWrite, code))
        return static_cast<int>(code);
    if (uint64_t(address) + length > m_flash.size())
        return ok_InvalidParameter;
    for (uint32_t i = 0; i < length; i++)
        m_flash[address + i] &= buffer[i]; // programming only clears bits
    return ok_NoError;
}

int SimFpBoard::flashEraseSector(uint32_t address)
{
    simFpBoardLock l(mutex());
    long code = 0;
    if (fault(Call::FlashErase, code))
        return static_cast<int>(code);
    if (address >= m_flash.size())
        return ok_InvalidParameter;
    // Rounds down to the sector start: with 65536-byte sectors, address 70000 erases from 65536.
    // The end is clipped for a flash whose size is not a multiple of the sector size.
    size_t start = address / m_sectorSize * m_sectorSize;
    size_t end = std::min(m_flash.size(), start + m_sectorSize);
    std::fill(m_flash.begin() + static_cast<std::ptrdiff_t>(start), m_flash.begin() + static_cast<std::ptrdiff_t>(end),
              0xFF);
    return ok_NoError;
}
