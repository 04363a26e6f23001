#include "tandrel/tpx3/SimTandrelTpx3Board.h"

#include <chrono>

using Lock = std::lock_guard<std::recursive_mutex>;

SimTandrelTpx3Board::SimTandrelTpx3Board() { mChip.setSixBytePackets(true); }

double SimTandrelTpx3Board::now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void SimTandrelTpx3Board::setSyncNever(bool on) { Lock l(mutex()); mSyncNever = on; }
void SimTandrelTpx3Board::setSyncAfter(unsigned configurations) { Lock l(mutex()); mSyncAfter = configurations; }
void SimTandrelTpx3Board::setSyncErrors(uint16_t bits) { Lock l(mutex()); mSyncErrors = bits & 0x0700; }
void SimTandrelTpx3Board::setReadoutEnd(ReadoutEnd end) { Lock l(mutex()); mEnd = end; }
size_t SimTandrelTpx3Board::lostBytes() const { Lock l(mutex()); return mLost; }

void SimTandrelTpx3Board::registerWritten(uint8_t perif, uint8_t addr, uint16_t value)
{
    if (perif == 1 && addr == 1) {
        bool power = value & 1;
        if (power != mChip.powered()) {
            mChip.setPowered(power, now());
            mPllSeen = false;
        }
        mChip.setReset(value & 2);
    }
}

uint16_t SimTandrelTpx3Board::registerValue(uint8_t perif, uint8_t addr)
{
    if (perif == 1 && addr == 4) {
        const uint16_t mask = reg(1, 2) & 7;
        const bool synced = !mSyncNever && mChip.answers() && mConfigurations >= mSyncAfter && mConfigurations;
        return uint16_t((synced ? 0 : mask) | mSyncErrors);
    }
    return reg(perif, addr);
}

void SimTandrelTpx3Board::chipBlock(const std::vector<uint8_t>& block)
{
    SimTandrelBoard::chipBlock(block);
    const uint16_t pins = reg(1, 1);
    if ((pins & 4) || !mChip.answers())
        return; // enable-in high, power off or reset: the chip does not listen
    std::vector<uint8_t> out;
    mChip.input(block.data(), block.size(), now(), out);
    const uint8_t cmd = block.size() > 6 ? block[6] : 0;
    if (block.size() == 10 && cmd == 0x20) {
        mPllSeen = true;
    } else if (block.size() == 10 && cmd == 0x10 && mPllSeen) {
        mConfigurations++;
    } else if (block.size() == 10 && cmd == 0xE0) {
        const uint8_t extra[6] = {0x71, 0xEF, 0, 0, 0, 0};
        out.insert(out.end(), extra, extra + 6);
    } else if (block.size() > 10 && cmd == 0xA0) {
        if (mEnd == END_MARK) {
            const uint8_t end[6] = {0x71, 0xA0, 0, 0, 0, 0};
            out.insert(out.end(), end, end + 6);
        } else if (mEnd == END_FF) {
            out.insert(out.end(), 6, 0xFF);
        }
    }
    const uint8_t sense = mChip.periphery().senseDac;
    if (sense == 0x1C || sense == 0x1D) {
        double code = mChip.dacOutVoltage() * 4096.0 / 2.048 + 0.5;
        setAdc(0, uint16_t(code > 4095 ? 4095 : code));
    }
    if (reg(1, 3) == 1 && (reg(1, 2) & 7))
        toHost(out);
    else
        mLost += out.size();
}
