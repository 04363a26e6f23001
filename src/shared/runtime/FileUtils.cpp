#include "runtime/FileUtils.h"

#include <dirent.h>
#include <fts.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

// ---------------------------------------------------------------- File

File::File(const char* path, const char* mode) : mFile(nullptr), mPath(path)
{
    if (path && mode)
        mFile = fopen(path, mode);
}

File::~File()
{
    close();
}

int File::close()
{
    if (!mFile)
        return EOF;
    int rc = fclose(mFile);
    mFile = nullptr;
    return rc;
}

// ---------------------------------------------------------------- paths

bool fileExists(const char* path)
{
    struct stat st;
    return path && stat(path, &st) == 0;
}

bool fileExists(std::string path)
{
    return fileExists(path.c_str());
}

int fseek64(FILE* f, long long offset, int origin)
{
    return fseeko(f, static_cast<off_t>(offset), origin);
}

long long ftell64(FILE* f)
{
    return static_cast<long long>(ftello(f));
}

long long getFileSize(const char* path)
{
    if (!path)
        return -1;
    File f(path, "rb");
    if (!f)
        return -1;
    // A directory opens for reading too, but has no byte size to report.
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode))
        return -1;
    if (fseek64(f, 0, SEEK_END) != 0)
        return -1;
    return ftell64(f);
}

const char* getFileExt(const char* path)
{
    if (!path)
        return "";
    const char* dot = strrchr(path, '.');
    const char* slash = strrchr(path, '/');
    if (!dot || (slash && dot < slash))
        return "";
    return dot + 1;
}

std::string getFileDir(const char* path)
{
    if (!path)
        return std::string();
    const char* slash = strrchr(path, '/');
    if (!slash)
        return std::string();
    return std::string(path, static_cast<size_t>(slash - path));
}

int createDir(const char* path)
{
    return mkdir(path, 0700);
}

// Creates every prefix of `path` that ends in "/", from the left. The
// prefixes are built in a string, so the length of a path is not limited.
static void createPrefixDirs(const char* path, bool onlyMissing)
{
    std::string prefix;
    for (const char* p = path; *p; ++p) {
        prefix += *p;
        if (*p != '/')
            continue;
        if (onlyMissing && fileExists(prefix))
            continue;
        createDir(prefix.c_str());
    }
}

int createFilePath(const char* path)
{
    if (!path)
        return -1;
    createPrefixDirs(path, false);
    return 0;
}

int createDirs(const char* path)
{
    if (!path)
        return -1;
    createPrefixDirs(path, true);
    createDir(path);
    return 0;
}

// ---------------------------------------------------------------- binary

static const size_t IO_PIECE = 524288000; // 500 MiB

size_t readBuffFromFile(FILE* f, unsigned char* buffer, size_t count)
{
    size_t done = 0;
    while (done < count) {
        size_t piece = count - done < IO_PIECE ? count - done : IO_PIECE;
        size_t n = fread(buffer + done, 1, piece, f);
        done += n;
        if (n < piece)
            break;
    }
    return done;
}

size_t writeBuffToFile(FILE* f, unsigned char* buffer, size_t count)
{
    size_t done = 0;
    while (done < count) {
        size_t piece = count - done < IO_PIECE ? count - done : IO_PIECE;
        size_t n = fwrite(buffer + done, 1, piece, f);
        done += n;
        if (n < piece)
            break;
    }
    return done;
}

int readBinary(const char* path, unsigned char* buffer, size_t count)
{
    File f(path, "rb");
    if (!f)
        return -1;
    if (readBuffFromFile(f, buffer, count) < count)
        return -2;
    return 0;
}

int writeBinary(const char* path, unsigned char* buffer, size_t count, bool append)
{
    File f(path, append ? "ab" : "wb");
    if (!f)
        return -1;
    size_t n = writeBuffToFile(f, buffer, count);
    // A buffered write error may only show when the stream is closed.
    if (f.close() != 0 || n < count)
        return -3;
    return 0;
}

// ---------------------------------------------------------------- lines

