// Test helper: a simulated Timepix3 board registered with the FrontPanel
// stand-in and driven through its C operations, the way a host drives the
// real board (registers at peripheral << 24 | register, wire-in 0 data path,
// pipe-in 0x80 after the byte count, pipe-out 0xA0 in 1024-byte blocks).
#ifndef TESTS_SIM_SIMTPX3LINK_H
#define TESTS_SIM_SIMTPX3LINK_H

#include "kyz/SimBoardRegistry.h"
#include "kyz/tpx3/SimTpx3Board.h"
#include "TestTmp.h"
#include "okFrontPanel.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>
#include <unistd.h>

using Bytes = std::vector<uint8_t>;

// A firmware image file of that name in the test scratch folder.
inline std::string simTpx3Image(const std::string& name)
{
    // one folder per test program, removed when it ends: tests run in
    // parallel and must not rewrite an image another one is loading
    static const TestScratchDir dir("simtpx3-images");
    std::string path = dir.file(name);
    std::ofstream(path, std::ios::binary) << "simulated FPGA design";
    return path;
}

class Tpx3Link {
public:
    static constexpr uint32_t PINS_ON = 0x05; // power, out of reset, EnableIn

    explicit Tpx3Link(std::shared_ptr<SimTpx3Board> b, bool configure = true) : board(std::move(b)), reg(board)
    {
        h = okFrontPanel_Construct();
        openRc = okFrontPanel_OpenBySerial(h, board->serial().c_str());
        if (configure)
            configureRc =
                okFrontPanel_ConfigureFPGA(h, simTpx3Image(SimTpx3Board::firmwareImage(board->model())).c_str());
    }
    ~Tpx3Link() { okFrontPanel_Destruct(h); }
    Tpx3Link(const Tpx3Link&) = delete;
    Tpx3Link& operator=(const Tpx3Link&) = delete;

    int wire(int ep, uint32_t v)
    {
        int rc = okFrontPanel_SetWireInValue(h, ep, v, 0xFFFFFFFF);
        okFrontPanel_UpdateWireIns(h);
        return rc;
    }
    uint32_t wireOut(int ep)
    {
        okFrontPanel_UpdateWireOuts(h);
        return okFrontPanel_GetWireOutValue(h, ep);
    }
    int write(uint32_t perif, uint32_t r, uint32_t v) { return okFrontPanel_WriteRegister(h, perif << 24 | r, v); }
    uint32_t read(uint32_t perif, uint32_t r)
    {
        uint32_t v = 0xDEADBEEF;
        okFrontPanel_ReadRegister(h, perif << 24 | r, &v);
        return v;
    }
    size_t inFifo() { return size_t(read(2, 1)) * 4; }

    long send(const Bytes& data)
    {
        write(1, 0, static_cast<uint32_t>(data.size()));
        Bytes padded(data);
        padded.resize(std::max<size_t>(1024, (data.size() + 1023) / 1024 * 1024));
        return okFrontPanel_WriteToBlockPipeIn(h, 0x80, 1024, static_cast<long>(padded.size()), padded.data());
    }
    // Reads n bytes (in whole blocks, as the transport does) without waiting.
    Bytes readRaw(size_t n)
    {
        Bytes buf((n + 1023) / 1024 * 1024);
        long rc = okFrontPanel_ReadFromBlockPipeOut(h, 0xA0, 1024, static_cast<long>(buf.size()), buf.data());
        buf.resize(rc < 0 ? 0 : n);
        return buf;
    }
    // Waits (at most `timeout` s) until the FIFO holds n bytes, then reads them;
    // empty on time-out.
    Bytes receive(size_t n, double timeout = 2.0)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
        while (inFifo() < n) {
            if (std::chrono::steady_clock::now() > end)
                return {};
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return readRaw(n);
    }

    void selectChip() { wire(0, 0x104); }
    void powerUp(uint32_t chans = 1)
    {
        selectChip();
        write(4, 1, 0x07); // powered, in reset
        write(4, 1, PINS_ON);
        write(4, 2, chans);
    }
    void enableIn(bool on) { write(4, 1, on ? PINS_ON : PINS_ON & ~4u); }

    // A periphery command packet and, when replyBytes > 0, its answer.
    Bytes command(uint8_t code, uint8_t d1 = 0, uint8_t d2 = 0, size_t replyBytes = 8)
    {
        if (replyBytes)
            write(2, 0, static_cast<uint32_t>(replyBytes / 4));
        enableIn(true);
        send({0x00, 0xAA, 0, 0, 0, 0, code, d1, d2, 0x00});
        enableIn(false);
        Bytes r = replyBytes ? receive(replyBytes) : Bytes{};
        enableIn(true);
        return r;
    }
    // A matrix command frame; the answer is left in the FIFO.
    void matrix(uint8_t code, const Bytes& data, uint32_t outputWords = 2)
    {
        write(2, 0, outputWords);
        Bytes f = {0x00, 0x00, 0xAA, 0, 0, 0, 0, code};
        f.insert(f.end(), data.begin(), data.end());
        f.insert(f.end(), {0x00, 0x00});
        enableIn(true);
        send(f);
        enableIn(false);
    }

    // The stream check of the link set-up: 20 time-low requests must come
    // back as exactly 320 bytes of whole reply and acknowledge packets.
    bool streamAligned()
    {
        for (int i = 0; i < 20; i++)
            command(0x44, 0, 0, 0);
        size_t m = inFifo();
        write(2, 0, 0);
        Bytes b = readRaw(m);
        if (m != 320)
            return false;
        for (size_t at = 0; at < 320; at += 8) {
            bool data = b[at] == 0x44 && b[at + 1] == 0;
            bool ackp = b[at] == 0x71 && (b[at + 1] == 0x44 || b[at + 2] == 0);
            if (!data && !ackp)
                return false;
        }
        return true;
    }

    std::shared_ptr<SimTpx3Board> board;
    SimBoardRegistration reg;
    okFrontPanel_HANDLE h = nullptr;
    int openRc = -999;
    int configureRc = -999;
};

#endif // TESTS_SIM_SIMTPX3LINK_H
