// Copies of a text that another thread may change, handed to a caller as a
// C string: one copy per calling thread and per object, valid until that
// thread's next call on the same object. Two objects read one after the other
// in one statement (printf("%s / %s", a->lastError(), b->lastError())) thus
// keep their own texts.
#ifndef RV_THREADTEXTCOPY_H
#define RV_THREADTEXTCOPY_H

#include <map>
#include <mutex>
#include <string>
#include <thread>

class ThreadTextCopy {
public:
    // Copies text (the caller holds the lock that guards it) into the
    // calling thread's slot and returns that slot's characters.
    const char* copy(const std::string& text) const
    {
        std::lock_guard<std::mutex> lk(mLock);
        std::string& slot = mCopies[std::this_thread::get_id()];
        slot = text;
        return slot.c_str();
    }

private:
    mutable std::mutex mLock;
    mutable std::map<std::thread::id, std::string> mCopies;
};

#endif // RV_THREADTEXTCOPY_H
