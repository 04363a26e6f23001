// Making outside text (board serials, device IDs, names read from hardware)
// safe to use as one component of a file name.
#ifndef RV_PATHSAFE_H
#define RV_PATHSAFE_H

#include <string>

// Maximum length in bytes of the text safeFileNamePart returns.
constexpr size_t SAFE_FILE_NAME_PART_MAX = 200;

// A copy of `text` that can only name a file inside the directory it is
// joined to: path separators ('/' and '\\'), control characters, bytes
// outside printable ASCII and the characters : * ? " < > | are replaced by
// '_'; a result that would begin with '.' (which includes "." and "..")
// gets a leading '_'; an empty text gives "_". The result is cut to
// SAFE_FILE_NAME_PART_MAX bytes. Letters, digits, blanks and the other
// printable characters are kept, so ordinary names do not change.
std::string safeFileNamePart(const std::string& text);

// True when safeFileNamePart would return `text` unchanged.
bool isSafeFileNamePart(const std::string& text);

#endif // RV_PATHSAFE_H
