// Rows of setter calls with values a kyz board cannot take, shared by the
// families' tests: each call is refused with ERR_INVALID_ARG and a text that
// names the value, sends nothing to the board and raises no event (busy
// included).
#ifndef TESTS_KYZ_BADVALUEROWS_H
#define TESTS_KYZ_BADVALUEROWS_H

#include "Recorders.h"
#include "kyz/SimFpBoard.h"

#include "rv/IHwDev.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace badvalues {

struct Row {
    const char* name;
    std::function<int()> call;
    const char* text; // a piece of the refusal's text
};

// The calls that carry something to the board.
inline unsigned long boardWrites(const SimFpBoard& board)
{
    unsigned long n = 0;
    for (SimFpBoard::Call c : {SimFpBoard::Call::SetWireIn, SimFpBoard::Call::WriteRegister, SimFpBoard::Call::PipeIn,
                               SimFpBoard::Call::FlashWrite, SimFpBoard::Call::FlashErase})
        n += board.callCount(c);
    return n;
}

template <class Dev>
void expectRefused(const std::vector<Row>& rows, Dev& dev, const SimFpBoard& board, EventRecorder& events)
{
    for (const Row& r : rows) {
        const unsigned long writes = boardWrites(board);
        events.clear();
        EXPECT_EQ(rv::ERR_INVALID_ARG, r.call()) << r.name;
        const std::string text = dev.lastError();
        EXPECT_NE(std::string::npos, text.find(r.text)) << r.name << ": " << text;
        EXPECT_EQ(writes, boardWrites(board)) << r.name;
        EXPECT_EQ(0u, events.count()) << r.name;
    }
}

} // namespace badvalues

#endif // TESTS_KYZ_BADVALUEROWS_H
