// Calls a device must refuse before anything reaches its board: each row is
// answered with its code (-1005 unless given) and a text that holds the
// row's words and "out of range" (unless the row says otherwise); the board
// received no byte, no event came and the device is not busy.
#ifndef TESTS_HOST_REFUSALCHECK_H
#define TESTS_HOST_REFUSALCHECK_H

#include "Recorders.h"

#include "rv/IHwDev.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

struct Refusal {
    const char* what;
    std::function<int()> call;
    const char* text;            // words the refusal's text holds
    int code = rv::ERR_INVALID_ARG;
    bool namesRange = true;      // the text also holds "out of range"
};

template <class Dev, class Board>
void expectRefusedBeforeTheBoard(Dev& dev, Board& board, const EventRecorder& events, const std::vector<Refusal>& rows)
{
    for (const Refusal& row : rows) {
        SCOPED_TRACE(row.what);
        board.clearReceived();
        const size_t before = events.count();
        EXPECT_EQ(row.code, row.call()) << dev.lastError();
        const std::string text = dev.lastError();
        EXPECT_NE(std::string::npos, text.find(row.text)) << text;
        if (row.namesRange) {
            EXPECT_NE(std::string::npos, text.find("out of range")) << text;
        }
        EXPECT_TRUE(board.received().empty()) << board.received().size() << " bytes reached the board";
        EXPECT_EQ(before, events.count()) << "a refused call raised events";
        EXPECT_FALSE(dev.isBusy());
    }
}

// The rows' calls of a Medipix2/Timepix device: setTimepixClock of mhz; and
// setMpx2Dacs of `values` DACs (all chips) with a sense chip, sense DAC and
// external DAC.
template <class Dev>
std::function<int()> timepixClockCall(Dev& dev, double mhz)
{
    return [&dev, mhz] {
        double c = mhz;
        return dev.setTimepixClock(&c);
    };
}

template <class Dev>
std::function<int()> dacSenseCall(Dev& dev, size_t values, int senseChip, int senseDac, int extDac)
{
    return [&dev, values, senseChip, senseDac, extDac] {
        const std::vector<u16> dacs(values, 10); // a value every DAC of the chips holds
        return dev.setMpx2Dacs(dacs.data(), dacs.size(), -1, senseChip, senseDac, extDac, 0);
    };
}

#endif // TESTS_HOST_REFUSALCHECK_H
