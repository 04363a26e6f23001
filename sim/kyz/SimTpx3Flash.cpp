/*
 * Emulates a serial flash as a byte-driven state machine and, separately, packs parameter entries
 * into the block such a flash can hold. select() clears the state of one selection, transfer()
 * takes the first byte as the command and collects address and data, and deselect() runs finish(),
 * where commands change the memory or the write-enable latch. The latch, the busy count and the
 * memory outlive a selection, so a host sends write enable in a selection of its own before each
 * erase or program.
 */
#include "kyz/SimTpx3Flash.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr size_t SECTOR = 65536;
constexpr size_t PAGE = 256;

void putBe32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    v[at] = static_cast<uint8_t>(x >> 24);
    v[at + 1] = static_cast<uint8_t>(x >> 16);
    v[at + 2] = static_cast<uint8_t>(x >> 8);
    v[at + 3] = static_cast<uint8_t>(x);
}
} // namespace

SimTpx3SpiFlash::SimTpx3SpiFlash(size_t size, std::array<uint8_t, 3> id) : m_mem(size, 0xFF), m_id(id) {}

void SimTpx3SpiFlash::setContents(size_t address, const std::vector<uint8_t>& data)
{
    if (address >= m_mem.size())
        return;
    // Data that would run past the end is cut, not wrapped: 10 bytes written at size - 4 store
    // only the first 4.
    size_t n = std::min(data.size(), m_mem.size() - address);
    std::copy_n(data.begin(), n, m_mem.begin() + static_cast<long>(address));
}

void SimTpx3SpiFlash::erase() { std::fill(m_mem.begin(), m_mem.end(), 0xFF); }

void SimTpx3SpiFlash::select()
{
    // A second select() without deselect() first completes the open selection, so its erase or
    // program still takes effect.
    if (m_selected)
        finish();
    m_selected = true;
    m_index = 0;
    m_cmd = 0;
    m_addr = 0;
    m_program.clear();
}

uint8_t SimTpx3SpiFlash::transfer(uint8_t in)
{
    if (!m_selected)
        return 0xFF;
    size_t i = m_index++;
    if (i == 0) {
        m_cmd = in;
        if (m_cmd == 0x03)
            m_readCommands++;
        if (m_cmd == 0x06)
            m_pendingWren = true;
        return 0xFF;
    }
    switch (m_cmd) {
    case 0x9F: return i <= 3 ? m_id[i - 1] : 0x00;
    case 0x05: {
        // Only status bytes use up the busy count: with m_busyReads at 3, three of them report bit
        // 0 set and the fourth reports it clear.
        uint8_t status = static_cast<uint8_t>((m_busy || m_staysBusy ? 1 : 0) | (m_writeEnabled ? 2 : 0));
        if (m_busy)
            m_busy--;
        return status;
    }
    case 0x03:
    case 0x02:
    case 0xD8:
        if (i <= 3) {
            m_addr = (m_addr << 8 | in) & 0xFFFFFF;
            return 0xFF;
        }
        if (m_cmd == 0x03) {
            // Addresses beyond the memory read as 0xFF; the address wraps at 24 bits, not at the
            // memory size.
            uint8_t v = m_addr < m_mem.size() ? m_mem[m_addr] : 0xFF;
            m_addr = (m_addr + 1) & 0xFFFFFF;
            return v;
        }
        // Data is only collected here, and bytes after the first 256 are dropped; finish() writes
        // it.
        if (m_cmd == 0x02 && m_program.size() < PAGE)
            m_program.push_back(in);
        return 0xFF;
    default: return 0xFF;
    }
}

void SimTpx3SpiFlash::deselect()
{
    if (!m_selected)
        return;
    finish();
    m_selected = false;
}

uint64_t SimTpx3SpiFlash::readDataBytes() const
{
    uint64_t n = 0;
    // Each size includes the command and three address bytes, so a 260-byte selection counts 256
    // data bytes and one that ends within the address counts 0.
    for (size_t s : m_readSizes)
        n += s > 4 ? s - 4 : 0;
    return n;
}

void SimTpx3SpiFlash::clearCounts()
{
    m_erases = 0;
    m_programs = 0;
    m_readCommands = 0;
    m_readSizes.clear();
}

