// Settings files: parsing, typed getters, changes and byte-exact saving.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "TestTmp.h"
#include "runtime/FileUtils.h"
#include "runtime/IniFile.h"

namespace {

// Gives each test a scratch directory of its own and a settings file path inside it. SetUp creates
// the directory before the test body, and TearDown deletes it with its contents. A test either
// parses text through loaded(), which goes through write(), or builds an IniFile itself and
// compares what save() produced with read(). Both helpers open files in binary mode, so "\r\n" and
// "\n" stay distinct.
class IniFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string root = testTmpRoot();
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The test name and the process id keep directories apart when several test processes
        // share one root.
        dir = root + "/inifile_" + info->name() + "_" + std::to_string(getpid());
        // A process id can come round again, so leftovers of an aborted run are removed first.
        deleteFileDir(dir);
        ASSERT_EQ(0, createDirs(dir.c_str()));
        file = dir + "/test.ini";
    }
    void TearDown() override { deleteFileDir(dir); }

    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a following load() opens it.
    void write(const std::string& text) const { std::ofstream(file, std::ios::binary) << text; }
    std::string read(const std::string& p) const
    {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        // An empty file inserts no characters and sets failbit on ss, but str() still returns the
        // empty string.
        ss << in.rdbuf();
        return ss.str();
    }
    IniFile loaded(const std::string& text) const
    {
        write(text);
        IniFile ini(file.c_str(), "=");
        // EXPECT and not ASSERT, because fatal assertions of GoogleTest work only in functions
        // returning void.
        EXPECT_EQ(0, ini.load(nullptr));
        return ini;
    }

    std::string dir;
    std::string file;
};

TEST_F(IniFileTest, MissingFileGivesMinus5AndDefaults)
{
    IniFile ini((dir + "/absent.ini").c_str(), "=");
    // The item is set before the failing load() to show that even a load that cannot open its file
    // drops the earlier contents.
    ini.set("Settings", "DebugLog", "1");
    EXPECT_EQ(-5, ini.load(nullptr));
    EXPECT_EQ("Cannot open file " + dir + "/absent.ini", ini.lastError());
    EXPECT_FALSE(ini.itemExists("Settings", "DebugLog")); // cleared
    EXPECT_TRUE(ini.getBool("Settings", "DebugLog", true));
    EXPECT_EQ(7, ini.getInt("Settings", "X", 7));
    EXPECT_DOUBLE_EQ(2.5, ini.getDouble("Settings", "X", 2.5));
    EXPECT_EQ("def", ini.get("Settings", "X", "def"));
    EXPECT_EQ(0, ini.getSectionCount());

    // A directory exists as a path but is no settings file. It gives the same code and message as
    // a missing file.
    IniFile notAFile(dir.c_str(), "=");
    EXPECT_EQ(-5, notAFile.load());
    EXPECT_EQ("Cannot open file " + dir, notAFile.lastError());
}

TEST_F(IniFileTest, ItemsBeforeAnyHeaderBelongToBang)
{
    IniFile ini = loaded("DebugLog=1\n[Settings]\nDebugLog=0\n");
    EXPECT_TRUE(ini.getBool("!", "DebugLog", false));
    EXPECT_FALSE(ini.getBool("Settings", "DebugLog", true));
}

TEST_F(IniFileTest, HeadersAndLineEnds)
{
    // Blanks around a header line are dropped, while those between the brackets belong to the
    // name. The name is what lies between the first and the last character: "[Settin" gives
    // "Setti", and "[]" gives the empty name, which is a valid section.
    IniFile ini = loaded("  [Settings]  \r\n"
                         "A=1\r\n"
                         "[Settin\n"
                         "B=2\n"
                         "[]\n"
                         "C=3\n"
                         "[ spaced name ]\n"
                         "D=4\n"
                         "[\n"
                         "\n"
                         "   \r\n");
    EXPECT_EQ("1", ini.get("Settings", "A", ""));
    EXPECT_EQ("2", ini.get("Setti", "B", "")); // the last character is always dropped
    EXPECT_EQ("3", ini.get("", "C", ""));
    EXPECT_EQ("4", ini.get(" spaced name ", "D", ""));
    EXPECT_TRUE(ini.itemExists(" spaced name ", "[")); // a lone "[" is an item
    // The item exists with an empty value, so the default "x" is not used.
    EXPECT_EQ("", ini.get(" spaced name ", "[", "x"));
}

