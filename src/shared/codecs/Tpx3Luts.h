// Decoding tables of the Timepix3 chip's counters, shared by every
// Timepix3 decoder of the system (data-driven hit streams and frame
// read-outs of all libraries).
//
//   LUT_TOA    14-bit Gray-coded time of arrival -> plain count
//   LUT_TOT    10-bit shift-register time over threshold -> step count
//   LUT_ITOT   14-bit shift-register integral ToT -> step count
//   LUT_EVENT  4-bit shift-register hit counter -> step count
//   LUT_COLSHIFTn  fine-ToA correction per column x for n PLL phases
//   LUT_COLSHIFTS  the five column tables by column-shift index 0-4
//
// The tables are computed at compile time and live in read-only storage;
// they can be used from any thread and during static initialisation.
#ifndef RV_TPX3LUTS_H
#define RV_TPX3LUTS_H

#include "rv/rvtypes.h"

extern const u32 (&LUT_TOA)[16384];
extern const u32 (&LUT_TOT)[1024];
extern const u32 (&LUT_ITOT)[16384];
extern const u32 (&LUT_EVENT)[16];

extern const u8 (&LUT_COLSHIFT0)[256];
extern const u8 (&LUT_COLSHIFT2)[256];
extern const u8 (&LUT_COLSHIFT4)[256];
extern const u8 (&LUT_COLSHIFT8)[256];
extern const u8 (&LUT_COLSHIFT16)[256];

// Number of column-shift tables; valid indexes are 0 to TPX3_COLSHIFT_COUNT - 1.
constexpr unsigned TPX3_COLSHIFT_COUNT = 5;
// Index of the 16-phase table, the default of the Timepix3 containers.
constexpr unsigned TPX3_COLSHIFT_DEFAULT = 4;

// LUT_COLSHIFT0, LUT_COLSHIFT2, LUT_COLSHIFT4, LUT_COLSHIFT8, LUT_COLSHIFT16.
extern const u8* const LUT_COLSHIFTS[TPX3_COLSHIFT_COUNT];

// The column-shift table for an index that may come from a settings file:
// indexes above 4 get the 16-phase table (the largest correction the chip
// knows) instead of reading past LUT_COLSHIFTS.
inline const u8* tpx3ColShiftTable(unsigned index)
{
    return LUT_COLSHIFTS[index < TPX3_COLSHIFT_COUNT ? index : TPX3_COLSHIFT_COUNT - 1];
}

#endif // RV_TPX3LUTS_H