void SimTpx3SpiFlash::finish()
{
    if (m_cmd == 0x03 && m_index > 0)
        m_readSizes.push_back(m_index);
    if (m_pendingWren) {
        m_writeEnabled = true;
        m_pendingWren = false;
        return;
    }
    if (m_cmd == 0x04 && m_index > 0) {
        m_writeEnabled = false;
        return;
    }
    // Chip erase has no address, so it must be tested before the four-byte minimum below, which
    // would reject it.
    if (m_cmd == 0xC7 && m_index > 0 && m_writeEnabled && !m_busy && !m_staysBusy) {
        std::fill(m_mem.begin(), m_mem.end(), 0xFF);
        m_erases++;
    } else if (m_index < 4 || !m_writeEnabled || m_busy || m_staysBusy) {
        return;
    } else if (m_cmd == 0xD8) {
        // Any address inside a sector erases the whole sector: 0x012345 gives start 0x010000.
        size_t start = m_addr / SECTOR * SECTOR;
        if (start < m_mem.size())
            std::fill_n(m_mem.begin() + static_cast<long>(start), std::min(SECTOR, m_mem.size() - start), 0xFF);
        m_erases++;
    } else if (m_cmd == 0x02) {
        size_t page = m_addr / PAGE * PAGE;
        size_t off = m_addr % PAGE;
        for (size_t k = 0; k < m_program.size(); k++) {
            // With off = 250 and 10 data bytes, the first 6 land at 250 to 255 of the page and the
            // last 4 at its bytes 0 to 3.
            size_t a = page + (off + k) % PAGE;
            if (a < m_mem.size())
                m_mem[a] &= m_program[k];
        }
        m_programs++;
    } else {
        return;
    }
    // Reached only after an accepted erase or program; a rejected one returns earlier and leaves
    // the latch set.
    m_writeEnabled = false;
    m_busy = m_busyReads;
}

// ---- Parameter block -----------------------------------------------------------------

SimTpx3IbmdEntry SimTpx3IbmdEntry::f32(const std::string& name, float v)
{
    SimTpx3IbmdEntry e{name, 8, std::vector<uint8_t>(sizeof v)};
    std::memcpy(e.value.data(), &v, sizeof v);
    return e;
}

SimTpx3IbmdEntry SimTpx3IbmdEntry::u8(const std::string& name, uint8_t v) { return {name, 1, {v}}; }

SimTpx3IbmdEntry SimTpx3IbmdEntry::text(const std::string& name, const std::string& v, size_t size)
{
    // The value always has `size` bytes: shorter text is padded with zeros, longer text is cut and
    // then has no terminating zero.
    SimTpx3IbmdEntry e{name, 11, std::vector<uint8_t>(size, 0)};
    std::copy_n(v.begin(), std::min(size, v.size()), e.value.begin());
    return e;
}

std::vector<uint8_t> simTpx3IbmdBlock(const std::vector<SimTpx3IbmdEntry>& entries, uint32_t version)
{
    std::vector<uint8_t> table;
    std::vector<uint8_t> dataArea;
    for (const SimTpx3IbmdEntry& e : entries) {
        size_t at = table.size();
        table.resize(at + 30, 0);
        std::copy_n(e.name.begin(), std::min<size_t>(25, e.name.size()), table.begin() + static_cast<long>(at));
        table[at + 25] = e.type;
        putBe32(table, at + 26, static_cast<uint32_t>(e.value.size()));
        if (e.value.size() <= 10) {
            table.insert(table.end(), e.value.begin(), e.value.end());
        } else {
            table.resize(at + 34);
            // The offset counts from the start of the data area, so the first value stored there
            // gets 0.
            putBe32(table, at + 30, static_cast<uint32_t>(dataArea.size()));
            dataArea.insert(dataArea.end(), e.value.begin(), e.value.end());
        }
    }
    std::vector<uint8_t> block(16, 0);
    block[0] = 0x49;
    block[1] = 0x42;
    block[2] = 0x4D;
    block[3] = 0x44;
    putBe32(block, 4, version);
    // The total leaves out the 16-byte header: the default entries make a 198-byte table and 40
    // data bytes, so this field is 238 and the block has 254 bytes.
    putBe32(block, 8, static_cast<uint32_t>(table.size() + dataArea.size()));
    putBe32(block, 12, static_cast<uint32_t>(table.size()));
    block.insert(block.end(), table.begin(), table.end());
    block.insert(block.end(), dataArea.begin(), dataArea.end());
    return block;
}

std::vector<SimTpx3IbmdEntry> simTpx3DefaultIbmdEntries()
{
    return {SimTpx3IbmdEntry::f32("BiasMin", 0.0f),
            SimTpx3IbmdEntry::f32("BiasMax", 100.0f),
            SimTpx3IbmdEntry::f32("BiasCoeff", 1.0f),
            SimTpx3IbmdEntry::u8("BiasVoltChannel", 14),
            SimTpx3IbmdEntry::u8("BiasCurChannel", 15),
            SimTpx3IbmdEntry::text("BoardInfo", "Simulated Timepix3 readout board", 40)};
}
