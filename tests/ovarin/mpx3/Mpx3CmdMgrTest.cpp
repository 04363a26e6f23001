// The Medipix3 board's command manager: the names its trace lines give the
// peripheries, commands and control lines, and an empty data command.
#include "mpx3/Mpx3CmdMgr.h"
#include "TestTarvo.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "ovarin/SimPacketBoard.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(Mpx3CmdMgr, TraceNamesAndEmptyDataCommand)
{
    SimFtdiBoardSet boards;
    SimPacketBoard& board = boards.add<SimPacketBoard>("Brastel Ovarin KR6 trace");
    FtdiDev ftdi("Brastel Ovarin KR6 trace");
    ASSERT_EQ(0, ftdi.openDevice(true));
    ftdi.setBitMode(FTDI_SYNC_FIFO);
    TestTarvo host("mpx3cmd");
    FileLog log(host.logPath("cmd.log"), true, false, false, true);
    log.setLogLevel(DBG);
    HwOvarin::Mpx3CmdMgr mgr(&ftdi, &log);
    auto last = [&] {
        std::vector<std::string> t = TestTarvo::readLogTexts(host.logPath("cmd.log"));
        return t.empty() ? std::string() : t.back();
    };

    struct Case {
        u8 perif, cmd, d2, d3, flags;
        const char* line;
    } cases[] = {
        {1, 1, 0x01, 0x05, 0, "CMD [00|01|01|00_00_01_05]    (___|MPX|PINS|PWR ENIN OUTEN )"},
        {1, 1, 0x00, 0x7A, 0, "CMD [00|01|01|00_00_00_7A]    (___|MPX|PINS|RST FCLR CRW SHTR TP )"},
        {1, 2, 0x0a, 0x20, 2, "CMD [02|01|02|00_00_0a_20]    (_O_|MPX|START|)"},
        {1, 0xFF, 0, 0, 5, "CMD [05|01|FF|00_00_00_00]    (D_A|MPX|???|)"},
        {5, 6, 0, 0, 0, "CMD [00|05|06|00_00_00_00]    (___|ACQ|CNT1|)"},
        {5, 11, 0, 0, 0, "CMD [00|05|0B|00_00_00_00]    (___|ACQ|DIV3|)"},
        {5, 12, 0, 0, 0, "CMD [00|05|0C|00_00_00_00]    (___|ACQ|???|)"},
        {6, 0, 0, 0, 0, "CMD [00|06|00|00_00_00_00]    (___|RST|???|)"},
        {3, 9, 0, 0, 0, "CMD [00|03|09|00_00_00_00]    (___|CLK||)"},
        {7, 1, 0, 0, 7, "CMD [07|07|01|00_00_00_00]    (DOA|???|???|)"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, mgr.send(c.perif, c.cmd, 0, 0, c.d2, c.d3, c.flags));
        EXPECT_EQ(c.line, last());
    }

    board.clearReceived();
    ASSERT_EQ(0, mgr.send(1, 0, nullptr, 0, 4));
    EXPECT_EQ((std::vector<uint8_t>{0x55, 0x05, 0x01, 0x00, 0, 0, 0, 0, 0xAA}), board.received());
    EXPECT_EQ("CMD [04|01|00|00_00_00_00]    (__A|MPX|DATA|0)", last());
    ftdi.closeDevice();
}

} // namespace
