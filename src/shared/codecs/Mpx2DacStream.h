// Medipix2 (MXR) and Timepix DAC streams and the chip IDs read back in them.
//
// A DAC stream is one 0xFF byte and one 32-byte record per chip, chip 0
// first. A record is a 256-bit value sent most significant byte first; the
// Timepix record is in addition shifted one bit towards its first byte.
#ifndef RV_MPX2DACSTREAM_H
#define RV_MPX2DACSTREAM_H

#include <cstddef>
#include <string>
#include <vector>

#include "rv/rvtypes.h"

const int MPX2_DAC_COUNT = 15;       // DACs of a Medipix2 (MXR) chip
const int TPX_DAC_COUNT = 14;        // DACs of a Timepix chip
const size_t MPX2_DAC_RECORD = 32;   // record bytes per chip

// Bytes of the DAC stream of a chain: 1 + 32 per chip.
inline size_t mpx2DacStreamSize(size_t chips) { return 1 + chips * MPX2_DAC_RECORD; }

// The Timepix builder when timepix is true, else the Medipix2 one.
void dacsToStreamMPX2(const u16* dacs, u8* out, int chips, bool timepix, int chip, int code, int mode, u32 value);
// Medipix2 DAC stream of `chips` chips, 15 DACs per chip. The DAC selection
// code and output mode go into the record of chip `chip` only, the 32-bit
// value into every record.
void dacsToStreamMXR(const u16* dacs, u8* out, int chips, int chip, int code, int mode, u32 value);
// Timepix DAC stream, 14 DACs per chip; as dacsToStreamMXR.
void dacsToStreamTPX(const u16* dacs, u8* out, int chips, int chip, int code, int mode, u32 value);
// Reads a Timepix DAC stream back (changing it in place): 14 DACs per chip
// into dacs, the 32-bit value of the last chip, and the code and mode of
// chip `chip` (mode unchanged when neither mode bit is set). Returns chips.
int streamTPXToDacs(u8* stream, int chips, int chip, int& code, int& mode, u32& value, u16* dacs);

// The largest value DAC `dac` of a Timepix (timepix true) or Medipix2 chip
// holds: its bits in the record all set; 0 for a DAC the chip does not have.
u32 mpx2DacMaxValue(int dac, bool timepix);

// Shifts n bytes, byte 0 most significant, by |shift| bits (1 to 7):
// negative towards byte 0, positive towards byte n - 1; zeros come in.
void shiftBits(u8* bytes, u32 n, int shift);
// The byte with its bit order reversed.
u8 reverseBitsInByte(u8 v);

// Chip IDs of a DAC stream of `chips` chips read back from the chain:
// chip c's record starts at c x 32 + chips. Writes each 9-character ID
// ("%c%02d-W%04d", or "000-W0000" for a chip without ID) one after another
// into ids, which holds 9 x chips + 1 characters, the last ID terminated.
// *timepix (when timepix is not null) is cleared, then takes the Timepix
// flag of each chip that has an ID.
void getChipIDsFromDACStreamMpx2(const u8* stream, u32 chips, char* ids, bool* timepix);
// As above; appends one string per chip to ids.
void getChipIDsFromDACStreamMpx2(const u8* stream, u32 chips, bool* timepix, std::vector<std::string>& ids);
// As above, for callers that hold the list by pointer; a null list only
// sets the Timepix flag.
void getChipIDsFromDACStreamMpx2(const u8* stream, u32 chips, bool* timepix, std::vector<std::string>* ids);

#endif
