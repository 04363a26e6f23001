/*
 * Plays the part of a microcontroller on an SPI bus, with its answers taken from stored state.
 * Traffic enters through exchange(), which first serves what the previous exchange left in
 * m_pending (a page still awaited or a reply not yet clocked out) and otherwise decodes a command
 * packet and passes it to run(). run() reads or changes the stored state and wraps its answer with
 * frame(), where armed faults spoil it. The setters and getters work on the same state under m_mu,
 * while run() and frame() count on the caller to hold that lock.
 */
#include "kyz/strip/SimStripCpu.h"

#include <cstring>

namespace {
// Rounds up to a multiple of 4 by adding 3 and clearing the two low bits: 0 stays 0, 6 becomes 8,
// 8 stays 8.
size_t cpuRound4(size_t x) { return (x + 3) & ~size_t(3); }

// Preparation times in seconds. run() picks one, and exchange() compares it with the host's delay
// to decide between the reply and zeros.
const double PREP_SHORT = 0.001;
const double PREP_VALUES = 0.01;
const double PREP_POWER_LOAD = 0.1;
const double PREP_REFRESH = 0.002;
const size_t FLASH_PAGE = 1024;
} // namespace

// Tells whether the fault strikes now and uses up one strike. With left = 2 the calls give true,
// true, false; a negative count is not touched and so strikes until cleared.
bool SimStripCpu::Fault::take()
{
    if (left == 0)
        return false;
    if (left > 0)
        left--;
    return true;
}

SimStripCpu::SimStripCpu()
{
    m_names[0] = "Temperature[C];Humidity[%];BiasCurrent[uA]";
    m_values[0] = {31.5f, 40.25f, 0.125f};
    m_names[1] = "Supply[V];SupplyCurrent[A]";
    m_values[1] = {12.0f, 0.75f};
    m_names[2] = "_BiasResAmp;_BiasResMult;_BiasResPer; BiasSetMin[V]; BiasSetMax[V];FanSpeed";
    m_values[2] = {50.0f, 128.0f, 1000.0f, -200.0f, 300.0f, 40.0f};
}

void SimStripCpu::setLvdsFlagSource(std::function<uint32_t()> source)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_lvds = std::move(source);
}

std::vector<uint8_t> SimStripCpu::textData(const std::string& s)
{
    std::vector<uint8_t> d(s.begin(), s.end());
    d.push_back(0);
    return d;
}

// Copies the bits of a float into an integer and shifts them out low byte first, so the result
// does not depend on the host's byte order: 1.0f (0x3F800000) becomes 00 00 80 3F.
std::vector<uint8_t> SimStripCpu::floatData(const std::vector<float>& v)
{
    std::vector<uint8_t> d(v.size() * 4);
    for (size_t i = 0; i < v.size(); i++) {
        uint32_t w;
        std::memcpy(&w, &v[i], 4);
        for (int b = 0; b < 4; b++)
            d[4 * i + b] = uint8_t(w >> (8 * b));
    }
    return d;
}

// Wraps data in 8 bytes of framing, so three floats make a 20-byte frame. Faults are used up here,
// when a frame is built, whether or not the host later reads it.
std::vector<uint8_t> SimStripCpu::frame(uint8_t status, const std::vector<uint8_t>& data)
{
    size_t n = data.size();
    size_t field = n;
    if (m_statusFault.take())
        status = m_failStatus;
    // Only the length field grows; the data and its checksum stay as they are, so the host sees a
    // length that does not match the bytes sent.
    if (m_sizeFault.take())
        field = n + m_extra;
    std::vector<uint8_t> f;
    f.reserve(n + 8);
    f.push_back(m_startFault.take() ? 0x00 : 0x55);
    f.push_back(status);
    f.push_back(uint8_t(field));
    f.push_back(uint8_t(field >> 8));
    uint8_t sum = 0;
    for (uint8_t b : data) {
        f.push_back(b);
        sum = uint8_t(sum + b);
    }
    f.push_back(sum);
    f.push_back(0x34);
    f.push_back(0x12);
    f.push_back(m_endFault.take() ? 0x00 : 0xAA);
    return f;
}

