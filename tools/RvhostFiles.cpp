#include "RvhostFiles.h"

#include "RvhostAcq.h"

#include "TestTarvo.h"
#include "rv/IFileType.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <sys/stat.h>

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

void rvhostWriteImages(TestTarvo& host, const std::vector<std::string>& names)
{
    for (const std::string& name : names) {
        std::string image = host.appPath(name);
        if (!TestTarvo::fileExists(image) && !TestTarvo::writeFile(image, "simulated FPGA image\n"))
            std::fprintf(stderr, "rvhost: cannot write %s (the device will not find its image)\n", image.c_str());
    }
}

void rvhostWriteIni(TestTarvo& host, const std::vector<std::string>& lines)
{
    std::map<std::string, std::string> sections;
    for (const std::string& line : lines) {
        size_t eq = line.find('='), dot = line.find('.');
        std::string section = dot < eq ? line.substr(0, dot) : "Settings";
        sections[section] += (dot < eq ? line.substr(dot + 1) : line) + "\n";
    }
    std::string text;
    for (const auto& sec : sections)
        text += "[" + sec.first + "]\n" + sec.second;
    if (!TestTarvo::writeFile(host.appDataPath("brastel.ini"), text))
        std::fprintf(stderr, "rvhost: cannot write brastel.ini\n");
}

int rvhostSaveQmf(TestTarvo& host, rv::IHwDev* dev, const std::string& path)
{
    rv::IFileType* type = host.data().fileType("qmf");
    // the multi-camera device hands out one reference per series, which the
    // acquisition has held and given back: this call adds none to release
    rv::IData* data = dev ? dev->lastData() : nullptr;
    if (!type || !data) {
        std::fprintf(stderr, "rvhost: --save-qmf: %s\n", type ? "the device holds no data" : "no \"qmf\" file type");
        return RVH_ACQUIRE;
    }
    int rc = type->saveData(data, path.c_str(), 0);
    if (rc != 0) {
        std::fprintf(stderr, "rvhost: cannot save %s (%d)\n", path.c_str(), rc);
        return RVH_ACQUIRE;
    }
    std::printf("qmf: saved %s, %llu frame(s) in the file\n", path.c_str(),
                static_cast<unsigned long long>(type->frameCountInFile(path.c_str())));
    rv::IData* first = type->loadData(path.c_str(), 0);
    std::printf("qmf: reloaded frame 0: %s\n", first ? "yes" : "no");
    if (first)
        first->destroy();
    return first ? RVH_OK : RVH_ACQUIRE;
}

void rvhostPrintLogs(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".log") == 0)
                names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::printf("\n--- log %s ---\n", n.c_str());
        std::fputs(TestTarvo::readFile(dir + "/" + n).c_str(), stdout);
    }
}
