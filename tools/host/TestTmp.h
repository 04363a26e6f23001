#pragma once
// Scratch files of the tests. Each build gives its suites a folder of their
// own in $RV_TEST_TMP; a test program started by hand writes below /tmp.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <stdlib.h>
#include <string>
#include <system_error>
#include <vector>

// The scratch root, made when missing.
inline std::string testTmpRoot()
{
    const char* base = std::getenv("RV_TEST_TMP");
    std::string root = base && *base ? base : "/tmp";
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    return root;
}

// A new folder "<root>/<prefix>-XXXXXX", removed with all it holds when the
// object goes: suites running at once never share a file, and none is left.
class TestScratchDir {
public:
    explicit TestScratchDir(const std::string& prefix)
    {
        const std::string pattern = testTmpRoot() + "/" + prefix + "-XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data()))
            throw std::runtime_error("cannot create a directory like " + pattern);
        mPath = buf.data();
    }
    ~TestScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(mPath, ec);
    }
    TestScratchDir(const TestScratchDir&) = delete;
    TestScratchDir& operator=(const TestScratchDir&) = delete;

    const std::string& path() const { return mPath; }
    std::string file(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};
