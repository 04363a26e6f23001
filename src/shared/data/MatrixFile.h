// ASCII and hexadecimal matrix text files: the values of a matrix in memory
// order, each followed by a blank, or by a line feed at the end of every row.
//
// Element types (codes of _DataType):
//   type      read       decimal write   hexadecimal write
//   1 byte    unsigned   "%u"            "%02X"
//   2 i16     signed     "%hd"           "%04X" (16-bit pattern)
//   3 u16     unsigned   "%u"            "%04X"
//   4 i32     "%d"       "%d"            "%08X"
//   5 u32     "%u"       "%u"            "%08X"
//   8 float   -          "%lf"           -
//   9 double  "%lf"      "%lf"           -
// Every other type is refused with -4, before anything is opened or written.
#ifndef RV_MATRIXFILE_H
#define RV_MATRIXFILE_H

#include <cstddef>

#include "rv/rvtypes.h"

// Reads `count` values separated by any white space into `out`.
// 0 when all were read; -1 the file cannot be opened; -2 fewer values in the
// file (those read stay stored); -4 type not supported.
int readAsciiMatrix(const char* path, _DataType type, size_t count, void* out);

// Writes `count` values with a line feed after every `rowLength` values
// (rowLength 0: one line, no line feed), appending or replacing the file.
// 0; -1 the file cannot be opened; -3 a write failed; -4 type not supported
// (the file is then left as it was).
int writeAsciiMatrix(const char* path, _DataType type, void* data, size_t count, size_t rowLength,
                     bool append);
// The same with upper-case hexadecimal digits, zero-padded to the type width.
int writeAsciiMatrixHex(const char* path, _DataType type, void* data, size_t count, size_t rowLength,
                        bool append);

// Height: number of non-empty lines; width: number of numbers at the start of
// the first non-empty line. Always 0; a missing file gives 0 and 0. Either
// output may be null.
int getAsciiMatrixDimensions(const char* path, size_t* width, size_t* height);

#endif // RV_MATRIXFILE_H
