// rvhost's checks of the files it is told to read or replace: only regular
// files (not a folder, a device node, a pipe or a link) are read or written
// over.
#ifndef RVHOST_FILES_H
#define RVHOST_FILES_H

#include <string>

// True when path names a regular file (a link is not followed). With
// mayBeAbsent, a path that names nothing is also accepted. Otherwise prints
// "rvhost: OPTION: PATH is not a regular file" (or the system's reason) and
// returns false.
bool rvhostRegularFile(const std::string& path, const char* option, bool mayBeAbsent);

#endif // RVHOST_FILES_H
