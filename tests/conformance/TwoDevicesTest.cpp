// Two devices: two devices of one kind, each with its own failure: their
// lastError() texts, read one after the other in one thread, stay apart.
#include "Conformance.h"
#include "HostCalls.h"

#include <cstdio>

using namespace conformance;

namespace {

class TwoDevices : public testing::TestWithParam<std::string> {};

// The first provocation after `skip` that the device refuses with a text
// other than `other`: its index, or -1.
int provoke(rv::IHwDevMpx* dev, int skip, const std::string& other, std::string* text)
{
    const std::vector<Provocation>& list = provocations();
    for (int i = 0; i < static_cast<int>(list.size()); i++) {
        if (i == skip)
            continue;
        Deadline d(list[i].name, RUN_BOUND);
        if (list[i].call(dev) < 0) {
            *text = errorText(dev);
            if (!text->empty() && *text != other)
                return i;
        }
    }
    return -1;
}

TEST_P(TwoDevices, LastErrorTextsStayApart)
{
    const std::string& kind = GetParam();
    setCurrent(kind, "two devices");
    Session s(kind, 2);
    rv::IHwDevMpx* a = s.dev(0);
    rv::IHwDevMpx* b = s.dev(1);
    if (!a || !b)
        GTEST_SKIP() << "two boards of the kind give " << s.devices().size() << " device(s)";
    std::string textA, textB;
    const int pa = provoke(a, -1, "", &textA);
    if (pa < 0)
        GTEST_SKIP() << "the device refuses none of the calls with a text";
    const int pb = provoke(b, pa, textA, &textB);
    if (pb < 0)
        GTEST_SKIP() << "the second device refuses no other call with a text of its own";
    char line[1024];
    std::snprintf(line, sizeof line, "%s / %s", a->lastError(), b->lastError());
    EXPECT_EQ(std::string(line), textA + " / " + textB)
        << "after " << provocations()[pa].name << " on the first device and " << provocations()[pb].name
        << " on the second";
}

CONFORMANCE_KINDS(TwoDevices);

} // namespace
