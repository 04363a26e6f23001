// File helpers and matrix text files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TestTmp.h"
#include "runtime/FileUtils.h"

namespace {

// Runs the file helpers and the text-matrix reader and writer against real files. Each test works
// in its own scratch directory, which SetUp creates and TearDown removes; both rely on helpers
// that are themselves under test, so a fault in deleteFileDir or createDirs can fail tests on
// other subjects. Input is mostly laid down by the fixture's own stream helpers and results are
// read back the same way, so a reader and a writer with matching mistakes cannot hide each other.
// Return codes are compared as exact numbers, which makes them part of the contract the tests hold
// in place.
class FileUtilsTest : public ::testing::Test {
protected:
    // The test name and process id keep tests and parallel runs apart. A directory left by an
    // earlier run with the same id is removed first; that result is ignored because -1 for a
    // missing path is the normal case. The ASSERT stops the test body from running without a
    // directory.
    void SetUp() override
    {
        const std::string root = testTmpRoot();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = root + "/fileutils_" + info->name() + "_" + std::to_string(getpid());
        deleteFileDir(dir);
        ASSERT_EQ(0, createDirs(dir.c_str()));
    }
    // Runs even when the body stopped at an ASSERT, so a test that takes permissions away must
    // give them back before it ends.
    void TearDown() override { deleteFileDir(dir); }

