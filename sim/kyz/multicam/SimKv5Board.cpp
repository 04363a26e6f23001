/*
 * Adds a batch count and injected faults to a one-chip Timepix board. Writes to the ACQ start
 * register advance m_batches, and the read hooks compare it with the batch numbers armed by the
 * setters to fail a read, raise a state bit or take the board away. Calls that no fault stops are
 * answered by SimTpxBoard.
 */
#include "kyz/multicam/SimKv5Board.h"

#include <cstdio>

SimKv5Board::SimKv5Board(std::string serial, unsigned number)
    : SimTpxBoard(std::move(serial), deviceIdOf(number)), m_number(number)
{
    setChips(1);
    setTestCounts(static_cast<uint16_t>(number), true);
    scaleTransferTimeout(true);
}

std::string SimKv5Board::deviceIdOf(unsigned number)
{
    char id[40];
    std::snprintf(id, sizeof id, "Quorlen KV5RJ: %04u", number);
    return id;
}

void SimKv5Board::failBatch(long k, bool always)
{
    // The mode is stored before k, so a read that sees the new k also sees its mode.
    m_failAlways = always;
    m_failBatch = k;
}

void SimKv5Board::triggerTimeoutAfter(long k) { m_trgTimeoutAfter = k; }

void SimKv5Board::unplugAt(long k) { m_unplugAt = k; }

int SimKv5Board::onRegisterWrite(uint32_t address, uint32_t value)
{
    if (address == regAddr(PERIF_ACQ, ACQ_START))
        m_batches++;
    if (address == regAddr(PERIF_ACQ, ACQ_STG)) {
        // trigger word in bits 8-23: 0x20 master, 0x100 always trigger. The
        // slaves follow the master's trigger out, which runs with the set-up;
        // only a master without always-trigger waits for fireTrigger().
        const uint32_t word = value >> 8;
        const bool waits = (word & 0x20) && !(word & 0x100);
        // The base class gets bits 8-9 rewritten: a waiting master's 0x2001 goes down as 0x2101.
        // setReg() then restores the host's own value.
        int rc = SimTpxBoard::onRegisterWrite(address, waits ? (value | 0x100u) : (value & ~0x300u));
        setReg(address, value);
        return rc;
    }
    return SimTpxBoard::onRegisterWrite(address, value);
}

int SimKv5Board::onRegisterRead(uint32_t address, uint32_t& value)
{
    int rc = SimTpxBoard::onRegisterRead(address, value);
    const long k = m_trgTimeoutAfter;
    // Batch k has started once m_batches is k + 1.
    if (rc == ok_NoError && address == regAddr(PERIF_ACQ, ACQ_STATE) && k != NEVER && m_batches > k)
        value |= 1u << 30;
    return rc;
}

long SimKv5Board::onPipeOut(int endpoint, uint8_t* data, size_t length)
{
    if (endpoint == PIPE_OUT) {
        const long batch = m_batches - 1; // the batch being read
        const long gone = m_unplugAt;
        if (gone != NEVER && batch >= gone) {
            refuseOpen(true);
            unplug();
            return ok_Timeout;
        }
        const long fail = m_failBatch;
        // NEVER equals the batch number before the first START (0 - 1), so it must be excluded. A
        // one-time fault disarms itself before returning.
        if (fail != NEVER && (batch == fail || (m_failAlways && batch > fail))) {
            if (!m_failAlways)
                m_failBatch = NEVER;
            return ok_Timeout;
        }
    }
    return SimTpxBoard::onPipeOut(endpoint, data, length);
}
