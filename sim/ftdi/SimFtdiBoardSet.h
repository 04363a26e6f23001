// Scoped registration of simulated FTDI boards with the libftdi1 stand-in
// (ftdiSim.h), for tests and the example host: a board is attached while
// the set lives.
//
//     SimFtdiBoardSet boards;
//     auto& b = boards.add<SimPacketBoard>("Brastel Ovarin KH2");
//     boards.setPlugged(b, false);                     // unplug it
//
// The registry is looked up by name in the process, so the stand-in may be
// linked or loaded with global scope before the set is made; without it the
// constructor throws std::runtime_error.
#ifndef SIM_SIMFTDIBOARDSET_H
#define SIM_SIMFTDIBOARDSET_H

#include "ftdi/SimFtdiBoard.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

class SimFtdiBoardSet {
public:
    SimFtdiBoardSet();
    ~SimFtdiBoardSet() { clear(); }
    SimFtdiBoardSet(const SimFtdiBoardSet&) = delete;
    SimFtdiBoardSet& operator=(const SimFtdiBoardSet&) = delete;

    // True when the stand-in is in the process (the constructor would not throw).
    static bool available();

    // A board of type T (constructor arguments after the identity) listed as
    // the device `info`; the reference stays valid while the set holds it.
    template <typename T, typename... Args>
    T& add(const FtdiSimDeviceInfo& info, Args&&... args)
    {
        auto board = std::make_shared<T>(std::forward<Args>(args)...);
        T& ref = *board;
        attach(info, std::move(board));
        return ref;
    }
    // The same under VID:PID 0x0403:0x6010 with the given description.
    template <typename T, typename... Args>
    T& add(const std::string& description, Args&&... args)
    {
        FtdiSimDeviceInfo info;
        info.description = description;
        return add<T>(info, std::forward<Args>(args)...);
    }

    void setPlugged(const SimFtdiBoard& board, bool plugged);
    // Reads of the board fail once `bytes` more bytes have been read
    // (negative: never).
    void failReadsAfter(const SimFtdiBoard& board, long long bytes);
    bool isOpen(const SimFtdiBoard& board) const;
    // The boards of the set, in the order added.
    std::vector<SimFtdiBoard*> boards() const;
    // Unregisters every board.
    void clear();
    FtdiSimRegistry* registry() const { return mRegistry; }

private:
    void attach(const FtdiSimDeviceInfo& info, std::shared_ptr<SimFtdiBoard> board);
    int idOf(const SimFtdiBoard& board) const;

    FtdiSimRegistry* mRegistry = nullptr;
    std::vector<std::pair<int, std::shared_ptr<SimFtdiBoard>>> mBoards;
};

#endif // SIM_SIMFTDIBOARDSET_H
