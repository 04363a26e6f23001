#include "TestGui.h"

int TestGui::messageBox(const char* title, const char* text, u32 kind)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mMessages.push_back(ShownMessage{title ? title : "", text ? text : "", kind});
    return mAnswer;
}

std::vector<ShownMessage> TestGui::messages() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mMessages;
}

size_t TestGui::count() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mMessages.size();
}

ShownMessage TestGui::last() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mMessages.empty() ? ShownMessage{"", "", 0} : mMessages.back();
}

void TestGui::clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mMessages.clear();
}

void TestGui::setAnswer(int answer)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mAnswer = answer;
}
