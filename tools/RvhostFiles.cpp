/*
 * Saves text, frames and multi-frames in two stages: RvhostSaveFile makes a work folder beside the
 * target, the caller writes to the staged path inside it, and commit renames the result into
 * place. The order is begin, write, then commit on success or abandon on failure; the destructor
 * clears the work folder in either case. rvhostRegularFile guards the names that a save replaces.
 * The folder is noted with the signal code for as long as the object uses it. The image and ini
 * writers do not take this path: they write straight into the host's folders.
 */
#include "RvhostFiles.h"

#include "RvhostAcq.h"
#include "RvhostSignals.h"

#include "TestTarvo.h"
#include "rv/IFileType.h"
#include "data/MatrixFile.h"
#include "runtime/FileUtils.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>

namespace {
constexpr u32 RVHOST_FRAME_FORMAT = 1; // a single host frame
} // namespace

// lstat looks at the entry itself, so a link is refused even when it points to a regular file.
// Only ENOENT counts as absent; another error, such as a folder that may not be searched, is
// reported even with mayBeAbsent.
bool rvhostRegularFile(const std::string& path, const char* option, bool mayBeAbsent)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT && mayBeAbsent)
            return true;
        std::fprintf(stderr, "rvhost: %s: %s: %s\n", option, path.c_str(), std::strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "rvhost: %s: %s is not a regular file\n", option, path.c_str());
        return false;
    }
    return true;
}

namespace {

// The folder a file of path goes into.
std::string folderOf(const std::string& path)
{
    // "out/a.txt" gives "out", "a.txt" gives "." and "/a.txt" gives "/"; without the middle case
    // the last would give an empty name.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The name of a file system that makes no files on request, by its magic
// number (statfs); null for another.
const char* systemFileSystem(long type)
{
    static const struct {
        unsigned long magic;
        const char* name;
    } kinds[] = {
        {0x9fa0, "proc"},          {0x62656572, "sysfs"},      {0x27e0eb, "cgroup"},    {0x63677270, "cgroup2"},
        {0x64626720, "debugfs"},   {0x74726163, "tracefs"},    {0x73636673, "securityfs"}, {0xcafe4a11, "bpf"},
        {0x6165676c, "pstore"},    {0x62656570, "configfs"},   {0xde5e81e4, "efivarfs"}, {0x1cd1, "devpts"},
    };
    // Compared as unsigned because some of the numbers, such as 0xcafe4a11, have the top bit of 32
    // set and would be negative in a 32-bit long.
    for (const auto& k : kinds)
        if (static_cast<unsigned long>(type) == k.magic)
            return k.name;
    return nullptr;
}

// Why a new entry (the work folder `tried`) could not be made in the folder
// dir, which exists, after the system's error err.
std::string whyNoNewEntry(const std::string& dir, const std::string& tried, int err)
{
    // err comes in as an argument because statfs may change errno. If statfs itself fails, no name
    // is given and the reason rests on err alone.
    struct statfs fs;
    const char* system = ::statfs(dir.c_str(), &fs) == 0 ? systemFileSystem(static_cast<long>(fs.f_type)) : nullptr;
    // Since dir exists, ENOENT cannot mean a missing folder; it is taken as the file system
    // refusing new names, even one that is not in the table.
    if (err == ENOENT || system) {
        // (proc and sysfs answer a new name with "No such file or directory")
        return std::string("its file system") + (system ? std::string(" (") + system + ")" : std::string()) +
               " makes no new files (creating " + tried + " failed: " + std::strerror(err) + ")";
    }
    return std::string(std::strerror(err)) + " (creating " + tried + ")";
}

} // namespace

bool rvhostSaveFolder(const std::string& path, const char* option)
{
    const std::string dir = folderOf(path);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        // a missing folder is not made: a mistyped path would scatter files
        std::fprintf(stderr, "rvhost: %s: %s: the folder %s %s\n", option, path.c_str(), dir.c_str(),
                     errno == ENOENT ? "does not exist" : "is not a folder");
        return false;
    }
    // what the save itself does first: a work folder beside the file
    std::string probe = dir + "/.rvhost-save-XXXXXX";
    // Without this, a stop signal between mkdtemp and rmdir could leave the probe folder behind,
    // as it is never noted with rvhostNoteStaging.
    RvhostSignalsHeld held; // (until it is removed again)
    if (!::mkdtemp(&probe[0])) {
        // Kept at once, before the string building and statfs in whyNoNewEntry can overwrite
        // errno.
        const int err = errno;
        const std::string why = whyNoNewEntry(dir, "the save's work folder " + dir + "/.rvhost-save-XXXXXX", err);
        std::fprintf(stderr, "rvhost: %s: %s: cannot write into the folder %s: %s\n", option, path.c_str(),
                     dir.c_str(), why.c_str());
        return false;
    }
    ::rmdir(probe.c_str());
    return true;
}