    std::string path(const std::string& name) const { return dir + "/" + name; }
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before the caller goes on. Existing content is replaced.
    static void write(const std::string& p, const std::string& text)
    {
        std::ofstream(p, std::ios::binary) << text;
    }
    // A missing file reads as "", just like an empty one; tests that need to tell them apart also
    // ask fileExists or getFileSize.
    static std::string read(const std::string& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static bool isDir(const std::string& p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }

    // Has no trailing slash, so tests add "/" themselves or go through path().
    std::string dir;
};

TEST_F(FileUtilsTest, FileOpensClosesAndToleratesNullPath)
{
    std::string p = path("a.txt");
    {
        // The inner block ends the File's life, which closes it and flushes "hello". Without it
        // the text could still sit in the stdio buffer when read() opens the same path.
        File f(p.c_str(), "w");
        ASSERT_NE(nullptr, static_cast<FILE*>(f));
        fputs("hello", f);
    }
    EXPECT_EQ("hello", read(p));
    // A failed open shows as a null FILE* inside the object, so callers have to test it before
    // use.
    File none(nullptr, "r");
    EXPECT_EQ(nullptr, static_cast<FILE*>(none));
    File missing(path("missing").c_str(), "r");
    EXPECT_EQ(nullptr, static_cast<FILE*>(missing));
}

TEST_F(FileUtilsTest, ExistenceAndSize)
{
    std::string p = path("s.bin");
    write(p, std::string(1234, 'x'));
    EXPECT_TRUE(fileExists(p));
    EXPECT_TRUE(fileExists(dir.c_str()));
    EXPECT_FALSE(fileExists(path("nope")));
    EXPECT_FALSE(fileExists(static_cast<const char*>(nullptr)));
    // Missing files and directories both give -1, which leaves 0 free to mean a file that is
    // really empty.
    EXPECT_EQ(1234, getFileSize(p.c_str()));
    EXPECT_EQ(-1, getFileSize(path("nope").c_str()));
    EXPECT_EQ(-1, getFileSize(dir.c_str())); // opens, but has no byte size

    File f(p.c_str(), "rb");
    EXPECT_EQ(0, fseek64(f, 1000, SEEK_SET));
    EXPECT_EQ(1000, ftell64(f));
}

TEST_F(FileUtilsTest, PathSplitting)
{
    // Only a dot in the last path component counts: "dir.d/file" has no extension, and "a.tar.gz"
    // yields just what follows its last dot. No extension, a trailing dot and a null path all give
    // "" and not null, so the result can be compared directly.
    EXPECT_STREQ("rbf", getFileExt("/opt/fw/kyztpx3.rbf"));
    EXPECT_STREQ("", getFileExt("/opt/dir.d/file"));
    EXPECT_STREQ("", getFileExt("file"));
    EXPECT_STREQ("", getFileExt(nullptr));
    EXPECT_STREQ("", getFileExt("name."));
    EXPECT_STREQ("gz", getFileExt("a.tar.gz"));

    // The result is what stands before the last slash. "/file.txt" therefore gives "", the same as
    // a name without a directory, and "a/" gives "a".
    EXPECT_EQ("", getFileDir("file.txt"));
    EXPECT_EQ("", getFileDir("/file.txt"));
    EXPECT_EQ("/a/b", getFileDir("/a/b/c.txt"));
    EXPECT_EQ("a", getFileDir("a/"));
}

TEST_F(FileUtilsTest, CreateFilePathMakesDirectoriesButNotTheFile)
{
    // Everything before the last slash is treated as directories, and the last component is left
    // for the caller to create.
    std::string p = dir + "/one/two/three/file.dat";
    EXPECT_EQ(0, createFilePath(p.c_str()));
    EXPECT_TRUE(isDir(dir + "/one/two/three"));
    EXPECT_FALSE(fileExists(p));
    EXPECT_EQ(0, createFilePath(p.c_str())); // existing directories are fine
    EXPECT_EQ(-1, createFilePath(nullptr));
    EXPECT_EQ(0, createFilePath("no_slash_here")); // creates nothing
    EXPECT_FALSE(fileExists("no_slash_here"));
}

TEST_F(FileUtilsTest, CreateFilePathHandlesPathsLongerThan1024)
{
    std::string p = dir;
    // Each round adds 101 characters, so the path ends between 3000 and 3100 long. That is past a
    // 1024-byte buffer but below Linux's 4096-byte path limit, and each 100-character name stays
    // under the usual limit of 255.
    while (p.size() < 3000)
        p += "/" + std::string(100, 'd');
    std::string file = p + "/f.txt";
    EXPECT_EQ(0, createFilePath(file.c_str()));
    // Relative to the scratch dir so the check itself is not limited by PATH_MAX.
    EXPECT_TRUE(isDir(p)) << p.size();
}

TEST_F(FileUtilsTest, CreateDirsMakesEveryLevelAndIsRepeatable)
{
    std::string p = dir + "/logs/a/b";
    EXPECT_EQ(0, createDirs(p.c_str()));
    EXPECT_TRUE(isDir(p));
    EXPECT_EQ(0, createDirs(p.c_str()));
    // A trailing slash must not be taken as one more, empty level.
    std::string trailing = dir + "/x/y/";
    EXPECT_EQ(0, createDirs(trailing.c_str()));
    EXPECT_TRUE(isDir(dir + "/x/y"));
    EXPECT_EQ(-1, createDirs(nullptr));
    // Unlike createDirs, which accepts an existing directory with 0, the single-level createDir
    // reports it as a failure.
    EXPECT_EQ(-1, createDir(dir.c_str())); // already there
}

TEST_F(FileUtilsTest, BinaryReadWrite)
{
    std::string p = path("b.bin");
    unsigned char data[5] = {1, 2, 3, 4, 5};
    // The last argument chooses appending: 5 bytes written afresh plus the first 2 again make the
    // 7 checked below.
    EXPECT_EQ(0, writeBinary(p.c_str(), data, 5, false));
    EXPECT_EQ(0, writeBinary(p.c_str(), data, 2, true));
    EXPECT_EQ(7, getFileSize(p.c_str()));
    unsigned char back[7] = {};
    EXPECT_EQ(0, readBinary(p.c_str(), back, 7));
    EXPECT_EQ(0, memcmp(back, "\1\2\3\4\5\1\2", 7));
    unsigned char more[8] = {};
    // The file holds 7 bytes, so asking for 8 is a short read with its own code, distinct from the
    // -1 for a file that cannot be opened.
    EXPECT_EQ(-2, readBinary(p.c_str(), more, 8));
    EXPECT_EQ(-1, readBinary(path("nope").c_str(), more, 1));
    EXPECT_EQ(-1, writeBinary((dir + "/no/such/dir/f").c_str(), data, 1, false));
    // /dev/full opens normally but refuses data with "no space left". Five bytes fit in a stdio
    // buffer, so a buffered writer sees this error only if it also checks the flush or close.
    EXPECT_EQ(-3, writeBinary("/dev/full", data, 5, false));
}

TEST_F(FileUtilsTest, GetlineReadsLinesOfAnyLength)
{
    std::string p = path("lines.txt");
    std::string longLine(1000, 'L');
    write(p, "short\n" + longLine + "\n\nlast");
    File f(p.c_str(), "r");
    // This getline takes the file first, unlike the POSIX one. A null buffer with size 0 asks it
    // to allocate; the buffer then belongs to the caller, who passes it back for each line and
    // frees it once at the end.
    char* buf = nullptr;
    size_t size = 0;
    // The count includes the newline, so "short" gives 6 and the blank line further down gives 1.
    // The last line has no newline and gives 4.
    EXPECT_EQ(6, getline(f, &buf, &size));
    EXPECT_STREQ("short\n", buf);
    EXPECT_EQ(120u, size);
    EXPECT_EQ(1001, getline(f, &buf, &size));
    EXPECT_EQ(longLine + "\n", buf);
    // 1001 characters and the terminator need 1002 bytes. Growing may move the buffer, which is
    // why its address is passed and not its value.
    EXPECT_GE(size, 1002u);
    EXPECT_EQ(1, getline(f, &buf, &size));
    EXPECT_EQ(4, getline(f, &buf, &size));
    EXPECT_STREQ("last", buf);
    EXPECT_EQ(-1, getline(f, &buf, &size));
    free(buf);

    // Cleared first so that EINVAL can only come from the call below.
    errno = 0;
    EXPECT_EQ(-1, getline(f, nullptr, &size));
    EXPECT_EQ(EINVAL, errno);
}

TEST_F(FileUtilsTest, GetlineOnEmptyFileFreesWhatItAllocated)
{
    std::string p = path("empty.txt");
    write(p, "");
    File f(p.c_str(), "r");
    char* buf = nullptr;
    size_t size = 0;
    // A first read that finds nothing takes back its own allocation and resets both variables, so
    // there is nothing to free here.
    EXPECT_EQ(-1, getline(f, &buf, &size));
    EXPECT_EQ(nullptr, buf);
    EXPECT_EQ(0u, size);
}

TEST_F(FileUtilsTest, GetlineGrowsACallerHeapBuffer)
{
    std::string p = path("grow.txt");
    std::string line(300, 'z');
    write(p, line + "\nx\n");
    File f(p.c_str(), "r");
    size_t size = 100;
    // Has to come from malloc, since getline may reallocate it and the caller later frees whatever
    // pointer it gets back.
    char* buf = static_cast<char*>(malloc(size));
    // The line needs 302 bytes with its newline and terminator: 200 is still too small, 400 is
    // enough. The short line after it reuses the same buffer.
    EXPECT_EQ(301, getline(f, &buf, &size));
    EXPECT_EQ(line + "\n", buf);
    EXPECT_EQ(400u, size); // 100 -> 200 -> 400
    EXPECT_EQ(2, getline(f, &buf, &size));
    free(buf);
}

TEST_F(FileUtilsTest, LineCounting)
{
    std::string p = path("count.txt");
    // Four lines: "a", an empty one, two blanks, and "b" without a newline. Skipping empty lines
    // drops only the second, because blanks count as content, which leaves 3.
    write(p, "a\n\n  \nb");
    EXPECT_EQ(4u, getNumberOfLinesInFile(p.c_str(), false));
    EXPECT_EQ(3u, getNumberOfLinesInFile(p.c_str(), true));
    EXPECT_EQ(0u, getNumberOfLinesInFile(path("nope").c_str(), false));
}

TEST_F(FileUtilsTest, MatchMask)
{
    // The table pins the mask rules: '*' takes any run, even an empty one, '?' needs exactly one
    // character and does not take a dot, case matters, and the mask must cover the whole name.
    // "mississippi" with "*sip*" forces a retry: the first "si" is followed by 's', so the matcher
    // has to go back and let '*' take more.
    struct Case {
        const char* name;
        const char* mask;
        bool match;
    } cases[] = {
        {"fw.rbf", "*.rbf", true},      {".rbf", "*.rbf", true},      {"fw.rbf.bak", "*.rbf", false},
        {"a.b.rbf", "*.rbf", true},     {"ab", "a?b", false},         {"axb", "a?b", true},
        {"a.b", "a?b", false},          {"", "*", true},              {"anything.at.all", "*", true},
        {"", "", true},                 {"x", "", false},             {"abc", "a**c", true},
        {"abc", "a*b*c*", true},        {"Fw.RBF", "*.rbf", false},   {"mississippi", "*sip*", true},
        {"mississippi", "m*iss*ppi", true}, {"abcd", "a*d?", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.match, matchMask(c.name, c.mask)) << c.name << " ~ " << c.mask;
}

TEST_F(FileUtilsTest, ListFilesInDirFiltersByMaskAndType)
{
    write(path("a.rbf"), "1");
    write(path("b.rbf"), "2");
    write(path("c.txt"), "3");
    ASSERT_EQ(0, createDirs(path("d.rbf").c_str()));

    // The entry already present must survive, since results are appended. Callers that reuse a
    // vector clear it themselves, as done below.
    std::vector<std::string> names{"kept"};
    // The first flag keeps regular files only, which drops the directory d.rbf; the second puts
    // the directory in front of each name. Sorting is needed because directory order is not
    // defined.
    EXPECT_EQ(0, listFilesInDir(dir.c_str(), "*.rbf", true, false, names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"a.rbf", "b.rbf", "kept"}), names);

    names.clear();
    EXPECT_EQ(0, listFilesInDir(dir.c_str(), "*.rbf", false, true, names));
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{path("a.rbf"), path("b.rbf"), path("d.rbf")}), names);

