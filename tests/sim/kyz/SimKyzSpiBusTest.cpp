// The SPI bus of the simulated kyz boards: the bias DAC takes two bytes, the
// code twice, and the board ADC converts on a 16-bit transfer; any other
// transfer is refused as the parts themselves would ignore it.
#include "kyz/SimKyzSpiBus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

// Settings word: divider 20, `count` bytes, chip select `device`.
uint32_t stg(unsigned device, unsigned count) { return device << 24 | count << 20 | 0x14; }

// One register transfer: select with the byte count, send, release.
void registerTransfer(SimKyzSpiBus& bus, unsigned device, const std::vector<uint8_t>& bytes)
{
    uint32_t word = 0;
    for (size_t i = 0; i < bytes.size(); i++)
        word |= uint32_t(bytes[i]) << (24 - 8 * i);
    bus.writeRegister(SimKyzSpiBus::REG_STG, stg(device, static_cast<unsigned>(bytes.size())));
    bus.writeRegister(SimKyzSpiBus::REG_SEND, word);
    bus.writeRegister(SimKyzSpiBus::REG_STG, stg(0, 2));
}

// The same bytes clocked through the data path.
void pipeTransfer(SimKyzSpiBus& bus, unsigned device, const std::vector<uint8_t>& bytes)
{
    bus.writeRegister(SimKyzSpiBus::REG_STG, stg(device, 0) | 1u << 18);
    for (uint8_t b : bytes)
        bus.transfer(b);
    bus.writeRegister(SimKyzSpiBus::REG_STG, stg(0, 0));
}

TEST(SimKyzSpiBus, BiasDacTakesTheCodeTwiceInTwoBytes)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool pipe;
        int code; // -1: refused, the earlier code 0x40 stays
    } cases[] = {
        {"code twice", {0x77, 0x77}, false, 0x77},
        {"code twice through the pipe", {0x21, 0x21}, true, 0x21},
        {"two different codes", {0x77, 0x76}, false, -1},
        {"one byte", {0x77}, false, -1},
        {"three bytes", {0x77, 0x77, 0x77}, false, -1},
        {"four bytes", {0x77, 0x77, 0x77, 0x77}, false, -1},
        {"five bytes through the pipe", {0x77, 0x77, 0x77, 0x77, 0x77}, true, -1},
        {"different codes through the pipe", {0x10, 0x11}, true, -1},
    };
    for (const Case& c : cases) {
        SimKyzSpiBus bus(nullptr);
        registerTransfer(bus, SimKyzSpiBus::DEV_BIAS_DAC, {0x40, 0x40});
        ASSERT_EQ(0x40, bus.biasDacCode()) << c.name;
        (c.pipe ? pipeTransfer : registerTransfer)(bus, SimKyzSpiBus::DEV_BIAS_DAC, c.bytes);
        EXPECT_EQ(c.code < 0 ? 0x40 : c.code, bus.biasDacCode()) << c.name;
        EXPECT_EQ(c.code < 0 ? 1u : 2u, bus.biasDacWrites()) << c.name;
        EXPECT_EQ(c.code < 0 ? 1u : 0u, bus.refusedTransfers()) << c.name;
    }
}

TEST(SimKyzSpiBus, AdcConvertsOnlyASixteenBitTransfer)
{
    // Control word naming a channel (first round of a read: 0x18).
    auto control = [](unsigned channel) {
        return std::vector<uint8_t>{uint8_t(0x18 | (channel >> 1 & 7)), uint8_t((channel & 1) << 7 | 0x40)};
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool converts;
    } cases[] = {
        {"two bytes", control(9), true},
        {"one byte", {control(9)[0]}, false},
        {"three bytes", {control(9)[0], control(9)[1], 0}, false},
        {"four bytes", {control(9)[0], control(9)[1], 0, 0}, false},
    };
    for (const Case& c : cases) {
        SimKyzSpiBus bus([](unsigned channel) { return static_cast<uint16_t>(0x100 + channel); });
        registerTransfer(bus, SimKyzSpiBus::DEV_ADC, control(5)); // names channel 5
        ASSERT_EQ(1u, bus.adcConversions()) << c.name;
        registerTransfer(bus, SimKyzSpiBus::DEV_ADC, c.bytes);
        EXPECT_EQ(c.converts ? 2u : 1u, bus.adcConversions()) << c.name;
        EXPECT_EQ(c.converts ? 0u : 1u, bus.refusedTransfers()) << c.name;
        // the next transfer answers the channel the last accepted one named
        registerTransfer(bus, SimKyzSpiBus::DEV_ADC, control(5));
        const unsigned channel = c.converts ? 9 : 5;
        EXPECT_EQ(channel << 12 | (0x100 + channel), bus.rx() & 0xFFFF) << c.name;
    }
}

} // namespace