// Reads characters into dst until a line feed (stored), `max` characters or
// the end of the file; zero-terminates. Returns the count stored; sets
// *newline when the last stored character is a line feed.
static size_t readChunk(FILE* f, char* dst, size_t max, bool* newline)
{
    size_t n = 0;
    *newline = false;
    while (n < max) {
        int c = getc(f);
        if (c == EOF)
            break;
        dst[n++] = static_cast<char>(c);
        if (c == '\n') {
            *newline = true;
            break;
        }
    }
    dst[n] = 0;
    return n;
}

int getline(FILE* stream, char** buffer, size_t* size)
{
    if (!buffer || !size) {
        errno = EINVAL;
        return -1;
    }
    bool owned = false;
    if (!*buffer || *size == 0) {
        // The caller gave no buffer: the reader allocates it.
        owned = true;
        *buffer = nullptr;
        *size = 0;
    }
    auto fail = [&]() {
        if (owned) {
            free(*buffer);
            *buffer = nullptr;
            *size = 0;
        }
        return -1;
    };
    if (!stream)
        return fail();

    size_t offset = 0;
    if (*size > 60) {
        bool nl = false;
        size_t n = readChunk(stream, *buffer, *size - 1, &nl);
        if (n == 0)
            return fail();
        if (nl || feof(stream) || ferror(stream))
            return static_cast<int>(n);
        offset = n; // the buffer is full: go on reading behind it
    }
    for (;;) {
        size_t newSize = *size < 60 ? 120 : *size * 2;
        char* grown = static_cast<char*>(realloc(*buffer, newSize));
        if (!grown)
            return fail();
        *buffer = grown;
        *size = newSize;
        bool nl = false;
        size_t n = readChunk(stream, *buffer + offset, newSize - offset - 1, &nl);
        if (n == 0)
            break;
        offset += n;
        if (nl || feof(stream) || ferror(stream))
            return static_cast<int>(offset);
    }
    if (offset > 0)
        return static_cast<int>(offset);
    return fail();
}

size_t getNumberOfLinesInFile(const char* path, bool skipEmpty)
{
    File f(path, "r");
    if (!f)
        return 0;
    char* line = nullptr;
    size_t size = 0;
    size_t lines = 0;
    int n;
    while ((n = getline(f, &line, &size)) >= 0) {
        bool empty = n == 0 || (n == 1 && line[0] == '\n');
        if (!skipEmpty || !empty)
            ++lines;
    }
    free(line);
    return lines;
}

// ---------------------------------------------------------------- masks

bool matchMask(const char* name, const char* mask)
{
    if (!name || !mask)
        return false;
    const char* star = nullptr; // mask position just after the last "*"
    const char* resume = nullptr; // name position matched up to by that "*"
    while (*name) {
        if (*mask == '*') {
            while (*mask == '*')
                ++mask;
            star = mask;
            resume = name;
            continue;
        }
        if (*mask && (*mask == *name || (*mask == '?' && *name != '.'))) {
            ++mask;
            ++name;
            continue;
        }
        if (!star)
            return false;
        // Let the last "*" take one more character and try again.
        name = ++resume;
        mask = star;
    }
    while (*mask == '*')
        ++mask;
    return *mask == 0;
}

// ---------------------------------------------------------------- directories

int listFilesInDir(const char* dir, const char* mask, bool noDirs, bool fullPaths,
                   std::vector<std::string>& result)
{
    if (!dir)
        return -5;
    DIR* d = opendir(dir);
    if (!d)
        return -5;
    while (struct dirent* e = readdir(d)) {
        const char* name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
            continue;
        if (!matchMask(name, mask ? mask : "*"))
            continue;
        std::string full = std::string(dir) + "/" + name;
        if (noDirs) {
            bool isDir = e->d_type == DT_DIR;
            if (e->d_type == DT_UNKNOWN) {
                // Not every file system reports the entry type.
                struct stat st;
                isDir = lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            }
            if (isDir)
                continue;
        }
        result.push_back(fullPaths ? full : std::string(name));
    }
    closedir(d);
    return 0;
}