    names.clear();
    EXPECT_EQ(0, listFilesInDir(dir.c_str(), "*", false, false, names));
    EXPECT_EQ(4u, names.size()); // no "." or ".."
    EXPECT_EQ(-5, listFilesInDir(path("nope").c_str(), "*", false, false, names));
}

TEST_F(FileUtilsTest, CopyFile)
{
    std::string src = path("src.bin");
    std::string data;
    // Since 7 is odd, i * 7 runs through all 256 byte values before repeating. The very first byte
    // is zero, so a copy that treated the data as a C string would come out empty.
    for (int i = 0; i < 200000; ++i)
        data += static_cast<char>(i * 7);
    write(src, data);
    EXPECT_EQ(0, copyFile(src.c_str(), path("dst.bin").c_str()));
    EXPECT_EQ(data, read(path("dst.bin")));

    write(path("empty"), "");
    // Nothing is written for an empty source, yet the destination must still be created.
    EXPECT_EQ(0, copyFile(path("empty").c_str(), path("empty2").c_str()));
    EXPECT_TRUE(fileExists(path("empty2")));
    EXPECT_EQ(0, getFileSize(path("empty2").c_str()));
}

TEST_F(FileUtilsTest, CopyingAFileOntoItselfKeepsIt)
{
    std::string src = path("tree");
    createDirs((src + "/sub").c_str());
    write(src + "/f", "keep me");
    write(src + "/sub/g", "and me");
    // Opening the destination for writing would truncate the source before it was read. "/./"
    // makes the two paths differ as text, and the hard link below is another name altogether, so
    // comparing strings cannot detect the same file.
    EXPECT_EQ(0, copyFile((src + "/f").c_str(), (src + "/./f").c_str()));
    EXPECT_EQ("keep me", read(src + "/f"));
    ASSERT_EQ(0, link((src + "/f").c_str(), path("hard").c_str()));
    EXPECT_EQ(0, copyFile((src + "/f").c_str(), path("hard").c_str()));
    EXPECT_EQ("keep me", read(src + "/f"));
    EXPECT_EQ(0, copyFileDir(src, src));
    EXPECT_EQ("keep me", read(src + "/f"));
    EXPECT_EQ("and me", read(src + "/sub/g"));
}