// Touches nothing on disk; until begin succeeds mDir and mStaged are empty, and the other methods
// read that as "no save under way". mOption keeps only the pointer, so the option text must
// outlive the object.
RvhostSaveFile::RvhostSaveFile(const std::string& path, const char* option, std::vector<std::string> companions)
    : mPath(path), mOption(option), mCompanions(std::move(companions))
{
}

// Runs after commit and abandon alike. Files already renamed away are simply not found, and what
// remains has to be removed first, because rmdir takes only an empty folder. After a begin that
// failed there is nothing to undo.
RvhostSaveFile::~RvhostSaveFile()
{
    if (mDir.empty())
        return;
    rvhostForgetStaging(mSlot);
    std::remove(mStaged.c_str());
    for (const std::string& c : mCompanions)
        std::remove((mStaged + c).c_str());
    ::rmdir(mDir.c_str());
}

bool RvhostSaveFile::check() const
{
    if (!rvhostRegularFile(mPath, mOption, true))
        return false;
    for (const std::string& c : mCompanions)
        if (!rvhostRegularFile(mPath + c, mOption, true))
            return false;
    return true;
}

// The work folder sits in the target's own folder so that commit can use rename, which does not
// work across file systems. The signals stay held until rvhostNoteStaging has the paths; otherwise
// a stop in between would leave a folder that nobody knows of.
bool RvhostSaveFile::begin()
{
    if (!check())
        return false;
    const size_t slash = mPath.rfind('/');
    const std::string dir = folderOf(mPath);
    const std::string name = slash == std::string::npos ? mPath : mPath.substr(slash + 1);
    std::string pattern = dir + "/.rvhost-save-XXXXXX";
    RvhostSignalsHeld held; // (until the folder is noted for a second signal)
    if (!::mkdtemp(&pattern[0])) {
        const int err = errno;
        std::fprintf(stderr, "rvhost: %s: cannot save %s: %s\n", mOption, mPath.c_str(),
                     whyNoNewEntry(dir, "the save's work folder " + dir + "/.rvhost-save-XXXXXX", err).c_str());
        return false;
    }
    // mkdtemp has put the real name in place of the X's. mDir and mStaged are set only now, so an
    // empty staged() tells a caller that begin failed, which rvhostSaveQmf relies on.
    mDir = pattern;
    mStaged = mDir + "/" + name;
    // The companions are listed before any is written, so the signal code knows each file that the
    // folder may come to hold.
    std::vector<std::string> files{mStaged};
    for (const std::string& c : mCompanions)
        files.push_back(mStaged + c);
    mSlot = rvhostNoteStaging(mDir, files);
    return true;
}

