// Shared data utilities: the text forms of arrays of typed values (as the
// ".info" files hold them) and the matrix arithmetic of MatrixArithmetic.h.
#ifndef RV_DATAUTILS_H
#define RV_DATAUTILS_H

#include <cstddef>

#include "data/MatrixArithmetic.h"
#include "rv/rvtypes.h"

// Names of the type codes 0-11, and a thirteenth for any code outside them.
inline constexpr const char* typeNames[DT_LAST + 1] = {"char", "byte",  "i16",    "u16",  "i32",    "u32",   "i64",
                                                       "u64",  "float", "double", "bool", "string", "uknown"};
// Element sizes in bytes of the type codes 0-11 (a string counts as a pointer).
inline constexpr size_t sizeofType[DT_LAST] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 4, 8};

// Writes `count` elements of `type` read from `data` as text into `text`
// (textSize bytes, always zero-terminated). Numbers are each followed by one
// blank:
//   byte "%hhu", i16 "%hd", u16 "%hu", i32 "%d", u32 "%u", i64 "%lld",
//   u64 "%llu", bool "TRUE"/"FALSE",
//   float: fixedFormat "%f", else "%.5g";
//   double: fixedFormat "%f" ("%.8g" for values below 1e-5), else "%.5g".
// char: the count characters (no terminator needed within them); string: the
// zero-terminated text (count unused). A text that does not fit is cut at the
// buffer end. -1 for a buffer of size 0 or null pointers; otherwise 0 (an
// invalid type gives an empty text).
int getStringFromData(_DataType type, const void* data, size_t count, char* text, size_t textSize,
                      bool fixedFormat);

// Parses `count` elements of `type` from `text` into `data`.
// char/string: bounded copy of at most count characters (zero-padded; not
// terminated when the text is as long or longer). Numbers: decimal, separated
// by white space; an element that is not a number is stored as 0 and gives
// -1 (the ones before stay). bool: integers when the text begins with one,
// else the words true/false in any case (anything else -1; the end of the
// text leaves the remaining elements untouched). Invalid type: -1. Else 0.
int getDataFromString(_DataType type, void* data, size_t count, const char* text);

#endif // RV_DATAUTILS_H
