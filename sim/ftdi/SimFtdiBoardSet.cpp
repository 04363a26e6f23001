/*
 * Puts simulated boards into the process-wide FTDI registry and takes them out again. attach()
 * stores the id the registry gave next to the shared pointer; the other calls turn a board
 * reference back into that id before they ask the registry.
 */
#include "ftdi/SimFtdiBoardSet.h"

#include <dlfcn.h>

#include <stdexcept>

namespace {
FtdiSimRegistry* lookUp()
{
    auto entry = reinterpret_cast<FtdiSimRegistry* (*)()>(dlsym(RTLD_DEFAULT, "ftdiSimRegistry"));
    return entry ? entry() : nullptr;
}
} // namespace

SimFtdiBoardSet::SimFtdiBoardSet() : mRegistry(lookUp())
{
    if (!mRegistry)
        throw std::runtime_error("the libftdi1 stand-in is not loaded");
}

bool SimFtdiBoardSet::available() { return lookUp() != nullptr; }

void SimFtdiBoardSet::attach(const FtdiSimDeviceInfo& info, std::shared_ptr<SimFtdiBoard> board)
{
    int id = mRegistry->add(info, board);
    if (id <= 0)
        throw std::runtime_error("simulated FTDI board not registered");
    // Reached only with a positive id, which lets idOf() use 0 for "not in this set".
    mBoards.emplace_back(id, std::move(board));
}

int SimFtdiBoardSet::idOf(const SimFtdiBoard& board) const
{
    for (const auto& b : mBoards)
        if (b.second.get() == &board)
            return b.first;
    return 0;
}

void SimFtdiBoardSet::setPlugged(const SimFtdiBoard& board, bool plugged)
{
    // A board that is not in the set is ignored.
    if (int id = idOf(board))
        mRegistry->setPlugged(id, plugged);
}

void SimFtdiBoardSet::failReadsAfter(const SimFtdiBoard& board, long long bytes)
{
    if (int id = idOf(board))
        mRegistry->failReadsAfter(id, bytes);
}

bool SimFtdiBoardSet::isOpen(const SimFtdiBoard& board) const
{
    int id = idOf(board);
    return id && mRegistry->isOpen(id);
}

std::vector<SimFtdiBoard*> SimFtdiBoardSet::boards() const
{
    std::vector<SimFtdiBoard*> list;
    for (const auto& b : mBoards)
        list.push_back(b.second.get());
    return list;
}

void SimFtdiBoardSet::clear()
{
    for (const auto& b : mBoards)
        mRegistry->remove(b.first);
    mBoards.clear();
}
