// The simulated four-chip board, where a test can make chosen registers read
// a fixed word (answers the board's own model never gives) or fail.
#ifndef TESTS_KYZTPX3_ANSWERINGQUADBOARD_H
#define TESTS_KYZTPX3_ANSWERINGQUADBOARD_H

#include "kyz/tpx3/SimTpx3QuadBoard.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

class AnsweringQuadBoard : public SimTpx3QuadBoard {
public:
    using SimTpx3QuadBoard::SimTpx3QuadBoard;
    // Reads of address give value, or fail with code when it is not ok_NoError.
    void answer(uint32_t address, uint32_t value, int code = ok_NoError)
    {
        std::lock_guard<std::recursive_mutex> l(mutex());
        m_answers[address] = {value, code};
    }

protected:
    int onRegisterRead(uint32_t address, uint32_t& value) override
    {
        const auto it = m_answers.find(address);
        if (it == m_answers.end())
            return SimTpx3QuadBoard::onRegisterRead(address, value);
        if (it->second.second != ok_NoError)
            return it->second.second;
        value = it->second.first;
        return ok_NoError;
    }

private:
    std::map<uint32_t, std::pair<uint32_t, int>> m_answers;
};

#endif // TESTS_KYZTPX3_ANSWERINGQUADBOARD_H
