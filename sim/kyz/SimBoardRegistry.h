// Scoped registration of simulated FrontPanel boards with the stand-in
// (okSimBoard.h), for tests and the example host: a board is attached while
// its registration object lives.
//
//     SimBoardSet boards;                                   // unregisters all at scope end
//     auto& b = boards.add<SimFpBoard>("1234ABCD", "QuorDAQ KR6");
//     boards.remove(b);                                     // "unplug" one
#ifndef SIM_SIMBOARDREGISTRY_H
#define SIM_SIMBOARDREGISTRY_H

#include "okSimBoard.h"

#include <memory>
#include <utility>
#include <vector>

// One board registered for the lifetime of this object.
class SimBoardRegistration {
public:
    SimBoardRegistration() = default;
    // Registers the board; registered() tells whether that worked (it fails
    // for a board or serial already registered).
    explicit SimBoardRegistration(std::shared_ptr<okSimBoard> board);
    ~SimBoardRegistration();
    SimBoardRegistration(SimBoardRegistration&& other) noexcept;
    SimBoardRegistration& operator=(SimBoardRegistration&& other) noexcept;
    SimBoardRegistration(const SimBoardRegistration&) = delete;
    SimBoardRegistration& operator=(const SimBoardRegistration&) = delete;

    bool registered() const { return m_registered; }
    okSimBoard* board() const { return m_board.get(); }
    // Unregisters now (idempotent); the board object stays alive while held.
    void release();

private:
    std::shared_ptr<okSimBoard> m_board;
    bool m_registered = false;
};

// A set of registered boards; every board still registered is unregistered
// when the set is destroyed or cleared.
class SimBoardSet {
public:
    SimBoardSet() = default;
    ~SimBoardSet() { clear(); }
    SimBoardSet(const SimBoardSet&) = delete;
    SimBoardSet& operator=(const SimBoardSet&) = delete;

    // Creates a board of type T with the given constructor arguments and
    // registers it. The reference stays valid until the set is cleared.
    template <typename T, typename... Args>
    T& add(Args&&... args)
    {
        auto board = std::make_shared<T>(std::forward<Args>(args)...);
        T& ref = *board;
        m_regs.emplace_back(std::move(board));
        return ref;
    }
    // Registers an existing board; false when registration failed.
    bool add(std::shared_ptr<okSimBoard> board);
    // Unregisters one board of the set (it stays alive until clear()).
    bool remove(const okSimBoard& board);
    void clear();
    size_t size() const { return m_regs.size(); }
    // The boards of the set, in the order added.
    std::vector<okSimBoard*> boards() const;

private:
    std::vector<SimBoardRegistration> m_regs;
};

#endif // SIM_SIMBOARDREGISTRY_H