TEST_F(FileUtilsTest, CopyFileReportsAnUnreadableSourceAndKeepsTheDestination)
{
    write(path("dst"), "precious");
    // The source has to be opened before the destination is truncated, or a mistyped source name
    // would cost the user the old file.
    EXPECT_EQ(-1, copyFile(path("nope").c_str(), path("dst").c_str()));
    EXPECT_EQ("precious", read(path("dst")));
    // A directory opens but cannot be read.
    EXPECT_EQ(-1, copyFile(dir.c_str(), path("dst2").c_str()));
    EXPECT_EQ(-1, copyFile(path("dst").c_str(), (dir + "/no/such/dir/f").c_str()));
    // A copy whose data cannot be stored must not report success, even if the error turns up only
    // when buffers are flushed.
    EXPECT_EQ(-1, copyFile(path("dst").c_str(), "/dev/full"));
}

TEST_F(FileUtilsTest, CopyFileDirCopiesTheTreeAndReportsFailures)
{
    std::string src = path("tree");
    createDirs((src + "/sub/deeper").c_str());
    createDirs((src + "/empty").c_str());
    write(src + "/top.txt", "top");
    write(src + "/sub/mid.txt", "mid");
    write(src + "/sub/deeper/low.txt", "low");
    // The target is relative to the link's own directory. Since read() follows links and top.txt
    // is copied too, the check below accepts either a copied link or a copy of its content.
    ASSERT_EQ(0, symlink("top.txt", (src + "/link.txt").c_str()));

    std::string dst = path("copy");
    // The trailing slash on the source must not change the names built below the destination.
    EXPECT_EQ(0, copyFileDir(src + "/", dst));
    EXPECT_EQ("top", read(dst + "/top.txt"));
    EXPECT_EQ("mid", read(dst + "/sub/mid.txt"));
    EXPECT_EQ("low", read(dst + "/sub/deeper/low.txt"));
    EXPECT_EQ("top", read(dst + "/link.txt"));
    EXPECT_FALSE(fileExists(dst + "/empty")); // empty directories are not reproduced

    EXPECT_EQ(-1, copyFileDir(path("nope"), path("copy2")));
    // A destination that cannot be written is a failure, not a success.
    write(path("blocker"), "file in the way");
    // The destination is a regular file, so no directory or file can be made beneath it.
    EXPECT_EQ(-1, copyFileDir(src, path("blocker")));
}

