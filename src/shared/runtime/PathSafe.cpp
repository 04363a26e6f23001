/*
 * Rewrites text byte by byte into a usable file name component, and tests a text by comparing it
 * with its rewritten form.
 */
#include "runtime/PathSafe.h"

#include <cstring>

std::string safeFileNamePart(const std::string& text)
{
    std::string out;
    out.reserve(text.size() + 1);
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        bool bad = c < 0x20 || c >= 0x7F || (c != 0 && std::strchr("/\\:*?\"<>|", c) != nullptr);
        out += bad ? '_' : ch;
    }
    if (out.empty() || out[0] == '.')
        out.insert(out.begin(), '_');
    // Cutting last keeps the added '_' within the limit: 200 bytes starting with '.' grow to 201
    // and lose the final one.
    if (out.size() > SAFE_FILE_NAME_PART_MAX)
        out.resize(SAFE_FILE_NAME_PART_MAX);
    return out;
}

bool isSafeFileNamePart(const std::string& text) { return safeFileNamePart(text) == text; }