// Runs one command with m_mu held by the caller. An empty result means no reply at all, which
// differs from an unknown command: that one gets a frame with status 1 and no data.
std::vector<uint8_t> SimStripCpu::run(int command, int sub, int32_t value, bool& expectData, double& prep)
{
    expectData = false;
    prep = PREP_SHORT;
    // Counted before the command is decoded, so unknown commands show up in commandCount() too.
    m_counts[{command, sub}]++;
    std::vector<uint8_t> data;
    switch (command) {
    case 1:
        break;
    case 2:
        data = {uint8_t(m_status), uint8_t(m_status >> 8), uint8_t(m_status >> 16), uint8_t(m_status >> 24)};
        break;
    case 3:
        data = textData(m_event);
        break;
    case 4:
        data = textData(m_firmware);
        break;
    case 5:
    case 7:
    case 9:
        // Maps the odd commands to groups: 5 gives 0, 7 gives 1, 9 gives 2. Commands 6, 8 and 10
        // below map to the same groups.
        data = textData(m_names[(command - 5) / 2]);
        break;
    case 6:
    case 8:
    case 10:
        prep = PREP_VALUES;
        data = floatData(m_values[(command - 6) / 2]);
        break;
    case 11:
        // An index past the settable values changes nothing, and the host gets no reply in either
        // case.
        if (sub >= 0 && size_t(sub) < m_values[2].size())
            m_values[2][size_t(sub)] = float(value);
        return {};
    case 12: {
        auto it = m_flash.find(unsigned(sub));
        // A page without a stored copy reads as 1024 bytes of 0xFF, while flashPage() returns an
        // empty vector for it.
        data = it != m_flash.end() ? it->second : std::vector<uint8_t>(FLASH_PAGE, 0xFF);
        break;
    }
    case 13:
        // Nothing is written yet: the flag makes exchange() treat the next call's bytes as the
        // page.
        expectData = true;
        return {};
    case 14:
        switch (sub) {
        case 0:
            m_bias = value;
            m_biasSets++;
            return {};
        case 1:
            prep = PREP_REFRESH;
            data = floatData({m_before, m_after});
            break;
        case 2:
            prep = PREP_VALUES;
            data = floatData(m_cmos);
            break;
        case 3:
            prep = PREP_POWER_LOAD;
            data = floatData(m_power);
            break;
        case 4: {
            // The source runs while m_mu is held, and that mutex is not recursive, so the source
            // must not call this object's public methods. Without a source the flags read 0.
            uint32_t w = m_lvds ? m_lvds() : 0;
            data = {uint8_t(w), uint8_t(w >> 8), uint8_t(w >> 16), uint8_t(w >> 24)};
            break;
        }
        default:
            return frame(1, {});
        }
        break;
    default:
        return frame(1, {});
    }
    return frame(0, data);
}

// A page's data frame: 0x55, 0x00, 1024 (16 bits), the page, the low byte of
// the sum of its bytes, 0x00, 0x00, 0xAA.
bool SimStripCpu::pageFrameFits(const uint8_t* in, size_t n)
{
    // The length is tested first, so the header bytes are read only from a buffer of 1032 bytes.
    if (n != FLASH_PAGE + 8 || in[0] != 0x55 || in[1] != 0x00 || (size_t(in[2]) | size_t(in[3]) << 8) != FLASH_PAGE)
        return false;
    uint8_t sum = 0;
    for (size_t i = 0; i < FLASH_PAGE; i++)
        sum = uint8_t(sum + in[4 + i]);
    const uint8_t* tail = in + 4 + FLASH_PAGE;
    return tail[0] == sum && tail[1] == 0x00 && tail[2] == 0x00 && tail[3] == 0xAA;
}