TEST_F(FileUtilsTest, CopyFileDirIntoItsOwnTreeCopiesEachFileOnce)
{
    std::string src = path("tree");
    createDirs((src + "/a").c_str());
    createDirs((src + "/b").c_str());
    write(src + "/f", "f");
    write(src + "/a/g", "g");
    // "b" is listed after "a" and "f" have been copied into it.
    EXPECT_EQ(0, copyFileDir(src, src + "/b/copy"));
    EXPECT_EQ("f", read(src + "/b/copy/f"));
    EXPECT_EQ("g", read(src + "/b/copy/a/g"));
    EXPECT_FALSE(fileExists(src + "/b/copy/b"));
}

TEST_F(FileUtilsTest, CopyFileDirReportsAnUnlistableDirectory)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root";
    std::string src = path("tree");
    createDirs((src + "/locked").c_str());
    write(src + "/locked/f", "x");
    // Mode 0 lets the parent still list "locked" but stops anyone except root from opening it. An
    // EXPECT follows, not an ASSERT, so the mode is restored even on failure and TearDown can
    // remove the tree.
    chmod((src + "/locked").c_str(), 0);
    EXPECT_EQ(-1, copyFileDir(src, path("copy")));
    chmod((src + "/locked").c_str(), 0700);
}

TEST_F(FileUtilsTest, DeleteFileDir)
{
    std::string tree = path("tree");
    createDirs((tree + "/a/b/c").c_str());
    write(tree + "/a/f1", "1");
    write(tree + "/a/b/c/f2", "2");
    // A directory can be removed only once it is empty, so the contents have to go first, deepest
    // level foremost.
    EXPECT_EQ(0, deleteFileDir(tree));
    EXPECT_FALSE(fileExists(tree));

    write(path("single"), "x");
    EXPECT_EQ(0, deleteFileDir(path("single")));
    EXPECT_FALSE(fileExists(path("single")));
    EXPECT_EQ(-1, deleteFileDir(path("nope")));
}

