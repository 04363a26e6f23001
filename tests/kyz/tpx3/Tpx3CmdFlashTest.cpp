// The two flashes of the Timepix3 boards on the SPI peripheral: the
// interface-board parameter block read through IBFlashKyz, and the
// configuration flash of the command manager. After each the chip
// peripheral carries the data path again.
#include "IBFlashKyz.h"
#include "runtime/Param.h"
#include "runtime/ParamMgr.h"
#include "Tpx3CmdFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

using namespace HwKyz;

namespace {

void put32(Bytes& b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(static_cast<uint8_t>(v >> s));
}

void putName(Bytes& b, const char* name)
{
    Bytes n(25, 0);
    std::memcpy(n.data(), name, std::strlen(name));
    b.insert(b.end(), n.begin(), n.end());
}

// "IBMD" block: an inline double and a 40-byte value in the data area.
Bytes parameterBlock(double biasMin, const Bytes& calib)
{
    Bytes table;
    putName(table, "BiasMin");
    table.push_back(9); // double
    put32(table, 8);
    uint8_t raw[8];
    std::memcpy(raw, &biasMin, 8);
    table.insert(table.end(), raw, raw + 8);
    putName(table, "Calib");
    table.push_back(1); // byte
    put32(table, static_cast<uint32_t>(calib.size()));
    put32(table, 0);

    Bytes block = {'I', 'B', 'M', 'D'};
    put32(block, 1);
    put32(block, static_cast<uint32_t>(table.size() + calib.size()));
    put32(block, static_cast<uint32_t>(table.size()));
    block.insert(block.end(), table.begin(), table.end());
    block.insert(block.end(), calib.begin(), calib.end());
    return block;
}

Bytes paramBytes(rv::IParam* p)
{
    if (!p || !p->getRaw())
        return Bytes();
    return Bytes(p->getRaw(), p->getRaw() + p->byteSize());
}

// The chip still answers on the data path: a DAC written and read back.
void expectChipAnswers(Tpx3CmdMgr* cm)
{
    ASSERT_EQ(0, cm->setDac(7, 123));
    u16 value = 0;
    ASSERT_EQ(0, cm->readDac(7, &value)) << cm->lastError();
    EXPECT_EQ(123, value);
}

TEST_F(Tpx3ChipTest, ParameterBlockLaterReadRestoresChipPeripheral)
{
    ASSERT_EQ(0, bringUp());
    Bytes calib(40);
    for (size_t i = 0; i < calib.size(); i++)
        calib[i] = static_cast<uint8_t>(3 * i + 1);
    board->setIbFlashBlock(parameterBlock(-12.5, calib));

    IBFlashKyz<Tpx3CmdMgr> flash(cm);
    rv::ParamMgr params;
    ASSERT_EQ(0, flash.loadParameters(&params, false));
    rv::IParam* biasMin = params.get("BiasMin");
    ASSERT_NE(nullptr, biasMin);
    EXPECT_DOUBLE_EQ(-12.5, biasMin->getDouble());
    EXPECT_EQ(0x104u, board->dataPeripheral());
    expectChipAnswers(cm);

    // The host reads the large value later: the whole block is loaded then.
    rv::IParam* cal = params.get("Calib");
    ASSERT_NE(nullptr, cal);
    EXPECT_EQ(Bytes(40, 0), paramBytes(cal));
    cm->switchDataPerif(TPX3_PERIF_TPX3, true);
    ASSERT_EQ(0, static_cast<rv::Param*>(cal)->callChangeFunction(true));
    EXPECT_TRUE(flash.isLoaded());
    EXPECT_EQ(calib, paramBytes(cal));
    EXPECT_EQ(0x104u, board->dataPeripheral());
    expectChipAnswers(cm);
}

TEST_F(Tpx3ChipTest, ParameterFlashTransfersOnTheWire)
{
    ASSERT_EQ(0, bringUp());
    board->setIbFlashBlock(parameterBlock(1.0, Bytes(12, 7)));
    IBFlashKyz<Tpx3CmdMgr> flash(cm);

    // Up to 4 bytes: register transfer, reply most significant first.
    const uint8_t tx[4] = {0x03, 0x00, 0x00, 0x00};
    uint8_t rx[4] = {0};
    size_t done = 0;
    auto before = board->registerWrites().size();
    ASSERT_EQ(0, flash.flashReadWrite(tx, rx, 4, &done));
    EXPECT_EQ(4u, done);
    auto writes = board->registerWrites();
    ASSERT_GE(writes.size(), before + 3);
    EXPECT_EQ(std::make_pair(3u << 24 | 0, 0x08400014u), writes[writes.size() - 3]);
    EXPECT_EQ(std::make_pair(3u << 24 | 1, 0x03000000u), writes[writes.size() - 2]);
    EXPECT_EQ(std::make_pair(3u << 24 | 0, 0x00400014u), writes.back());

    // A 5-byte pipe transfer: read command, address 0, one byte of the block.
    const uint8_t tx5[5] = {0x03, 0x00, 0x00, 0x00, 0x00};
    uint8_t rx5[5] = {0};
    ASSERT_EQ(0, flash.flashReadWrite(tx5, rx5, 5, &done));
    EXPECT_EQ(5u, done);
    EXPECT_EQ('I', rx5[4]);
    EXPECT_EQ(0x104u, board->dataPeripheral());
    writes = board->registerWrites();
    auto count = std::find_if(writes.rbegin(), writes.rend(), [](const auto& w) { return w.first == 1u << 24; });
    ASSERT_NE(writes.rend(), count);
    EXPECT_EQ(8u, count->second); // padded to whole words on the wire
    auto stg = std::find_if(writes.rbegin(), writes.rend(), [](const auto& w) { return w.first == 3u << 24; });
    EXPECT_EQ(0x00040014u, stg->second); // device select off, pipe transfer

    // One byte: sent in bits 24-31, the lowest byte of the reply returned.
    const uint8_t one = 0x05;
    uint8_t reply = 0xAA;
    ASSERT_EQ(0, flash.flashReadWrite(&one, &reply, 1, &done));
    EXPECT_EQ(1u, done);
    writes = board->registerWrites();
    EXPECT_EQ(std::make_pair(3u << 24 | 1, 0x05000000u), writes[writes.size() - 2]);

    // A receive that fails still ends the transaction and gives the data path back.
    board->failCall(SimFpBoard::Call::PipeOut, -2, 1);
    EXPECT_EQ(-2, flash.flashReadWrite(tx5, rx5, 5, &done));
    EXPECT_EQ(0x00000014u, board->registerWrites().back().second & 0x1F0000FFu);
    EXPECT_EQ(0x104u, board->dataPeripheral());
    expectChipAnswers(cm);
}

TEST_F(Tpx3ChipTest, ConfigurationFlashWriteReadAndRestore)
{
    ASSERT_EQ(0, bringUp());
    EXPECT_TRUE(cm->isKyzFlashConnected());
    EXPECT_EQ(0x104u, board->dataPeripheral());

    const u32 base = 0x300000;
    ASSERT_EQ(0, cm->kyzFlashEraseSector(base));
    Bytes page(10);
    for (size_t i = 0; i < page.size(); i++)
        page[i] = static_cast<uint8_t>(0xA0 + i);
    ASSERT_EQ(0, cm->kyzFlashWritePage(base, page.data(), page.size()));
    EXPECT_EQ(0x104u, board->dataPeripheral()); // a configuration save leaves the chip on the data path
    expectChipAnswers(cm);

    const Bytes flash = board->configFlash();
    ASSERT_GE(flash.size(), base + 512);
    EXPECT_EQ(page, Bytes(flash.begin() + base, flash.begin() + base + 10));
    EXPECT_EQ(Bytes(246, 0), Bytes(flash.begin() + base + 10, flash.begin() + base + 256));
    EXPECT_EQ(Bytes(256, 0xFF), Bytes(flash.begin() + base + 256, flash.begin() + base + 512));

    // 25 000 bytes come in chunks of 10 240, 10 240 and 4 520.
    std::mt19937 rng(5);
    Bytes content(25000);
    for (auto& b : content)
        b = static_cast<uint8_t>(rng());
    board->setConfigFlash(0x310000, content);
    Bytes back(25000, 0);
    ASSERT_EQ(0, cm->kyzFlashReadData(0x310000, back.data(), back.size()));
    EXPECT_EQ(content, back);
    EXPECT_EQ(0x104u, board->dataPeripheral());

    EXPECT_EQ(-1005, cm->kyzFlashWritePage(base, content.data(), 257));
}

// The settings words of register and pipe transfers, and the READ chunks of a
// long read, as the flash sees them.
TEST_F(Tpx3ChipTest, ConfigurationFlashTransfersOnTheWire)
{
    ASSERT_EQ(0, bringUp());
    const uint32_t stg = 3u << 24 | 0, send = 3u << 24 | 1;

    // 3 bytes: register transfer, reply right-aligned.
    const u8 id[3] = {0x9F, 0x00, 0x00};
    u8 rx[8] = {0};
    size_t done = 0;
    auto before = board->registerWrites().size();
    ASSERT_EQ(0, cm->flashReadWrite(id, rx, 3, &done));
    EXPECT_EQ(3u, done);
    auto writes = board->registerWrites();
    ASSERT_EQ(before + 3, writes.size());
    EXPECT_EQ(std::make_pair(stg, 0x10300002u), writes[before]);
    EXPECT_EQ(std::make_pair(send, 0x9F000000u), writes[before + 1]);
    EXPECT_EQ(std::make_pair(stg, 0x00300002u), writes[before + 2]);
    EXPECT_EQ((Bytes{0xFF, 0x20, 0xBB}), Bytes(rx, rx + 3));

    // 5 bytes: pipe transfer of 8 bytes on the wire.
    const u8 id5[5] = {0x9F, 0, 0, 0, 0};
    before = board->registerWrites().size();
    ASSERT_EQ(0, cm->flashReadWrite(id5, rx, 5, &done));
    EXPECT_EQ(5u, done);
    EXPECT_EQ((Bytes{0xFF, 0x20, 0xBB, 0x18, 0x00}), Bytes(rx, rx + 5));
    writes = board->registerWrites();
    std::vector<uint32_t> settings;
    for (size_t i = before; i < writes.size(); i++) {
        if (writes[i].first == stg)
            settings.push_back(writes[i].second);
        if (writes[i].first == 1u << 24) {
            EXPECT_EQ(8u, writes[i].second);
        }
    }
    EXPECT_EQ((std::vector<uint32_t>{0x10040002u, 0x00040002u}), settings);

    // 25 000 bytes: READs of 10 244, 10 244 and 4 524 bytes.
    board->withConfigFlash([](SimTpx3SpiFlash& f) { f.clearCounts(); });
    Bytes back(25000);
    ASSERT_EQ(0, cm->kyzFlashReadData(0x300000, back.data(), back.size()));
    EXPECT_EQ((std::vector<size_t>{10244, 10244, 4524}),
              board->withConfigFlash([](SimTpx3SpiFlash& f) { return f.readSizes(); }));
}

TEST_F(Tpx3ChipTest, ConfigurationFlashFailuresAreReported)
{
    ASSERT_EQ(0, bringUp());
    // A chunk that does not arrive fails the read.
    Bytes back(20000, 0);
    board->failCall(SimFpBoard::Call::PipeOut, -2, 1);
    EXPECT_EQ(-2, cm->kyzFlashReadData(0x300000, back.data(), back.size()));
    EXPECT_EQ(0x104u, board->dataPeripheral());

    // A board answering 0xFF: no flash, and the busy polling gives up.
    board->failCall(SimFpBoard::Call::ReadRegister, -1, 0);
    cm->setFlashBusyTimeout(0.2);
    EXPECT_FALSE(cm->isKyzFlashConnected());
    EXPECT_EQ(-1030, cm->kyzFlashEraseSector(0x300000));
    board->clearFaults();
}

TEST_F(Tpx3ChipTest, ConfigurationFlashWriteFailuresLeaveTheFlash)
{
    ASSERT_EQ(0, bringUp());
    // A command that does not reach the flash, a page that does not arrive,
    // a flash that stays busy: each fails with -1030 and nothing is written.
    const Bytes before = board->configFlash();
    const Bytes page(16, 0x11);
    board->failCall(SimFpBoard::Call::WriteRegister, -1, 1);
    EXPECT_EQ(-1030, cm->kyzFlashEraseSector(0x300000));
    board->failCall(SimFpBoard::Call::PipeIn, -1, 1);
    EXPECT_EQ(-1030, cm->kyzFlashWritePage(0x300000, page.data(), page.size()));
    board->withConfigFlash([](SimTpx3SpiFlash& f) { f.setStaysBusy(true); });
    cm->setFlashBusyTimeout(0.2);
    EXPECT_EQ(-1030, cm->kyzFlashWritePage(0x300000, page.data(), page.size()));
    EXPECT_NE(std::string::npos, std::string(cm->lastError()).find("busy"));
    board->withConfigFlash([](SimTpx3SpiFlash& f) { f.setStaysBusy(false); });
    EXPECT_EQ(before, board->configFlash());
    EXPECT_EQ(0x104u, board->dataPeripheral());
    expectChipAnswers(cm);
}

} // namespace
