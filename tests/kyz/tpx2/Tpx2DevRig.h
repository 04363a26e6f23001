// A Timepix2 board device on a simulated board (KQ2 or KB8) with the test
// host, the firmware image in place and event and log recorders installed.
// The board records the short pipe-in transfers to the chip and can fail a
// chip command or a TPX2 register write on request.
#ifndef TESTS_KYZ_TPX2DEVRIG_H
#define TESTS_KYZ_TPX2DEVRIG_H

#include "kyz/SimBoardRegistry.h"
#include "kyz/tpx2/SimTpx2Board.h"
#include "TestTarvo.h"
#include "tpx2/Tpx2Dev.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RecordingTpx2Board : public SimTpx2Board {
public:
    using SimTpx2Board::SimTpx2Board;

    // Chip packets with this command fail at the pipe (-1: none).
    void failCommand(int cmd)
    {
        std::lock_guard<std::recursive_mutex> l(mutex());
        m_failCmd = cmd;
    }
    // Writes to this TPX2 register fail (-1: none).
    void failTpx2Register(int reg)
    {
        std::lock_guard<std::recursive_mutex> l(mutex());
        m_failReg = reg;
    }
    // Pipe-in transfers to the chip of at most 64 bytes, oldest first.
    std::vector<std::vector<uint8_t>> packets() const
    {
        std::lock_guard<std::recursive_mutex> l(mutex());
        return m_packets;
    }
    void clearPackets()
    {
        std::lock_guard<std::recursive_mutex> l(mutex());
        m_packets.clear();
    }
    // Values written to one register, oldest first.
    std::vector<uint32_t> writesTo(uint32_t perif, uint32_t reg) const
    {
        std::vector<uint32_t> out;
        for (const auto& w : registerWrites())
            if (w.first == regAddr(perif, reg))
                out.push_back(w.second);
        return out;
    }

protected:
    int onPipeIn(int endpoint, const uint8_t* data, size_t bytes) override
    {
        if ((wireIn(WIRE_DATA_PERIF) & 0xFF) == PERIF_TPX2 && bytes >= 3) {
            if (m_failCmd >= 0 && data[0] == m_failCmd && data[1] == m_failCmd)
                return ok_Failed;
            if (bytes <= 64)
                m_packets.emplace_back(data, data + bytes);
        }
        return SimTpx2Board::onPipeIn(endpoint, data, bytes);
    }
    int onRegisterWrite(uint32_t address, uint32_t value) override
    {
        if (m_failReg >= 0 && address == regAddr(PERIF_TPX2, static_cast<uint32_t>(m_failReg)))
            return ok_Failed;
        return SimTpx2Board::onRegisterWrite(address, value);
    }

private:
    int m_failCmd = -1;
    int m_failReg = -1;
    std::vector<std::vector<uint8_t>> m_packets;
};

struct Tpx2DevRig {
    explicit Tpx2DevRig(unsigned variant_ = 0, const std::string& deviceID = std::string(), bool image = true)
        : host("tpx2dev"), board(boards.add<RecordingTpx2Board>(variant_, std::string(), deviceID)),
          variant(variant_)
    {
        if (image)
            TestTarvo::writeFile(host.appPath(SimTpx2Board::firmwareImage()), "bitstream");
        board.setTimeScale(1e-3);
        board.setChipIdWord(0x12345);
    }
    ~Tpx2DevRig() { dev.reset(); }

    HwKyz::Tpx2Dev& make()
    {
        dev.reset();
        dev = std::make_unique<HwKyz::Tpx2Dev>(board.serial(), board.boardDeviceID(), host.logsDir(),
                                               host.appDataPath("kyz.ini"), &host, variant);
        dev->setEventFunc(&EventRecorder::callback, &host.devEvents());
        dev->setLogMsgFunc(&LogRecorder::callback, &host.devLog());
        return *dev;
    }
    int init()
    {
        make();
        return dev->initDevice();
    }
    HwKyz::Tpx2CmdMgr& cmd() { return *dev->cmdMgr(); }
    std::string debugLog() const { return TestTarvo::readFile(dev->debugLogPath()); }
    void setOpm(u8 opm)
    {
        rv::_Tpx2Config cfg{};
        cfg.opm = opm;
        ASSERT_EQ(0, dev->setConfig(cfg));
    }

    TestTarvo host;
    SimBoardSet boards;
    RecordingTpx2Board& board;
    unsigned variant;
    std::unique_ptr<HwKyz::Tpx2Dev> dev;
};

#endif // TESTS_KYZ_TPX2DEVRIG_H