TEST_F(FileUtilsTest, IsFilesEqual)
{
    write(path("e1"), "");
    write(path("e2"), "");
    EXPECT_TRUE(isFilesEqual(path("e1").c_str(), path("e2").c_str(), 16));
    write(path("a"), "0123456789abcdef0123");
    write(path("b"), "0123456789abcdef0123");
    // Differs from "a" only in the last of 20 bytes. With blocks of 16 that byte is in a partial
    // block of 4, with blocks of 3 in one of 2, so a comparison that ignored the remainder would
    // call the files equal.
    write(path("c"), "0123456789abcdef012X");
    write(path("d"), "0123");
    for (size_t block : {1u, 3u, 16u, 4096u}) {
        EXPECT_TRUE(isFilesEqual(path("a").c_str(), path("b").c_str(), block)) << block;
        EXPECT_FALSE(isFilesEqual(path("a").c_str(), path("c").c_str(), block)) << block;
    }
    // "d" is a prefix of "a": matching bytes are not enough, the lengths have to agree too.
    EXPECT_FALSE(isFilesEqual(path("a").c_str(), path("d").c_str(), 16));
    EXPECT_FALSE(isFilesEqual(path("a").c_str(), path("nope").c_str(), 16));
}

// ---------------------------------------------------------------- matrix files

TEST_F(FileUtilsTest, MatrixU16RoundTripWithRows)
{
    std::string p = path("m.txt");
    uint16_t data[4] = {1, 2, 3, 65535};
    // The arguments after the data are the element count, the row width and the append flag. A
    // full row ends in a newline in place of the separating space.
    ASSERT_EQ(0, writeAsciiMatrix(p.c_str(), DT_U16, data, 4, 2, false));
    EXPECT_EQ("1 2\n3 65535\n", read(p));
    // Starting at 9 shows that both values are really set by the call.
    size_t w = 9, h = 9;
    EXPECT_EQ(0, getAsciiMatrixDimensions(p.c_str(), &w, &h));
    EXPECT_EQ(2u, w);
    EXPECT_EQ(2u, h);
    uint16_t back[4] = {};
    EXPECT_EQ(0, readAsciiMatrix(p.c_str(), DT_U16, 4, back));
    EXPECT_EQ(0, memcmp(data, back, sizeof data));

    // Width 0 means no row breaks: each number is followed by a space and no newline is written.
    // The result still measures as one row of four.
    ASSERT_EQ(0, writeAsciiMatrix(p.c_str(), DT_U16, data, 4, 0, false));
    EXPECT_EQ("1 2 3 65535 ", read(p));
    EXPECT_EQ(0, getAsciiMatrixDimensions(p.c_str(), &w, &h));
    EXPECT_EQ(4u, w);
    EXPECT_EQ(1u, h);

    // Appending continues at the exact end of the file. The earlier text ended in a space and not
    // a newline, so the new row joins the same line.
    ASSERT_EQ(0, writeAsciiMatrix(p.c_str(), DT_U16, data, 2, 2, true));
    EXPECT_EQ("1 2 3 65535 1 2\n", read(p));
}

