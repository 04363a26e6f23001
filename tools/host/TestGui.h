// The host's GUI object: records every message box it was shown and
// answers with a set value.
#ifndef RV_TESTHOST_TESTGUI_H
#define RV_TESTHOST_TESTGUI_H

#include "rv/ITarvo.h"
#include "rv/rvtypes.h"

#include <mutex>
#include <string>
#include <vector>

struct ShownMessage {
    std::string title;
    std::string text;
    u32 kind; // 3: warning
};

class TestGui : public rv::ITarvoGui {
public:
    int messageBox(const char* title, const char* text, u32 kind) override;

    std::vector<ShownMessage> messages() const;
    size_t count() const;
    // The last message shown (empty texts, kind 0 when none).
    ShownMessage last() const;
    void clear();
    // What messageBox returns (0 by default).
    void setAnswer(int answer);

private:
    mutable std::mutex mMutex;
    std::vector<ShownMessage> mMessages;
    int mAnswer = 0;
};

#endif // RV_TESTHOST_TESTGUI_H
