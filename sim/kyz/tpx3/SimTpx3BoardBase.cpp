/*
 * Implements board behaviour that does not depend on the chip model: accepting an FPGA image,
 * recognising matrix commands, moving SPI bytes and limiting or filling the output stream. The
 * public knobs store their settings under the board's mutex, and the FPGA logic consults them
 * later. The hooks and stream helpers take no lock themselves. Both a configuration that is
 * accepted and an FPGA reset go through the virtual resetLogic(), so a derived board clears its
 * own state there.
 */
#include "kyz/tpx3/SimTpx3BoardBase.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {
using simTpx3BoardBaseGuard = std::lock_guard<std::recursive_mutex>;

std::string imageBaseName(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
} // namespace

SimTpx3BoardBase::SimTpx3BoardBase(std::string serial, std::string deviceID, std::string requiredImage,
                                   double linkRate)
    : SimFpBoard(std::move(serial), std::move(deviceID)),
      m_spi([this](unsigned channel) { return boardAdcRaw(channel); }),
      m_link(linkRate),
      m_requiredImage(std::move(requiredImage))
{
    setWireOut(WIRE_STATUS, m_boardStatus);
}

SimTpx3BoardBase::~SimTpx3BoardBase() = default;

bool SimTpx3BoardBase::isMatrixCommand(const uint8_t* data, size_t bytes, uint8_t code)
{
    // Leading zero bytes are skipped and the first non-zero byte decides: 00 00 AA .. with the
    // code five bytes after AA matches, while any other first byte ends the search. The bound
    // keeps data[i + 5] inside the buffer.
    for (size_t i = 0; i + 6 <= bytes; i++) {
        if (data[i] == 0x00)
            continue;
        return data[i] == 0xAA && data[i + 5] == code;
    }
    return false;
}

bool SimTpx3BoardBase::isReadoutCommand(const uint8_t* data, size_t bytes) { return isMatrixCommand(data, bytes, 0xA0); }

bool SimTpx3BoardBase::isDataDrivenCommand(const uint8_t* data, size_t bytes)
{
    return isMatrixCommand(data, bytes, 0xB0);
}

// ---- Knobs -----------------------------------------------------------------------------

void SimTpx3BoardBase::setBoardStatus(uint32_t word)
{
    simTpx3BoardBaseGuard l(mutex());
    m_boardStatus = word;
    setWireOut(WIRE_STATUS, word);
}

void SimTpx3BoardBase::setRequiredImage(const std::string& fileName)
{
    simTpx3BoardBaseGuard l(mutex());
    m_requiredImage = fileName;
}

void SimTpx3BoardBase::misalignLinks(int times)
{
    simTpx3BoardBaseGuard l(mutex());
    m_link.misalign(times);
}

void SimTpx3BoardBase::setLinkRate(double bytesPerSecond)
{
    simTpx3BoardBaseGuard l(mutex());
    m_link.setRate(bytesPerSecond);
}

void SimTpx3BoardBase::overflowReadouts(unsigned count)
{
    simTpx3BoardBaseGuard l(mutex());
    m_overflowReadouts = count;
}

// ---- FPGA logic ----------------------------------------------------------------------------

int SimTpx3BoardBase::onConfigureFPGA(const std::string& path, const std::vector<uint8_t>&)
{
    // Checked before the reset, so a refused image leaves the logic state as it was.
    if (!m_requiredImage.empty() && imageBaseName(path) != m_requiredImage)
        return ok_Failed; // another design: it never comes up
    resetLogic();
    return 0;
}

int SimTpx3BoardBase::onResetFPGA()
{
    resetLogic();
    return 0;
}

void SimTpx3BoardBase::failFromNextReadout(int code)
{
    simTpx3BoardBaseGuard l(mutex());
    m_readoutFault = true;
    m_readoutFaultCode = code;
}

bool SimTpx3BoardBase::takeOverflowReadout()
{
    // The fault is disarmed before it is passed on, so it is raised once; the overflow count below
    // is still handled in the same call.
    if (m_readoutFault) {
        m_readoutFault = false;
        failCall(Call::PipeOut, m_readoutFaultCode, 0);
    }
    if (!m_overflowReadouts)
        return false;
    m_overflowReadouts--;
    return true;
}

void SimTpx3BoardBase::spiPipeIn(uint32_t dataPeripheral, const uint8_t* data, size_t bytes)
{
    std::vector<uint8_t> out(bytes);
    // Every byte is clocked through the bus even when output is disabled, because a transfer also
    // acts on the attached devices; only the replies are dropped.
    for (size_t i = 0; i < bytes; i++)
        out[i] = m_spi.transfer(data[i]);
    if (dataPeripheral & 0x100)
        pushOutput(out);
}

size_t SimTpx3BoardBase::streamAllowance(size_t length, bool shutterOpen)
{
    if (shutterOpen)
        return length;
    size_t give = length;
    uint64_t expected = uint64_t(expectedOutputWords()) * 4;
    if (expected) {
        // With 4 words expected (16 bytes) and 10 bytes already given out, a 32-byte read gets 6.
        // The comparison keeps the unsigned subtraction from wrapping.
        uint64_t allowed = expected > m_closedOut ? expected - m_closedOut : 0;
        give = static_cast<size_t>(std::min<uint64_t>(length, allowed));
    }
    // Counted even when no limit is set.
    m_closedOut += give;
    return give;
}

uint8_t SimTpx3BoardBase::writeFillerWords(uint8_t* out, size_t words, uint8_t count)
{
    // the words repeat every 256: copy them from one period laid out twice,
    // so that any run of up to 256 words is one copy
    static const std::array<uint8_t, 2 * 256 * 4> period = [] {
        std::array<uint8_t, 2 * 256 * 4> p{};
        for (size_t w = 0; w < 2 * 256; w++) {
            p[4 * w] = 0xFF;
            p[4 * w + 1] = 0xFF;
            p[4 * w + 2] = static_cast<uint8_t>(w);
            p[4 * w + 3] = 0xFF;
        }
        return p;
    }();
    while (words) {
        // Starting at count 250, 10 words copy entries 250 to 259, numbered 250 to 255 then 0 to
        // 3, and the count returned is 4.
        size_t run = std::min<size_t>(words, 256);
        std::memcpy(out, period.data() + 4 * size_t(count), 4 * run);
        out += 4 * run;
        words -= run;
        count = static_cast<uint8_t>(count + run);
    }
    return count;
}