TEST_F(IniFileTest, KeysAndValuesAreKeptAsRead)
{
    // A line is split at its first delimiter, so "Key=a=b" gives the key "Key" and the value
    // "a=b". Neither side is trimmed, and a line starting with ";" or "#" is an ordinary item.
    IniFile ini = loaded("[S]\n"
                         "Key=a=b\n"
                         "Empty=\n"
                         "=novalue\n"
                         "Spaced = 5\n"
                         "Lead=  5\n"
                         "NoDelimiter\n"
                         "; comment=1\n"
                         "#x=2\n"
                         "Tab=\tv\t\n");
    EXPECT_EQ("a=b", ini.get("S", "Key", ""));
    EXPECT_EQ("", ini.get("S", "Empty", "x"));
    // get() returns the stored empty text, but getInt() finds no digits in it and falls back to
    // the default.
    EXPECT_EQ(9, ini.getInt("S", "Empty", 9));
    EXPECT_EQ("novalue", ini.get("S", "", ""));
    EXPECT_EQ(1, ini.getInt("S", "Spaced", 1)); // the stored key is "Spaced "
    EXPECT_EQ(5, ini.getInt("S", "Spaced ", 1));
    // The number parser skips leading blanks, although the stored text keeps them, as the next
    // check shows.
    EXPECT_EQ(5, ini.getInt("S", "Lead", 1));
    EXPECT_EQ("  5", ini.get("S", "Lead", ""));
    EXPECT_TRUE(ini.itemExists("S", "NoDelimiter"));
    EXPECT_EQ("1", ini.get("S", "; comment", ""));
    EXPECT_EQ("2", ini.get("S", "#x", ""));
    EXPECT_EQ("\tv\t", ini.get("S", "Tab", ""));
}

TEST_F(IniFileTest, TypedGetters)
{
    IniFile ini = loaded("[S]\n"
                         "hex=0x1F\nHEX=0X1F\nmixed=12abc\nletters=abc\nneg=-3\nbig=0xFFFFFFFF\n"
                         "dhex=0x10\nexp=1.5e3\n"
                         "t1=true\nt2=1\nf1=True\nf2= true\nf3=yes\nf4=0\n");
    EXPECT_EQ(31, ini.getInt("S", "hex", 0));
    // Only the lower-case prefix "0x" selects hexadecimal. "0X1F" is read as decimal and stops at
    // the "X", which gives 0 and not the default 5.
    EXPECT_EQ(0, ini.getInt("S", "HEX", 5));
    EXPECT_EQ(12, ini.getInt("S", "mixed", 0));
    // Text without a leading number gives the default, whereas "12abc" above gives its leading 12.
    EXPECT_EQ(42, ini.getInt("S", "letters", 42));
    EXPECT_EQ(-3, ini.getInt("S", "neg", 0));
    // 0xFFFFFFFF is 4294967295, and its 32 bits read as a signed int are -1.
    EXPECT_EQ(-1, ini.getInt("S", "big", 0));
    EXPECT_EQ(42, ini.getInt("S", "missing", 42));
    EXPECT_DOUBLE_EQ(16.0, ini.getDouble("S", "dhex", 0));
    EXPECT_DOUBLE_EQ(1500.0, ini.getDouble("S", "exp", 0));
    EXPECT_DOUBLE_EQ(0.5, ini.getDouble("S", "letters", 0.5));

    EXPECT_TRUE(ini.getBool("S", "t1", false));
    EXPECT_TRUE(ini.getBool("S", "t2", false));
    // Only the exact texts "true" and "1" count as true. The default here is true, so these checks
    // show that an existing item with other text gives false and not the default. "f2" fails
    // because of its leading blank.
    for (const char* key : {"f1", "f2", "f3", "f4"})
        EXPECT_FALSE(ini.getBool("S", key, true)) << key;
    EXPECT_TRUE(ini.getBool("S", "missing", true));
}

TEST_F(IniFileTest, DuplicateKeysLastWins)
{
    IniFile ini = loaded("[S]\nk=1\nother=x\nk=2\n");
    EXPECT_EQ(2, ini.getInt("S", "k", 0));
    auto keys = ini.getSectionKeys("S");
    EXPECT_EQ((std::vector<std::string>{"other", "k"}), keys); // order of the last occurrence
}

