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

// The FPGA image files the devices look for in the host's application
// directory, where they are not there yet (a message for each that cannot be
// written).
void rvhostWriteImages(TestTarvo& host, const std::vector<std::string>& names);

// "brastel.ini" in the host's application data directory: the lines
// [SECTION.]KEY=VALUE under their sections ("Settings" unless named).
void rvhostWriteIni(TestTarvo& host, const std::vector<std::string>& lines);

// --save-qmf: the device's multi-frame saved through the registered "qmf"
// file type, then the file's first frame loaded again. RVH_OK or
// RVH_ACQUIRE (with a message).
int rvhostSaveQmf(TestTarvo& host, rv::IHwDev* dev, const std::string& path);

// Every ".log" file of the folder, by name, each under a heading.
void rvhostPrintLogs(const std::string& dir);

#endif // RVHOST_FILES_H
