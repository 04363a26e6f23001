/*
 * Answers the board's SPI bytes one at a time. The first byte after select() either names a
 * request, whose whole reply begin() prepares for the later bytes to clock out, or opens a
 * six-byte write that finishWrite() records.
 */
#include "brastel/SimIbCpu.h"

namespace {
constexpr uint8_t WRITE = 0x80;
constexpr size_t WRITE_SIZE = 6;
} // namespace

SimIbCpu::SimIbCpu()
    : mVersion("BQX CPU 1.2"), mStatusText("OK"), mNames("BiasVolt;BiasCurr;TempDet;*BiasSet"),
      mValues(1, "0.0;0.0;25.5;0.0")
{
}

void SimIbCpu::select()
{
    mPos = 0;
    mIn.clear();
    mReply.clear();
}

void SimIbCpu::deselect()
{
    finishWrite();
    mPos = 0;
    mIn.clear();
    mReply.clear();
}

void SimIbCpu::begin(uint8_t request)
{
    // Two zeros stand in front so that mReply is indexed by transfer position: text or status
    // starts with the third byte.
    mReply.assign(2, 0);
    if (request < 8)
        mRequests[request]++;
    std::string text;
    switch (request) {
    case 2:
        mReply.push_back(mStatus);
        return;
    case 3:
        text = mNames;
        break;
    case 4:
        if (!mValues.empty()) {
            // Each request uses up one entry, but the last one stays and is repeated.
            text = mValues.front();
            if (mValues.size() > 1)
                mValues.pop_front();
        }
        break;
    case 5:
        text = mVersion;
        break;
    case 6:
        text = mStatusText;
        break;
    default:
        return;
    }
    mReply.insert(mReply.end(), text.begin(), text.end());
}

void SimIbCpu::finishWrite()
{
    if (mIn.size() < WRITE_SIZE || mIn[0] != WRITE)
        return;
    std::vector<uint8_t> frame(mIn.begin(), mIn.begin() + WRITE_SIZE);
    if (frame[1] == 3)
        mPowerOn = true;
    else if (frame[1] == 4)
        mPowerOn = false;
    mWrites.push_back(frame);
    // Emptied so that the call from deselect() does not record the same write twice.
    mIn.clear();
}

uint8_t SimIbCpu::transfer(uint8_t mosi)
{
    size_t pos = mPos++;
    if (mAbsent)
        return 0;
    mIn.push_back(mosi);
    if (pos == 0) {
        if (mosi != WRITE)
            begin(mosi);
        return 0;
    }
    if (mIn[0] == WRITE) {
        if (mIn.size() == WRITE_SIZE)
            finishWrite();
        return 0;
    }
    return pos < mReply.size() ? mReply[pos] : 0;
}