TEST_F(IniFileTest, SectionCountAndSectionItems)
{
    IniFile ini = loaded("[A]\nz=1\ny=2\n[Empty]\n[A]\nx=3\n");
    EXPECT_EQ(3, ini.getSectionCount()); // header lines, repeats and empty sections included
    // Both [A] blocks feed one section, and the order runs on across them, so x, the third item,
    // has order 2.
    auto items = ini.getSectionItems("A");
    ASSERT_EQ(3u, items.size());
    EXPECT_EQ("z", items[0].key);
    EXPECT_EQ("y", items[1].key);
    EXPECT_EQ("x", items[2].key);
    EXPECT_EQ(2, items[2].order);

    ini.set("B", "k", 5);
    // After a change the count no longer comes from header lines: A and B hold items, [Empty] does
    // not, so 3 becomes 2.
    EXPECT_EQ(2, ini.getSectionCount()); // distinct sections holding items
    ini.set("A", "new", 1.5);
    EXPECT_EQ("1.5", ini.get("A", "new", ""));
    EXPECT_EQ((std::vector<std::string>{"z", "y", "x", "new"}), ini.getSectionKeys("A"));
    // Changing an item with set() leaves it in place, unlike a repeated key in a loaded file,
    // which moves to its last occurrence.
    ini.set("A", "z", "changed");
    EXPECT_EQ("z", ini.getSectionKeys("A")[0]); // keeps its order

    ini.remove("A", "y");
    EXPECT_FALSE(ini.itemExists("A", "y"));
    ini.removeSection("A");
    EXPECT_TRUE(ini.getSectionItems("A").empty());
    EXPECT_EQ(1, ini.getSectionCount());
    ini.set("", "k", "v"); // a section with the empty name counts too
    EXPECT_EQ(2, ini.getSectionCount());
}

TEST_F(IniFileTest, SaveWritesByteExactText)
{
    IniFile ini(file.c_str(), "=");
    // B is set before A, yet the file starts with [A], since sections are written sorted by name.
    // Headers and items end in "\r\n", but the empty line between two sections is a bare "\n".
    ini.set("B", "k", "v");
    ini.set("A", "k", "v");
    ASSERT_EQ(0, ini.save(nullptr));
    EXPECT_EQ("[A]\r\nk=v\r\n\n[B]\r\nk=v\r\n", read(file));

    IniFile empty((dir + "/empty.ini").c_str(), "=");
    ASSERT_EQ(0, empty.save(nullptr));
    EXPECT_EQ("", read(dir + "/empty.ini"));

    EXPECT_EQ(-5, ini.save((dir + "/no/such/dir.ini").c_str()));
    // /dev/full is a Linux device that opens normally and refuses writes for lack of space. With
    // buffered output such an error may show only at the flush or close.
    EXPECT_EQ(-5, ini.save("/dev/full")); // a failed write is not a success
}

TEST_F(IniFileTest, LoadSaveRoundTrip)
{
    // Within [Settings] b comes before a, but the saved text has a first: items are sorted by key
    // too.
    IniFile ini = loaded("top=1\n\n[Settings]\nb=2\na\n[Settings|x]\nk=v\n");
    std::string out = dir + "/out.ini";
    ASSERT_EQ(0, ini.save(out.c_str()));
    // "!" sorts first and its items stand without a header; a line without a
    // delimiter comes back with one.
    EXPECT_EQ("top=1\r\n\n[Settings]\r\na=\r\nb=2\r\n\n[Settings|x]\r\nk=v\r\n", read(out));
    IniFile again(out.c_str(), "=");
    ASSERT_EQ(0, again.load());
    EXPECT_EQ("2", again.get("Settings", "b", ""));
    // The item written without a header returns to the "!" section, so the saved form can be
    // loaded again without loss.
    EXPECT_EQ("1", again.get("!", "top", ""));
}

TEST_F(IniFileTest, VeryLongLinesAreCutSafely)
{
    std::string huge(100000, 'v');
    IniFile ini = loaded("[S]\nlong=" + huge + "\nafter=1\n");
    std::string value = ini.get("S", "long", "");
    // The limit applies to the whole line: "long=" takes 5 characters of MAX_LINE and the value
    // gets the rest.
    EXPECT_EQ(IniFile::MAX_LINE - 5, value.size());
    EXPECT_EQ(1, ini.getInt("S", "after", 0)); // the rest of the long line is not an item
    EXPECT_EQ(2u, ini.getSectionItems("S").size());
}

TEST_F(IniFileTest, GetlineMemberIsTheFrameworkReader)
{
    write("one\ntwo\n");
    FILE* f = fopen(file.c_str(), "r");
    ASSERT_NE(nullptr, f);
    // With a null buffer and size 0 the reader allocates the buffer itself, and the caller
    // releases it with free(). The returned length 4 includes the newline.
    char* buf = nullptr;
    size_t size = 0;
    EXPECT_EQ(4, IniFile::getline(f, &buf, &size));
    EXPECT_STREQ("one\n", buf);
    free(buf);
    fclose(f);
}

} // namespace
