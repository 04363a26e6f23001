// Readout streams of the seven-chip strip and their decoding into frames.
//
// Normal frame, 917772 bytes: 114721 groups of 8 bytes (byte 0 no data,
// byte 1 + c the next byte of channel c's serial matrix stream), then the
// exposure time in 100.8 MHz ticks, 4 bytes big-endian.
// TDI frame, 256 rows of 3596 bytes: an 8-byte header, 448 groups (byte
// 1 + c = byte j of channel c's row), the row time, 4 bytes big-endian.
// Chip k of a frame is the k-th channel set in the channel mask, decoded to
// out + 65536 k.
#ifndef KYZ_STRIP_BQX7STREAM_H
#define KYZ_STRIP_BQX7STREAM_H

#include "rv/rvtypes.h"

#include <cstddef>

namespace HwKyz {

constexpr int BQX7_CHANNELS = 7;
constexpr size_t BQX7_CHIP_STREAM = 114721;
constexpr size_t BQX7_FRAME_STREAM = BQX7_CHIP_STREAM * 8 + 4;
constexpr size_t BQX7_TDI_ROW = 3596;
constexpr size_t BQX7_TDI_FRAME = 256 * BQX7_TDI_ROW;
// Scratch a decoder needs: one chip stream per channel.
constexpr size_t BQX7_SCRATCH = BQX7_CHANNELS * BQX7_CHIP_STREAM;
constexpr double BQX7_TICKS_PER_S = 1.008e8;

// out[i] = groups[8 i + 1 + channel] for i < count.
void bqx7SeparateChannel(const u8* groups, size_t count, int channel, u8* out);
// Decodes a normal frame stream of `size` bytes (at least 917772) into the
// chips of the mask; scratch holds BQX7_SCRATCH bytes. Returns the
// exposure time in seconds.
double bqx7DecodeFrame(const u8* stream, size_t size, u32 channelMask, u16* out, bool convert, u8* scratch);
// Decodes a TDI frame of `size` bytes (at least 920576); rowTimes (may be
// null) receives the 256 row times in seconds. With convert, invalid pixels
// are interpolated. Returns the sum of the row times.
double bqx7DecodeTdiFrame(const u8* stream, size_t size, u32 channelMask, u16* out, bool convert, double* rowTimes,
                          u8* scratch);

// Replaces every invalid pixel (11811) of one 256 x 256 chip by the mean of
// its neighbours as they stand at that moment, in increasing pixel order;
// returns count.
size_t interpolateInvalidPixels(u16* pixels, size_t count);

} // namespace HwKyz

#endif // KYZ_STRIP_BQX7STREAM_H
