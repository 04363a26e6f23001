// The ways a board's data path dies during a series of frames, for the kyz
// devices that read each frame before its frame event: the pipe-out fails,
// gives no answer or delivers a short block, from the start of the series
// or once a number of frames were read.
#ifndef TESTS_KYZ_DEADDATAPATH_H
#define TESTS_KYZ_DEADDATAPATH_H

#include "kyz/SimFpBoard.h"

#include <vector>

struct DeadDataPath {
    const char* what;
    long framesRead; // frames read before the path dies
    int code;        // the pipe-out's answer (>= 0: a short read of that many bytes)

    static std::vector<DeadDataPath> cases()
    {
        return {
            {"fails from the start", 0, int(ok_Failed)},
            {"no answer after frame 0", 1, int(ok_Timeout)},
            {"short after frame 0", 1, 100},
        };
    }
    // Kills the path when it dies before the series (call before the start).
    void beforeStart(SimFpBoard& board) const
    {
        if (framesRead == 0)
            kill(board);
    }
    // Kills the path when it dies after this frame (call from its event 1).
    void afterFrame(SimFpBoard& board, long frame) const
    {
        if (frame + 1 == framesRead)
            kill(board);
    }
    void kill(SimFpBoard& board) const { board.failCall(SimFpBoard::Call::PipeOut, code, 0); }
};

#endif // TESTS_KYZ_DEADDATAPATH_H
