// A simulated interface-board CPU of the Brastel boards, an SPI slave. Within
// one chip selection, byte 0 that the host shifts in is the request: 2
// status, 3 value names, 4 values, 5 firmware version, 6 status text. The
// CPU answers from byte 1 on with its reply record: bytes 0 and 1 zero, then
// the status byte or the text (names and values separated by ";"), then
// zeros. A frame beginning with 0x80 is a write; its 6 bytes are kept.
//
// Knobs: absent (every byte answers 0), the status byte, the version and
// status texts, the names, and the values (a queue of replies, the last one
// repeating, so that a test can make the counts match only on a later try).
// Not locked: the owning board serialises access under its mutex.
#ifndef SIM_BRASTEL_SIMIBCPU_H
#define SIM_BRASTEL_SIMIBCPU_H

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class SimIbCpu {
public:
    SimIbCpu();

    void select();
    void deselect();
    uint8_t transfer(uint8_t mosi);

    // --- knobs ---
    void setAbsent(bool absent) { mAbsent = absent; }
    void setStatus(uint8_t status) { mStatus = status; }
    void setVersion(const std::string& text) { mVersion = text; }
    void setStatusText(const std::string& text) { mStatusText = text; }
    void setNames(const std::string& text) { mNames = text; }
    void setValues(const std::string& text) { mValues.assign(1, text); }
    // Replies to the next value requests in order; the last one repeats.
    void setValueReplies(const std::vector<std::string>& texts) { mValues.assign(texts.begin(), texts.end()); }

    // --- what the host did ---
    // Every 6-byte write frame, in order.
    const std::vector<std::vector<uint8_t>>& writes() const { return mWrites; }
    // Requests by request byte (index 0-7).
    unsigned requests(uint8_t what) const { return what < 8 ? mRequests[what] : 0; }
    // The power state the last power write set (true after reset).
    bool powerOn() const { return mPowerOn; }

private:
    void begin(uint8_t request);
    void finishWrite();

    bool mAbsent = false;
    uint8_t mStatus = 0;
    std::string mVersion;
    std::string mStatusText;
    std::string mNames;
    std::deque<std::string> mValues;

    size_t mPos = 0;
    std::vector<uint8_t> mIn;    // bytes of this selection
    std::vector<uint8_t> mReply; // reply record of this selection
    std::vector<std::vector<uint8_t>> mWrites;
    unsigned mRequests[8] = {};
    bool mPowerOn = true;
};

#endif // SIM_BRASTEL_SIMIBCPU_H