TEST_F(FileUtilsTest, MatrixTextsOfEveryType)
{
    std::string p = path("t.txt");
    uint8_t bytes[3] = {0, 10, 255};
    int16_t i16[3] = {-1, 0, 32767};
    uint16_t u16[2] = {10, 65535};
    // Written as a subtraction because 2147483648 does not fit an int, so the minimum cannot be
    // written directly as an int literal.
    int32_t i32[2] = {-2147483647 - 1, 7};
    uint32_t u32[2] = {0, 4294967295u};
    float f[2] = {1.5f, -0.25f};
    double d[2] = {3.14159265, -2.0};
    // Hexadecimal text has two digits per byte of the element, zero-padded, with negatives in
    // two's complement: -1 as a 16-bit value is FFFF.
    struct Case {
        _DataType type;
        void* data;
        size_t count;
        const char* dec;
        const char* hex; // null: hexadecimal refused
    } cases[] = {
        {DT_BYTE, bytes, 3, "0 10 255\n", "00 0A FF\n"},
        {DT_I16, i16, 3, "-1 0 32767\n", "FFFF 0000 7FFF\n"},
        {DT_U16, u16, 2, "10 65535\n", "000A FFFF\n"},
        {DT_I32, i32, 2, "-2147483648 7\n", "80000000 00000007\n"},
        {DT_U32, u32, 2, "0 4294967295\n", "00000000 FFFFFFFF\n"},
        {DT_FLOAT, f, 2, "1.500000 -0.250000\n", nullptr},
        {DT_DOUBLE, d, 2, "3.141593 -2.000000\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        ASSERT_EQ(0, writeAsciiMatrix(p.c_str(), c.type, c.data, c.count, c.count, false));
        EXPECT_EQ(c.dec, read(p));
        // Floats are written but not read back: readAsciiMatrix refuses DT_FLOAT with -4, as a
        // later test checks, while doubles are accepted.
        if (c.type != DT_FLOAT) {
            // Eight bytes per element is enough for the widest type here, and the 0xAA filling
            // makes an element that was never stored stand out.
            std::vector<unsigned char> back(c.count * 8, 0xAA);
            EXPECT_EQ(0, readAsciiMatrix(p.c_str(), c.type, c.count, back.data()));
            size_t elem = rv::dataTypeSize(c.type);
            if (c.type == DT_DOUBLE)
                EXPECT_DOUBLE_EQ(3.141593, reinterpret_cast<double*>(back.data())[0]);
            else
                EXPECT_EQ(0, memcmp(c.data, back.data(), c.count * elem));
        }
        // If the type is refused, this text must survive, which proves that the type is checked
        // before the file is opened for writing.
        write(p, "keep");
        if (c.hex) {
            ASSERT_EQ(0, writeAsciiMatrixHex(p.c_str(), c.type, c.data, c.count, c.count, false));
            EXPECT_EQ(c.hex, read(p));
        } else {
            EXPECT_EQ(-4, writeAsciiMatrixHex(p.c_str(), c.type, c.data, c.count, c.count, false));
            EXPECT_EQ("keep", read(p));
        }
    }
}

TEST_F(FileUtilsTest, MatrixReadStoresLowBitsAndAcceptsAnyWhiteSpace)
{
    std::string p = path("r.txt");
    write(p, "256\t-1\r\n  70000\n\n3");
    uint8_t b[4];
    EXPECT_EQ(0, readAsciiMatrix(p.c_str(), DT_BYTE, 4, b));
    // Values out of range keep their low bits: 256 becomes 0, -1 becomes 255, and 70000 = 273 *
    // 256 + 112 becomes 112. In 16 bits, 70000 - 65536 leaves 4464.
    EXPECT_EQ((std::vector<int>{0, 255, 112, 3}), (std::vector<int>{b[0], b[1], b[2], b[3]}));
    uint16_t u[4];
    EXPECT_EQ(0, readAsciiMatrix(p.c_str(), DT_U16, 4, u));
    EXPECT_EQ(65535, u[1]);
    EXPECT_EQ(4464, u[2]);
    int16_t s[4];
    EXPECT_EQ(0, readAsciiMatrix(p.c_str(), DT_I16, 4, s));
    EXPECT_EQ(-1, s[1]);
}

TEST_F(FileUtilsTest, MatrixBadInputGetsItsCodeAndDestroysNothing)
{
    std::string p = path("m.txt");
    write(p, "1 2 3 4\n");
    // The 77 is a marker. The file has four numbers for five places, so the call fails with -2
    // after storing those four and must leave the fifth alone; a failed read can thus leave the
    // buffer partly changed.
    uint16_t back[5] = {0, 0, 0, 0, 77};
    EXPECT_EQ(-2, readAsciiMatrix(p.c_str(), DT_U16, 5, back));
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 77}), (std::vector<int>{back[0], back[1], back[2], back[3], back[4]}));
    EXPECT_EQ(-4, readAsciiMatrix(p.c_str(), DT_FLOAT, 4, back));
    EXPECT_EQ(-1, readAsciiMatrix(path("nope").c_str(), DT_U16, 4, back));

    write(p, "1 2 x 4");
    // Text that is no number ends the reading, with the same code as a file that is too short.
    EXPECT_EQ(-2, readAsciiMatrix(p.c_str(), DT_U16, 4, back));

    // An unsupported type leaves an existing file as it was and creates none.
    write(p, "precious");
    for (int type : {0, 6, 7, 10, 11, 12, 200}) {
        EXPECT_EQ(-4, writeAsciiMatrix(p.c_str(), static_cast<_DataType>(type), back, 4, 2, false)) << type;
        EXPECT_EQ(-4, writeAsciiMatrixHex(p.c_str(), static_cast<_DataType>(type), back, 4, 2, false)) << type;
    }
    EXPECT_EQ("precious", read(p));
    EXPECT_EQ(-4, writeAsciiMatrix(path("new.txt").c_str(), DT_BOOL, back, 4, 2, false));
    EXPECT_FALSE(fileExists(path("new.txt")));

    EXPECT_EQ(-1, writeAsciiMatrix((dir + "/no/dir/m").c_str(), DT_U16, back, 4, 2, false));
    EXPECT_EQ(-3, writeAsciiMatrix("/dev/full", DT_U16, back, 4, 2, false));
}

