// A Brastel row on a simulated board: the board registered with the
// libftdi1 stand-in, a test host, and the device made and initialised the
// way the library does it.
#ifndef TESTS_BRASTEL_ROW_ROWRIG_H
#define TESTS_BRASTEL_ROW_ROWRIG_H

#include "brastel/row/SimRowBoard.h"
#include "ftdi/SimFtdiBoardSet.h"
#include "row/Mpx2DevRow.h"
#include "TestTarvo.h"

#include <vector>

struct RowRig {
    static constexpr const char* NAME = "Brastel Brastel KP7A 0 sn: 0077 A";

    explicit RowRig(uint8_t channels = 1) : board(boards.add<SimRowBoard>(NAME))
    {
        HwBrastel::Mpx2DevRow::setPowerSettleSeconds(0.001);
        board.setChannels(channels);
        board.setTimeScale(0.001);
    }
    ~RowRig()
    {
        if (dev)
            dev->destroy();
    }

    int init()
    {
        dev = new HwBrastel::Mpx2DevRow(NAME, &host, host.logsDir(), host.appDataPath("brastel.ini"), "A");
        dev->setEventFunc(&EventRecorder::callback, &host.devEvents());
        dev->setLogMsgFunc(&LogRecorder::callback, &host.devLog());
        return dev->initDevice();
    }

    void setParam(const char* name, int value) { dev->parameters()->get(name)->setI32(value); }

    // The counts one exposure adds to every chip: base + pixel % 7.
    static std::vector<u16> pattern(size_t chips, u16 base, u16 times = 1)
    {
        std::vector<u16> v(chips * 65536);
        for (size_t i = 0; i < v.size(); i++)
            v[i] = static_cast<u16>((base + (i % 65536) % 7) * times);
        return v;
    }

    std::vector<std::string> log() const { return TestTarvo::readLogTexts(host.logPath("brastel_0077.log")); }

    SimFtdiBoardSet boards;
    SimRowBoard& board;
    TestTarvo host{"row"};
    HwBrastel::Mpx2DevRow* dev = nullptr;
};

#endif // TESTS_BRASTEL_ROW_ROWRIG_H
