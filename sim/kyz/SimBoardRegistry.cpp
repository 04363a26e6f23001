/*
 * Ties the registration of a simulated FrontPanel board to object lifetime. Each
 * SimBoardRegistration owns one board and remembers whether registering worked; SimBoardSet keeps
 * these objects in order and releases them.
 */
#include "kyz/SimBoardRegistry.h"

SimBoardRegistration::SimBoardRegistration(std::shared_ptr<okSimBoard> board) : m_board(std::move(board))
{
    m_registered = okSim_registerBoard(m_board);
}

SimBoardRegistration::~SimBoardRegistration() { release(); }

SimBoardRegistration::SimBoardRegistration(SimBoardRegistration&& other) noexcept
    : m_board(std::move(other.m_board)), m_registered(other.m_registered)
{
    // The source must forget the registration, or its destructor would call release() for a board
    // it no longer owns.
    other.m_registered = false;
}

SimBoardRegistration& SimBoardRegistration::operator=(SimBoardRegistration&& other) noexcept
{
    if (this != &other) {
        // The board held so far is unregistered before its pointer is overwritten.
        release();
        m_board = std::move(other.m_board);
        m_registered = other.m_registered;
        other.m_registered = false;
    }
    return *this;
}

void SimBoardRegistration::release()
{
    if (m_registered && m_board)
        okSim_unregisterBoard(m_board.get());
    m_registered = false;
}

bool SimBoardSet::add(std::shared_ptr<okSimBoard> board)
{
    // The entry stays in the set even when registration fails, so size() and boards() include it.
    m_regs.emplace_back(std::move(board));
    return m_regs.back().registered();
}

bool SimBoardSet::remove(const okSimBoard& board)
{
    for (SimBoardRegistration& r : m_regs)
        if (r.board() == &board && r.registered()) {
            // The entry itself is kept, so references to the board remain valid.
            r.release();
            return true;
        }
    return false;
}

std::vector<okSimBoard*> SimBoardSet::boards() const
{
    std::vector<okSimBoard*> list;
    for (const SimBoardRegistration& r : m_regs)
        list.push_back(r.board());
    return list;
}

void SimBoardSet::clear()
{
    for (SimBoardRegistration& r : m_regs)
        r.release();
    m_regs.clear();
}
