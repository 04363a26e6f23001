// SimStripCpu: the microcontroller of the simulated seven-chip strip board,
// reached over the board's SPI at chip select 1.
//
// Protocol (all numbers little-endian):
//   command packet, 6 bytes: command, sub-command, 32-bit value;
//   reply frame: 0x55, status, n (16 bits), n data bytes, checksum (sum of
//     the data bytes), a 16-bit word, 0xAA;
//   data frame after command 13: 0x55, 0x00, n (16 bits), n bytes,
//     checksum, 0x00, 0x00, 0xAA.
// Commands: 1 reset, 2 status word, 3 last event text, 4 firmware text,
//   5/7/9 names of the fast, slow and settable values (";"-separated),
//   6/8/10 their values (32-bit floats), 11 set settable value `sub` to the
//   signed value, 12 read and 13 write a 1024-byte flash page `sub`,
//   14 one-time events: 0 set bias (signed volts), 1 bias refresh (two
//   floats), 2 CMOS test (floats), 3 power-load test (floats), 4 LVDS error
//   flags (32-bit word, from the board).
//
// A command packet of another length than 6 bytes runs nothing and gets no
// reply; a data frame that is not exactly one 1024-byte page with its
// length, checksum and end bytes leaves the page as it was. Both are counted
// in refusedFrames().
// A reply takes time to prepare: a short request 1 ms, a value read or the
// CMOS test 10 ms, the power-load test 100 ms, a bias refresh 2 ms. A reply
// asked for earlier (a reply delay that is too short, or a second phase sent
// too soon) clocks out zeros.
//
// Thread-safe: every public member takes the object's own lock.
#ifndef SIM_SIMSTRIPCPU_H
#define SIM_SIMSTRIPCPU_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class SimStripCpu {
public:
    SimStripCpu();

    // ---- The SPI side (called by the board) ---------------------------------
    // One chip-select-1 exchange: `in` clocked in; `receive` bytes of a reply
    // phase follow when receive > 0 after `delay` seconds. Returns what the
    // board puts in its output FIFO: round4(in) bytes clocked back, then the
    // reply phase padded to round4(receive).
    std::vector<uint8_t> exchange(const uint8_t* in, size_t n, size_t receive, double delay, double now);
    // The LVDS error flags of command 14/4 come from the board.
    void setLvdsFlagSource(std::function<uint32_t()> source);

    // ---- Knobs (tests) --------------------------------------------------------------
    void setFirmware(const std::string& text);
    void setStatusWord(uint32_t word);
    void setLastEvent(const std::string& text);
    void setNames(int group, const std::string& namesText); // group 0 fast, 1 slow, 2 settable
    void setValues(int group, const std::vector<float>& values);
    void setCmosValues(const std::vector<float>& values);
    void setPowerLoadValues(const std::vector<float>& values);
    void setRefreshValues(float before, float after);
    // Faults of the next `times` replies (0: all until cleared): a non-zero
    // status byte, a missing start or end byte, a length field `extra`
    // bytes larger than the data.
    void failStatus(uint8_t status, int times = 1);
    void failStart(int times = 1);
    void failEnd(int times = 1);
    void oversize(size_t extra, int times = 1);
    void clearFaults();

    // ---- State (tests) -----------------------------------------------------------------
    std::vector<float> values(int group) const;
    int biasVolts() const;           // last command 14/0 value
    unsigned biasSets() const;
    unsigned commandCount(int command, int sub = -1) const;
    double lastReplyDelay() const;   // seconds between a command and its reply phase
    std::vector<uint8_t> flashPage(unsigned page) const;
    unsigned refusedFrames() const;

private:
    struct Fault {
        int left = 0; // < 0: always
        bool take();
    };
    struct Pending {
        bool reply = false;
        bool data = false;
        int command = 0;
        int sub = 0;
        std::vector<uint8_t> frame;
        double readyAt = 0.0;
        double sentAt = 0.0;
    };
    // Runs a command packet; the reply frame (empty for none).
    std::vector<uint8_t> run(int command, int sub, int32_t value, bool& expectData, double& prepTime);
    std::vector<uint8_t> frame(uint8_t status, const std::vector<uint8_t>& data);
    static bool pageFrameFits(const uint8_t* in, size_t n);
    static std::vector<uint8_t> textData(const std::string& s);
    static std::vector<uint8_t> floatData(const std::vector<float>& v);

    mutable std::mutex m_mu;
    std::function<uint32_t()> m_lvds;
    std::string m_firmware = "StripCPU v1.4 (2024-10-02)";
    uint32_t m_status = '0';
    std::string m_event = "Power good";
    std::string m_names[3];
    std::vector<float> m_values[3];
    std::vector<float> m_cmos{1.8f, 3.3f, 0.02f};
    std::vector<float> m_power{12.1f, 0.45f};
    float m_before = 80.5f, m_after = 79.75f;
    uint8_t m_failStatus = 0;
    Fault m_statusFault, m_startFault, m_endFault, m_sizeFault;
    size_t m_extra = 0;
    int m_bias = 0;
    unsigned m_biasSets = 0;
    std::map<std::pair<int, int>, unsigned> m_counts;
    double m_lastDelay = 0.0;
    std::map<unsigned, std::vector<uint8_t>> m_flash;
    Pending m_pending;
    unsigned m_refused = 0;
};

#endif // SIM_SIMSTRIPCPU_H