// The companions are handled first and the file itself last, so a companion that cannot be
// replaced leaves the main file as it was. The staged file must exist before anything is renamed
// or removed.
bool RvhostSaveFile::commit()
{
    // checked again: the files may have changed while the save ran
    if (mDir.empty() || !check())
        return false;
    if (!TestTarvo::fileExists(mStaged)) {
        std::fprintf(stderr, "rvhost: %s: %s was not written\n", mOption, mPath.c_str());
        return false;
    }
    for (const std::string& c : mCompanions) {
        const std::string staged = mStaged + c, final = mPath + c;
        // A companion this save did not write is deleted at its final name, so an old ".info"
        // cannot be taken for the new file's. Having none there (ENOENT) is as good as having
        // removed it.
        const bool ok = TestTarvo::fileExists(staged) ? std::rename(staged.c_str(), final.c_str()) == 0
                                                       : std::remove(final.c_str()) == 0 || errno == ENOENT;
        if (!ok) {
            std::fprintf(stderr, "rvhost: %s: cannot replace %s: %s\n", mOption, final.c_str(), std::strerror(errno));
            return false;
        }
    }
    if (std::rename(mStaged.c_str(), mPath.c_str()) != 0) {
        std::fprintf(stderr, "rvhost: %s: cannot replace %s: %s\n", mOption, mPath.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// Must run before the object goes, since the destructor deletes the staged file. It only moves
// that file to the partial path; staged companions are left for the destructor to remove.
void RvhostSaveFile::abandon()
{
    if (mDir.empty())
        return;
    struct stat st;
    const std::string partial = partialPath();
    // st is filled here, before the rename, and gives the byte count in the last message. A staged
    // path that is missing or not a regular file means there is nothing to keep.
    if (::lstat(mStaged.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "rvhost: %s: %s kept as it was (the failed save left nothing of it)\n", mOption,
                     mPath.c_str());
        return;
    }
    // only a regular file of that name is replaced (a message otherwise)
    if (!rvhostRegularFile(partial, mOption, true)) {
        std::fprintf(stderr, "rvhost: %s: %s kept as it was; what the failed save wrote is dropped\n", mOption,
                     mPath.c_str());
        return;
    }
    if (std::rename(mStaged.c_str(), partial.c_str()) != 0) {
        std::fprintf(stderr, "rvhost: %s: %s kept as it was; what the failed save wrote cannot be kept as %s: %s\n",
                     mOption, mPath.c_str(), partial.c_str(), std::strerror(errno));
        return;
    }
    std::fprintf(stderr, "rvhost: %s: %s kept as it was; what the failed save left (%lld bytes) is in %s\n", mOption,
                 mPath.c_str(), static_cast<long long>(st.st_size), partial.c_str());
}

// A failed write goes through abandon, so the part that was written survives as PATH.partial. When
// commit fails, abandon is not called and the staged text goes with the object.
bool rvhostSaveText(const std::string& path, const char* option, const std::string& text)
{
    RvhostSaveFile file(path, option);
    if (!file.begin())
        return false;
    if (!TestTarvo::writeFile(file.staged(), text)) {
        std::fprintf(stderr, "rvhost: %s: cannot write %s\n", option, path.c_str());
        file.abandon();
        return false;
    }
    return file.commit();
}

bool rvhostSaveMatrix(const std::string& path, _DataType type, void* data, size_t count, size_t width,
                      const std::string& info)
{
    // ".info" is named as a companion even when info is empty: nothing is then staged for it, and
    // commit removes the one from an earlier save.
    RvhostSaveFile file(path, "--save-frames", {".info"});
    if (!file.begin())
        return false;
    // Cleared so that an old error is not printed as the reason; if the writer fails without
    // setting errno, the message says "write failed".
    errno = 0;
    int rc = writeAsciiMatrix(file.staged().c_str(), type, data, count, width, false);
    if (rc != 0) {
        std::fprintf(stderr, "rvhost: cannot write %s (%s)\n", path.c_str(),
                     errno != 0 ? std::strerror(errno) : "write failed");
        file.abandon();
        return false;
    }
    if (!info.empty() && !TestTarvo::writeFile(file.staged() + ".info", info)) {
        std::fprintf(stderr, "rvhost: cannot write %s.info\n", path.c_str());
        file.abandon();
        return false;
    }
    return file.commit();
}

void rvhostWriteImages(TestTarvo& host, const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        std::string image = host.appPath(name);
        // An image already there is left as it is, whatever it holds. A failed write only gives a
        // message, and the loop goes on to the next name.
        if (!TestTarvo::fileExists(image) && !TestTarvo::writeFile(image, "simulated FPGA image\n"))
            std::fprintf(stderr, "rvhost: cannot write %s (the device will not find its image)\n", image.c_str());
    }
}

void rvhostWriteIni(TestTarvo& host, const std::vector<std::string>& lines)
{
    // each section's keys in the order first given, a key given again taking its later value
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> sections;
    for (const std::string& line : lines) {
        size_t eq = line.find('='), dot = line.find('.');
        // A dot names a section only when it comes before the "=": "Chip.Gain=1.5" gives section
        // "Chip", key "Gain" and value "1.5", while "Gain=1.5" goes under "Settings" although its
        // value has a dot.
        std::string section = dot < eq ? line.substr(0, dot) : "Settings";
        std::string key = dot < eq ? line.substr(dot + 1, eq - dot - 1) : line.substr(0, eq);
        auto& keys = sections[section];
        // A linear search over a vector keeps the keys in the order first given, which a map would
        // sort. The sections, held in a map, do come out sorted by name.
        auto it = std::find_if(keys.begin(), keys.end(), [&](const auto& kv) { return kv.first == key; });
        if (it == keys.end())
            keys.emplace_back(key, line.substr(eq + 1));
        else
            it->second = line.substr(eq + 1);
    }
    std::string text;
    for (const auto& sec : sections) {
        text += "[" + sec.first + "]\n";
        for (const auto& kv : sec.second)
            text += kv.first + "=" + kv.second + "\n";
    }
    if (!TestTarvo::writeFile(host.appDataPath("brastel.ini"), text))
        std::fprintf(stderr, "rvhost: cannot write brastel.ini\n");
}

int rvhostSaveQmf(TestTarvo& host, rv::IHwDev* dev, const std::string& path, u32 frames)
{
    rv::IFileType* type = host.data().fileType("qmf");
    // the multi-camera device hands out one reference per series, which the
    // acquisition has held and given back: this call adds none to release;
    // a single frame, though, is made for this call and is ours
    rv::IData* data = dev ? dev->lastData() : nullptr;
    // With either one missing there is nothing to save, but a single frame already fetched still
    // has to be destroyed, as on each later way out.
    if (!type || !data) {
        if (data && data->dataFormat() == RVHOST_FRAME_FORMAT)
            data->destroy();
        std::fprintf(stderr, "rvhost: --save-qmf: %s\n", type ? "the device holds no data" : "no \"qmf\" file type");
        return RVH_ACQUIRE;
    }
    RvhostSaveFile file(path, "--save-qmf", {".info"});
    // Refused before begin, so no work folder is made and an existing file is not touched. With
    // frames equal to 1 the single frame is the whole result and is saved.
    if (data->dataFormat() == RVHOST_FRAME_FORMAT && frames > 1) {
        // a series of normal frames leaves only its last frame in the device
        data->destroy();
        std::fprintf(stderr, "rvhost: --save-qmf: the device holds only the last frame of the %u: a fast series "
                             "(--param FastAcq=1) keeps them all\n", frames);
        return RVH_ACQUIRE;
    }
    // When begin fails rc stays 0, so that the frame is still released below; the empty staged()
    // then ends the call without a second message.
    int rc = file.begin() ? type->saveData(data, file.staged().c_str(), 0) : 0;
    if (data->dataFormat() == RVHOST_FRAME_FORMAT)
        data->destroy();
    if (file.staged().empty())
        return RVH_ACQUIRE;
    if (rc != 0) {
        std::fprintf(stderr, "rvhost: cannot save %s (%d)\n", path.c_str(), rc);
        file.abandon();
        return RVH_ACQUIRE;
    }
    if (!file.commit())
        return RVH_ACQUIRE;
    std::printf("qmf: saved %s, %llu frame(s) in the file\n", path.c_str(),
                static_cast<unsigned long long>(type->frameCountInFile(path.c_str())));
    // Read back from the final path, after commit. If the reload fails the call returns
    // RVH_ACQUIRE, but the new file is already in place.
    rv::IData* first = type->loadData(path.c_str(), 0);
    std::printf("qmf: reloaded frame 0: %s\n", first ? "yes" : "no");
    if (first)
        first->destroy();
    return first ? RVH_OK : RVH_ACQUIRE;
}

void rvhostPrintLogs(const std::string& dir)
{
    std::vector<std::string> names;
    // A folder that cannot be opened prints nothing and gives no error.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            // The size test keeps out a file named just ".log"; "a.log", with five characters, is
            // the shortest form taken.
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".log") == 0)
                names.push_back(n);
        }
        closedir(d);
    }
    // readdir gives names in no set order.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::printf("\n--- log %s ---\n", n.c_str());
        std::fputs(TestTarvo::readFile(dir + "/" + n).c_str(), stdout);
    }
}