int copyFile(const char* src, const char* dst)
{
    if (!src || !dst)
        return -1;
    File in(src, "rb");
    if (!in)
        return -1;
    struct stat st;
    if (fstat(fileno(in), &st) != 0 || S_ISDIR(st.st_mode))
        return -1; // checked before the destination is touched
    // The same file under another name (or a hard link): opening it for
    // writing would empty the source. It already holds the source's bytes.
    struct stat target;
    if (stat(dst, &target) == 0 && target.st_dev == st.st_dev && target.st_ino == st.st_ino)
        return 0;
    File out(dst, "wb");
    if (!out)
        return -1;
    std::unique_ptr<unsigned char[]> block(new unsigned char[65536]);
    for (;;) {
        size_t n = fread(block.get(), 1, 65536, in);
        if (n > 0 && fwrite(block.get(), 1, n, out) != n)
            return -1;
        if (n < 65536)
            break;
    }
    if (ferror(in))
        return -1;
    if (out.close() != 0)
        return -1;
    return 0;
}

static int compareNames(const FTSENT** a, const FTSENT** b)
{
    return strcmp((*a)->fts_name, (*b)->fts_name);
}

int copyFileDir(std::string src, std::string dst)
{
    std::string root = src;
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    char* paths[] = {&root[0], nullptr};
    FTS* fts = fts_open(paths, FTS_COMFOLLOW | FTS_NOCHDIR | FTS_PHYSICAL, compareNames);
    if (!fts)
        return -1;
    int rc = 0;
    size_t rootLen = root.size() == 1 && root[0] == '/' ? 0 : root.size();
    // The files are listed first and copied once the walk is over: with the
    // destination inside the source tree the walk would otherwise meet the
    // fresh copies and copy them again, into themselves.
    std::vector<std::string> files;
    for (;;) {
        errno = 0;
        FTSENT* e = fts_read(fts);
        if (!e) {
            if (errno != 0)
                rc = -1;
            break;
        }
        bool copy = false;
        switch (e->fts_info) {
        case FTS_F:
            copy = true;
            break;
        case FTS_SL: {
            // Links inside the tree are copied when they lead to a file.
            struct stat st;
            copy = stat(e->fts_path, &st) == 0 && S_ISREG(st.st_mode);
            break;
        }
        case FTS_SLNONE:
        case FTS_DNR:
        case FTS_ERR:
        case FTS_NS:
            rc = -1;
            break;
        default: // directories, cycles, special files
            break;
        }
        if (copy)
            files.emplace_back(e->fts_path, e->fts_pathlen);
    }
    fts_close(fts);
    for (const std::string& path : files) {
        std::string target = dst + path.substr(rootLen < path.size() ? rootLen : path.size());
        if (!fileExists(getFileDir(target.c_str())))
            createFilePath(target.c_str());
        if (copyFile(path.c_str(), target.c_str()) != 0)
            rc = -1;
    }
    return rc;
}

static int removeEntry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path) == 0 ? 0 : -1;
}

int deleteFileDir(std::string path)
{
    if (nftw(path.c_str(), removeEntry, 10, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0)
        return -1;
    return 0;
}

bool isFilesEqual(const char* a, const char* b, size_t blockSize)
{
    if (getFileSize(a) != getFileSize(b))
        return false;
    File fa(a, "rb");
    File fb(b, "rb");
    if (!fa || !fb)
        return false;
    if (blockSize == 0)
        blockSize = 1;
    std::unique_ptr<unsigned char[]> ba(new unsigned char[blockSize]());
    std::unique_ptr<unsigned char[]> bb(new unsigned char[blockSize]());
    for (;;) {
        size_t na = fread(ba.get(), 1, blockSize, fa);
        size_t nb = fread(bb.get(), 1, blockSize, fb);
        if (na != nb || memcmp(ba.get(), bb.get(), na) != 0)
            return false;
        if (na == 0)
            break;
    }
    return !ferror(fa) && !ferror(fb);
}
