// rvhost's files: the checks of the files it is told to read or replace
// (only regular files, not a folder, a device node, a pipe or a link, are
// read or written over), the files it puts into the host's folders before
// the library opens, the multi-frame it saves and the logs it prints.
#ifndef RVHOST_FILES_H
#define RVHOST_FILES_H

#include "rv/IHwDev.h"

#include <string>
#include <vector>

class TestTarvo;

// True when path names a regular file (a link is not followed). With
// mayBeAbsent, a path that names nothing is also accepted. Otherwise prints
// "rvhost: OPTION: PATH is not a regular file" (or the system's reason) and
// returns false.
bool rvhostRegularFile(const std::string& path, const char* option, bool mayBeAbsent);

// True when the folder a file of path goes into exists and takes new files
// (no folder is ever made for a save); otherwise prints "rvhost: OPTION: PATH:
// ..." with what failed and why (a folder whose file system makes no files,
// such as /proc, is said to be one: the system's own "No such file or
// directory" for the new name would read as a missing folder) and returns
// false.
bool rvhostSaveFolder(const std::string& path, const char* option);

// A file rvhost saves, with its companions (the same name and a suffix,
// such as ".info" or ".idx"). The save writes them under the same names in
// a new folder beside the file; commit renames them over the files. So only
// a regular file is ever replaced, never what a link points to, a pipe or a
// folder, and a failed save leaves the old files whole: abandon then keeps
// what the save wrote beside the file as PATH.partial. What an uncommitted
// save made is otherwise removed with the object, and by a second stop
// signal (see RvhostSignals.h) while the save is under way.
class RvhostSaveFile {
public:
    RvhostSaveFile(const std::string& path, const char* option, std::vector<std::string> companions = {});
    ~RvhostSaveFile();
    RvhostSaveFile(const RvhostSaveFile&) = delete;
    RvhostSaveFile& operator=(const RvhostSaveFile&) = delete;

    // True when the file and each companion is a regular file or absent
    // (else a message naming the option); what checks a save before it.
    bool check() const;
    // check, then makes the work folder beside the file (in the file's
    // folder, which must exist); false after a message.
    bool begin();
    // Where the save writes the file (valid after begin).
    const std::string& staged() const { return mStaged; }
    // Renames what the save wrote over the file and its companions; a
    // companion the save did not write is removed, so that none is left
    // from an earlier save. The file itself must have been written. False
    // after a message.
    bool commit();
    // The save failed: the file and its companions keep what they held (an
    // absent file stays absent), and what the save wrote of the file, if
    // anything, is left beside it as PATH.partial (replacing only a regular
    // file of that name), its companions removed. Prints what became of
    // both.
    void abandon();
    // Where abandon leaves what a failed save wrote.
    std::string partialPath() const { return mPath + ".partial"; }

private:
    std::string mPath;
    const char* mOption;
    std::vector<std::string> mCompanions;
    std::string mDir;
    std::string mStaged;
    int mSlot = -1; // of the work folder, for a second stop signal
};

// Writes text to path by the rule of RvhostSaveFile; false after a message.
bool rvhostSaveText(const std::string& path, const char* option, const std::string& text);

// --save-frames: one frame's values as matrix text (width values a line),
// by the rule of RvhostSaveFile; false after a message (a write that failed
// leaves what it wrote as PATH.partial). A non-empty info is written beside
// the file as PATH.info (what the values alone do not say, such as an
// exposure cut short); without it an older PATH.info is removed.
bool rvhostSaveMatrix(const std::string& path, _DataType type, void* data, size_t count, size_t width,
                      const std::string& info = std::string());

// The FPGA image files the devices look for in the host's application
// directory, where they are not there yet (a message for each that cannot be
// written).
void rvhostWriteImages(TestTarvo& host, const std::vector<std::string>& names);

// "brastel.ini" in the host's application data directory: the lines
// [SECTION.]KEY=VALUE under their sections ("Settings" unless named); a key
// given again takes the later line's value.
void rvhostWriteIni(TestTarvo& host, const std::vector<std::string>& lines);

// --save-qmf: the device's multi-frame saved through the registered "qmf"
// file type, then the file's first frame loaded again; a series of frames
// (frames of them) that left only its last one in the device is refused.
// RVH_OK or RVH_ACQUIRE (with a message).
int rvhostSaveQmf(TestTarvo& host, rv::IHwDev* dev, const std::string& path, u32 frames);

// Every ".log" file of the folder, by name, each under a heading.
void rvhostPrintLogs(const std::string& dir);

#endif // RVHOST_FILES_H
