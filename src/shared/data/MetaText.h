// Metadata values as the metadata text files show them ("name:value" lines
// of the pixel-log and multi-frame info files).
#ifndef RV_METATEXT_H
#define RV_METATEXT_H

#include "rv/IData.h"

#include <cstddef>
#include <string>

// char and string: the text up to its end or its terminating zero; byte,
// the integer types and float: the decimal numbers; bool: the 32-bit values
// as numbers; double: 15 significant digits; values separated by single
// blanks. An empty text for an item without data or of an invalid type.
std::string metaDataText(const rv::IMetaData* item);
// Values with 15 significant digits, separated by single blanks.
std::string doublesText(const double* values, size_t count);

#endif
