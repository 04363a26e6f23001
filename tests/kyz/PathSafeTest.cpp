// Outside text made safe as one file-name component.
#include "runtime/PathSafe.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds outside strings through safeFileNamePart and compares each result with an exact expected
// name, then checks that over-long input comes back at the maximum length. Separators, control
// bytes and bytes above ASCII each become one underscore, while a leading dot or an empty string
// gains one.
TEST(PathSafe, KeepsOrdinaryNamesAndNeutralisesPathsAndControls)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"QuorDAQ3 KX7", "QuorDAQ3 KX7"},
        {"1F2E3D-a_b.c+d", "1F2E3D-a_b.c+d"},
        {"../../etc/passwd", "_.._.._etc_passwd"},
        {"..", "_.."},
        {".", "_."},
        {".hidden", "_.hidden"},
        {"", "_"},
        {"a/b\\c", "a_b_c"},
        {"x:y*z?\"<>|", "x_y_z_____"},
        {std::string("nu\0l", 4), "nu_l"},
        {"tab\there\nnew", "tab_here_new"},
        {"caf\xC3\xA9", "caf__"},
        {"del\x7F", "del_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(c.out, safeFileNamePart(c.in));
        // A name counts as safe exactly when the conversion leaves it unchanged.
        EXPECT_EQ(c.in == c.out, isSafeFileNamePart(c.in));
        EXPECT_EQ(std::string::npos, safeFileNamePart(c.in).find('/'));
    }
}

TEST(PathSafe, CutsLongNames)
{
    std::string longName(1000, 'a');
    EXPECT_EQ(SAFE_FILE_NAME_PART_MAX, safeFileNamePart(longName).size());
    EXPECT_EQ(SAFE_FILE_NAME_PART_MAX, safeFileNamePart("." + longName).size());
}

} // namespace
