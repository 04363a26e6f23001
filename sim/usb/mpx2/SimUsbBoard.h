// A simulated Medipix2 USB interface: a serial (UART) FTDI device whose
// microcontroller takes single command characters with their payload and
// answers each with echo, type, size, data, "OK" and 0x0D. Behind it one
// Medipix2 or Timepix chip (SimMpx2Chain, the kind by its fuses).
//
// Payloads: none for '_', 'c', 'd'; 1 byte for 'D', 'b', 't'; 3 bytes for
// '>', 'M', '#', 'm', 'r', 'T'; 6 bytes for 'O'; 3 + n for 'C' and 'E' (n in
// the first three bytes, little-endian). Other characters are answered
// without data.
//
//  - '#' (payload 06 00 00, the answer's count): 6 bytes, byte 1 the chip
//    count, bytes 3-5 the chip's ID fuses.
//  - 'M' (payload 1A 00 00): 13 x (high nibble, low byte) of the ADC codes.
//  - A '#' or 'M' whose payload names another count is refused
//    (REFUSED_LENGTH).
//  - 'C': the DAC record the chain held before; 'E' loads the matrix (and
//    with it the counters); 'd' clears the counters. A 'C' whose count is
//    not 33 per chip present, or an 'E' the chain refuses (not 114721 bytes
//    per chip, lead byte not 0xFF), is refused: echo, type '0' and the
//    failure line REFUSED_LENGTH or REFUSED_LEAD in place of "OK".
//  - 't' with a code above 2 is refused (REFUSED_VALUE), and so is a
//    character that is no command of the interface (REFUSED_COMMAND): the
//    commands are ' ', '#', '%', ',', '>', '?', 'C', 'D', 'E', 'M', 'O',
//    'Q', 'R', 'T', 'X', '_', 'b', 'c', 'd', 'i', 'm', 'n', 'o', 'r', 't', 'x'.
//  - 'm' h begins a read-out (a lead byte and 114720 bytes per chip; it
//    clears the counters) and answers its first h bytes, fewer when it holds
//    fewer; 'r' r finishes it with the rest, which r must cover: r below the
//    rest, a count of 0 and an 'r' without a read-out begun are refused
//    (REFUSED_LENGTH, REFUSED_ORDER), and nothing of the read-out is lost.
//  - 'O' (48-bit count of 50 ns ticks): the exposure adds the test counts,
//    then the background message '<' (type '3', one byte) follows.
//  - 'T' (count, spacing code): '<' after count x code x 20 ns.
//  - 'c': ends a running exposure at once (its '<' follows the answer).
//  - '_': answered each time, the reset text line (if any) after it.
// '#' and 'M' answer with type '1', data answers with type '2' (or '4',
// big-endian size, by knob); answers without data with type '0'.
//
// Times run against the wall clock times the time scale; they are advanced
// whenever the host reads.
#ifndef SIM_USB_MPX2_SIMUSBBOARD_H
#define SIM_USB_MPX2_SIMUSBBOARD_H

#include "SimCommandHold.h"
#include "SimMpx2Chain.h"
#include "ftdi/SimFtdiBoard.h"

#include <array>
#include <string>
#include <vector>

class SimUsbBoard : public SimFtdiBoard {
public:
    // Faults of the answers to one command character (0: every command).
    enum class Fault {
        None,
        FailureLine, // a failure text line in place of "OK"
        WrongEcho,   // the echo is another character
        NoFinalByte, // the answer ends after "OK"
        UnknownType, // type '7', then the data as announced
        Oversize,    // announces 16 MiB (0xFFFFFF bytes), sends its data only
        ShortData,   // sends half of the announced data
        Silence      // no answer at all
    };

    static constexpr const char* REFUSED_LENGTH = "Error: wrong data length";
    static constexpr const char* REFUSED_LEAD = "Error: wrong lead byte";
    static constexpr const char* REFUSED_VALUE = "Error: wrong value";
    static constexpr const char* REFUSED_COMMAND = "Error: unknown command";
    static constexpr const char* REFUSED_ORDER = "Error: no read-out begun";

    SimUsbBoard();

    // ---- knobs
    void setChip(bool timepix);
    void setChipCount(unsigned n); // the count '#' reports (0 knob)
    void setFault(Fault fault, char cmd = 0);
    void setFailureText(const std::string& text);
    void setBigEndianSizes(bool on); // data answers of type '4'
    void setNoBackground(bool on);   // no '<' after exposures and pulses
    void setTimeScale(double scale);
    void setTestCounts(uint16_t value);
    void setAdcCode(unsigned channel, uint16_t code);
    void setResetText(const std::string& text);
    // The next command cmd is answered only once hold().release() is called.
    SimCommandHold& hold() { return mHold; }

    // ---- what the host did
    std::vector<char> commands() const;
    std::vector<uint8_t> payloadOf(char cmd) const; // the last payload of the command
    unsigned count(char cmd) const;
    std::vector<std::vector<uint8_t>> dacStreams() const; // every 'C' stream
    SimMpx2Chain chain() const;
    bool exposing() const;
    unsigned refusals() const; // commands refused for their data

    int hostRead(unsigned char* buf, int len) override;

protected:
    void fromHost(const uint8_t* data, size_t len) override;
    void purged() override;

private:
    size_t payloadSize() const;
    void execute();
    void answer(char cmd, const std::vector<uint8_t>& data, char type);
    void background(char kind);
    // The failure answer to a command whose data the interface refuses.
    void refuse(char cmd, const char* why);
    void advance();
    void endExposure();
    // The next n bytes of the read-out; start: a new read-out.
    std::vector<uint8_t> readOutPart(size_t n, bool start);

    SimMpx2Chain mChain;
    unsigned mChipCount = 1;
    std::vector<uint8_t> mIn; // the command being received
    std::vector<char> mCommands;
    std::vector<std::vector<uint8_t>> mPayloads = std::vector<std::vector<uint8_t>>(128);
    std::array<unsigned, 128> mCounts{};
    std::vector<std::vector<uint8_t>> mDacStreams;
    Fault mFault = Fault::None;
    char mFaultCmd = 0;
    std::string mFailureText = "Error: command rejected";
    bool mBigEndian = false;
    bool mNoBackground = false;
    double mScale = 1.0;
    uint16_t mTestCounts = 0;
    std::array<uint16_t, 13> mAdc{};
    std::string mResetText = "Medipix2 USB interface ready";
    std::vector<uint8_t> mReadout; // what is left of the current read-out
    bool mReadoutBegun = false;    // an 'm' began it and no 'r' finished it
    unsigned mRefusals = 0;
    bool mExposing = false;
    double mExposureEnd = 0;
    SimCommandHold mHold;
    bool mPulsing = false;
    double mPulsesEnd = 0;
};

#endif // SIM_USB_MPX2_SIMUSBBOARD_H
