// File helpers of the common framework: a scoped C stream, existence and
// size tests, 64-bit positioning, directory creation along a path, path
// splitting, whole-buffer binary reads and writes, a growable line reader,
// name masks, directory listing, copying and deleting of directory trees,
// file comparison and line counting. The matrix text files are declared in
// MatrixFile.h (included at the end).
#ifndef RV_FILEUTILS_H
#define RV_FILEUTILS_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// Scoped owner of a C stream. The path is not copied: it must outlive the
// object when path() is used.
class File {
public:
    // Opens the stream with fopen when `path` is not null.
    File(const char* path, const char* mode);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // The stream, null when not open.
    operator FILE*() const { return mFile; }
    const char* path() const { return mPath; }
    // Closes the stream now; 0, or EOF when the close (a pending write) failed
    // or nothing was open.
    int close();

private:
    FILE* mFile;
    const char* mPath;
};

// True when stat succeeds on the path (file, directory, device...).
bool fileExists(const char* path);
bool fileExists(std::string path);

// 64-bit seek (0 on success) and position.
int fseek64(FILE* f, long long offset, int origin);
long long ftell64(FILE* f);

// Size in bytes of the file, -1 when it cannot be opened or positioned, or
// is a directory.
long long getFileSize(const char* path);

// Pointer into `path` just after its last ".", when that dot follows the
// last "/"; otherwise (and for a null path) the empty string.
const char* getFileExt(const char* path);
// The path up to, not including, its last "/"; "" when there is none.
std::string getFileDir(const char* path);

// Creates one directory with mode 0700; the result of mkdir (0 or -1).
int createDir(const char* path);
// Creates every directory on the way to the last component of `path` (the
// file name itself is not created). -1 for a null path, else 0; failures of
// single creations (existing directories) are not reported.
int createFilePath(const char* path);
// Creates every missing directory of `path`, the last component included.
// -1 for a null path, else 0.
int createDirs(const char* path);

// Read / write `count` bytes (in pieces of 500 MiB for large counts). Returns
// the number of bytes moved; callers that only check the stream may ignore it.
size_t readBuffFromFile(FILE* f, unsigned char* buffer, size_t count);
size_t writeBuffToFile(FILE* f, unsigned char* buffer, size_t count);

// 0; -1 when the file cannot be opened; -2 when fewer bytes could be read.
int readBinary(const char* path, unsigned char* buffer, size_t count);
// 0; -1 when the file cannot be opened; -3 when fewer bytes were written.
int writeBinary(const char* path, unsigned char* buffer, size_t count, bool append);

// Number of lines (a last line without line feed counts); with skipEmpty
// only lines holding at least one character besides the line feed. 0 when the
// file cannot be opened.
size_t getNumberOfLinesInFile(const char* path, bool skipEmpty);

// Reads the next line, line end included, into a growable zero-terminated
// heap buffer (see the .cpp for the growth rule) and returns its length, or
// -1 at the end of the file, on error, or for null pointers (errno EINVAL).
// A null *buffer or a *size of 0 lets the reader allocate the buffer; the
// caller frees it with free(). A buffer given with a non-zero size must come
// from malloc since the reader may grow it.
int getline(FILE* stream, char** buffer, size_t* size);

// Whole-name, case-sensitive match: "*" any sequence (dots included), "?" one
// character that is not a ".", anything else itself.
bool matchMask(const char* name, const char* mask);

// Appends the entries of `dir` whose names match `mask` (without "." and
// ".."; without directories when noDirs; as dir + "/" + name when fullPaths)
// to `result`, in the order the directory delivers them. 0, or -5 when the
// directory cannot be opened.
int listFilesInDir(const char* dir, const char* mask, bool noDirs, bool fullPaths,
                   std::vector<std::string>& result);

// Copies the bytes of `src` to `dst` (created or replaced). 0; -1 when the
// source cannot be opened or read, or the destination cannot be written. A
// source that cannot be opened leaves the destination untouched; a
// destination that is the source itself (another path to the same file) is
// left as it is, with 0.
int copyFile(const char* src, const char* dst);
// Copies every file below `src` to the same relative path below `dst`,
// creating directories as needed (empty directories are not reproduced;
// special files such as pipes and devices are skipped). Only the files found
// by the walk are copied, so a destination inside the source tree does not
// take copies of itself. 0; -1 when the walk cannot be started, a directory
// cannot be listed or a file cannot be copied (the other files are still
// copied).
int copyFileDir(std::string src, std::string dst);
// Removes the path and, for a directory, everything below it (without
// following links or leaving the file system). 0, or -1 when a removal failed
// or the path does not exist.
int deleteFileDir(std::string path);

// True when both files have the same size and the same bytes, compared in
// blocks of blockSize bytes (0 counts as 1).
bool isFilesEqual(const char* a, const char* b, size_t blockSize);

#include "data/MatrixFile.h"

#endif // RV_FILEUTILS_H