// The order of the tests matters: an awaited page comes before a waiting reply, and both come
// before a new command. The caller's `now` must use one clock across calls, since two-phase
// replies are timed by differences.
std::vector<uint8_t> SimStripCpu::exchange(const uint8_t* in, size_t n, size_t receive, double delay, double now)
{
    std::lock_guard<std::mutex> lk(m_mu);
    std::vector<uint8_t> out(cpuRound4(n), 0);
    // Whatever comes after command 13 is taken as its page, so even a 6-byte command packet here
    // is refused and not run.
    if (m_pending.data) {
        // data frame of command 13: one whole page, or the page stays as it was
        if (pageFrameFits(in, n))
            m_flash[unsigned(m_pending.sub)] = std::vector<uint8_t>(in + 4, in + 4 + FLASH_PAGE);
        else
            m_refused++;
        m_pending = Pending();
        return out;
    }
    // With receive == 0 the bytes sent are not looked at, so a command packet sent now counts as
    // filler. With receive > 0 the waiting reply is dropped below and the packet runs.
    if (m_pending.reply && receive == 0) {
        // second phase: the reply is clocked out while the host sends filler
        bool ready = now >= m_pending.readyAt;
        m_lastDelay = now - m_pending.sentAt;
        for (size_t i = 0; i < n && i < m_pending.frame.size(); i++)
            out[i] = ready ? m_pending.frame[i] : 0;
        // The reply is gone after one attempt, even if it was asked for too early and came out as
        // zeros; the host has to send the command again.
        m_pending = Pending();
        return out;
    }
    m_pending = Pending();
    if (n != 6) { // not a command packet: nothing is run, nothing answered
        m_refused++;
        if (receive > 0)
            out.resize(out.size() + cpuRound4(receive), 0);
        return out;
    }
    // Little-endian and signed: 38 FF FF FF gives -200. The bytes are joined as unsigned so that
    // the shift by 24 cannot overflow an int.
    int32_t value = int32_t(uint32_t(in[2]) | uint32_t(in[3]) << 8 | uint32_t(in[4]) << 16 | uint32_t(in[5]) << 24);
    bool expectData = false;
    double prep = 0.0;
    std::vector<uint8_t> reply = run(in[0], in[1], value, expectData, prep);
    if (expectData) {
        m_pending.data = true;
        m_pending.command = in[0];
        m_pending.sub = in[1];
        return out;
    }
    // Reply in the same exchange. For command 6 with three values and receive = 20, the result has
    // 28 bytes: 8 for the rounded packet, then the frame from index 8. A longer frame is cut at
    // `receive`, a shorter one is followed by zeros.
    if (receive > 0) {
        m_lastDelay = delay;
        bool ready = delay >= prep;
        size_t at = out.size();
        out.resize(at + cpuRound4(receive), 0);
        for (size_t i = 0; i < receive && i < reply.size(); i++)
            out[at + i] = ready ? reply[i] : 0;
        return out;
    }
    // No reply phase was asked for, so the frame waits for the next exchange and the preparation
    // time runs from now.
    if (!reply.empty()) {
        m_pending.reply = true;
        m_pending.command = in[0];
        m_pending.sub = in[1];
        m_pending.frame = reply;
        m_pending.sentAt = now;
        m_pending.readyAt = now + prep;
    }
    return out;
}

void SimStripCpu::setFirmware(const std::string& text)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_firmware = text;
}
void SimStripCpu::setStatusWord(uint32_t word)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_status = word;
}
void SimStripCpu::setLastEvent(const std::string& text)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_event = text;
}
void SimStripCpu::setNames(int group, const std::string& namesText)
{
    std::lock_guard<std::mutex> lk(m_mu);
    // Group 3 wraps round to 0. The remainder keeps the sign, so the group must not be negative.
    m_names[group % 3] = namesText;
}
void SimStripCpu::setValues(int group, const std::vector<float>& values)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_values[group % 3] = values;
}
void SimStripCpu::setCmosValues(const std::vector<float>& values)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_cmos = values;
}
void SimStripCpu::setPowerLoadValues(const std::vector<float>& values)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_power = values;
}
void SimStripCpu::setRefreshValues(float before, float after)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_before = before;
    m_after = after;
}
void SimStripCpu::failStatus(uint8_t status, int times)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_failStatus = status;
    // Zero or less is stored as -1, which take() does not count down, so the fault lasts until
    // clearFaults().
    m_statusFault.left = times > 0 ? times : -1;
}
void SimStripCpu::failStart(int times)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_startFault.left = times > 0 ? times : -1;
}
void SimStripCpu::failEnd(int times)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_endFault.left = times > 0 ? times : -1;
}
void SimStripCpu::oversize(size_t extra, int times)
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_extra = extra;
    m_sizeFault.left = times > 0 ? times : -1;
}
void SimStripCpu::clearFaults()
{
    std::lock_guard<std::mutex> lk(m_mu);
    m_statusFault = m_startFault = m_endFault = m_sizeFault = Fault();
}
std::vector<float> SimStripCpu::values(int group) const
{
    std::lock_guard<std::mutex> lk(m_mu);
    return m_values[group % 3];
}
int SimStripCpu::biasVolts() const
{
    std::lock_guard<std::mutex> lk(m_mu);
    return m_bias;
}
unsigned SimStripCpu::biasSets() const
{
    std::lock_guard<std::mutex> lk(m_mu);
    return m_biasSets;
}
unsigned SimStripCpu::commandCount(int command, int sub) const
{
    std::lock_guard<std::mutex> lk(m_mu);
    unsigned total = 0;
    // A negative `sub` adds up the counts of all sub-commands of this command.
    for (const auto& kv : m_counts)
        if (kv.first.first == command && (sub < 0 || kv.first.second == sub))
            total += kv.second;
    return total;
}
double SimStripCpu::lastReplyDelay() const
{
    std::lock_guard<std::mutex> lk(m_mu);
    return m_lastDelay;
}
unsigned SimStripCpu::refusedFrames() const
{
    std::lock_guard<std::mutex> lk(m_mu);
    return m_refused;
}
std::vector<uint8_t> SimStripCpu::flashPage(unsigned page) const
{
    std::lock_guard<std::mutex> lk(m_mu);
    auto it = m_flash.find(page);
    return it != m_flash.end() ? it->second : std::vector<uint8_t>();
}