TEST_F(FileUtilsTest, MatrixDimensionsOfOddFiles)
{
    std::string p = path("d.txt");
    // Empty lines before and after the data are not rows, and a fraction counts as one number.
    write(p, "\n\n1.5 2 3\n4 5 6\n\n");
    size_t w = 0, h = 0;
    EXPECT_EQ(0, getAsciiMatrixDimensions(p.c_str(), &w, &h));
    EXPECT_EQ(3u, w);
    EXPECT_EQ(2u, h);
    write(p, "1 2 abc 4\n   \n");
    EXPECT_EQ(0, getAsciiMatrixDimensions(p.c_str(), &w, &h));
    // Counting stops at "abc", so the 4 behind it does not add to the width.
    EXPECT_EQ(2u, w);
    EXPECT_EQ(2u, h); // a line of blanks is not empty
    // A matrix written as one line: each number is counted once, not after
    // a fresh scan of the rest of the line.
    std::vector<uint32_t> row(500000, 7);
    ASSERT_EQ(0, writeAsciiMatrix(p.c_str(), DT_U32, row.data(), row.size(), 0, false));
    const time_t begin = time(nullptr);
    EXPECT_EQ(0, getAsciiMatrixDimensions(p.c_str(), &w, &h));
    EXPECT_EQ(row.size(), w);
    EXPECT_EQ(1u, h);
    // The line is about a million bytes. Rescanning its rest for each of the 500,000 numbers would
    // touch some 2.5e11 bytes, while one pass is quick; the wide limit leaves room for slow
    // machines and the one-second clock.
    EXPECT_LT(time(nullptr) - begin, 20);
    // Nonzero on entry, so the zeros must come from the call. A missing file counts as 0 by 0 with
    // return code 0, whereas readAsciiMatrix gives -1 for it.
    w = h = 7;
    EXPECT_EQ(0, getAsciiMatrixDimensions(path("nope").c_str(), &w, &h));
    EXPECT_EQ(0u, w);
    EXPECT_EQ(0u, h);
}

} // namespace
