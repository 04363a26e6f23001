// A board that stops taking writes or stops answering: the stand-in moves
// no byte in that direction, whatever the board's own protocol does (a
// board that serves its reads itself, as the usb interface does, included);
// lifted, the bytes the board queued meanwhile come. The stand-in counts
// the bytes a board takes.
#include "FtdiLink.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "usb/mpx2/SimUsbBoard.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(SimFtdiStall, WritesAndReadsStallOnEveryBoard)
{
    SimFtdiBoardSet boards;
    SimFtdiBoard& plain = boards.add<SimFtdiBoard>("Plain: 1", SimFtdiBoard::BitModes::AnyBitMode);
    SimUsbBoard& usb = boards.add<SimUsbBoard>("Medipix2 USB: 2");
    for (SimFtdiBoard* b : {&plain, static_cast<SimFtdiBoard*>(&usb)}) {
        SCOPED_TRACE(b == &plain ? "base board" : "usb interface");
        FtdiLink link;
        ASSERT_EQ(0, link.open(b == &plain ? "Plain: 1" : "Medipix2 USB: 2"));
        const std::vector<uint8_t> bytes = {1, 2, 3};
        b->clearReceived();
        const unsigned long long counted = b->bytesFromHost();
        b->setWriteStall(true);
        EXPECT_EQ(0, link.write(bytes));
        EXPECT_TRUE(b->received().empty());
        EXPECT_EQ(counted, b->bytesFromHost());
        b->setWriteStall(false);

        b->toHost(bytes);
        b->setReadStall(true);
        EXPECT_TRUE(link.readAll().empty());
        b->setReadStall(false);
        EXPECT_EQ(bytes, link.readAll());
        EXPECT_EQ(3, link.write(bytes));
        EXPECT_EQ(counted + 3, b->bytesFromHost()); // the stand-in counts what any board takes
    }
}

} // namespace
