// ChipLayout: where the chips of a multi-chip detector sit in the assembled
// image, and the conversion of images between chip-by-chip order (chip 0's
// 65,536 pixels, then chip 1's, ...) and the assembled order.
//
// The chips sit in a grid of width x height positions, numbered row by row;
// each position holds one chip, turned by its angle (0 none, 1 a quarter
// turn clockwise, 2 a half turn, 3 a quarter turn anticlockwise). The
// assembled image has width x 256 columns and height x 256 rows. The pixel
// map gives, for every assembled pixel, the chip-by-chip pixel it shows
// (chip << 16 | row << 8 | column), or NO_PIXEL for a pixel of a position
// that holds no chip.
//
// Setting a layout stores its tables only: the map is built when it is first
// needed (a conversion, map(), mapSize(), fillTable), so that reading a
// layout, as from a file header, costs no more than its tables. Building it
// is guarded, so that conversions may run from several threads.
#ifndef RV_CHIPLAYOUT_H
#define RV_CHIPLAYOUT_H

#include "runtime/Buffer.h"
#include "rv/rvtypes.h"

#include <mutex>

class ChipLayout {
public:
    // Map entry of an assembled pixel that shows no chip pixel.
    static constexpr u32 NO_PIXEL = 0xFFFFFFFFu;
    // Largest grid (width x height positions) a layout may have: its map
    // then takes 64 MiB. A larger grid is refused (0) and changes nothing.
    static constexpr u32 MAX_POSITIONS = 256;

    // A 1 x 1 grid with the identity map.
    ChipLayout();
    virtual ~ChipLayout();

    // The default layout for n chips; returns width x height (0 for n
    // above MAX_POSITIONS, nothing changed).
    u32 fillDefaultTable(u32 n);
    // Sets the grid and, for each table that is not null, the chip order or
    // angles (width x height entries); rebuilds the map. Returns width x
    // height (0 for a grid above MAX_POSITIONS, nothing changed).
    u32 setLayout(u32 width, u32 height, const u32* order, const u32* angles);
    // Copies out each value whose pointer is not null (all entries of the tables).
    void layout(u32* width, u32* height, u32* order, u32* angles) const;
    // Builds the map from the tables; a chip number not below width x height
    // ends the filling. Returns width x height.
    u32 fillTable(u32 width, u32 height, const u32* order, const u32* angles);
    // Pixel offsets of the grid cell of `chip` (position 0 when the chip is
    // not in the order).
    void getChipPos(u32 chip, u32* x, u32* y) const;

    // out[map[i]] = in[i] for each assembled pixel i below n (n at most the
    // map's size; entries that point at or past n are skipped).
    template <typename T>
    void convertToChipByChip(const T* in, T* out, u32 n) const;
    // out[i] = in[map[i]] for each assembled pixel i below n; a pixel whose
    // entry shows no chip pixel below n becomes 0.
    template <typename T>
    void convertFromChipByChip(const T* in, T* out, u32 n) const;
    // By element type: 2 i16, 3 u16, 5 u32, 7 u64, 9 double; 0, or -1005
    // for any other type (nothing converted).
    int convertToChipByChip(const u8* in, u8* out, u32 n, _DataType type) const;
    int convertFromChipByChip(const u8* in, u8* out, u32 n, _DataType type) const;
    // The same for images held as elements of their own type (a u16 frame, say).
    int convertToChipByChip(const void* in, void* out, u32 n, _DataType type) const
    {
        return convertToChipByChip(static_cast<const u8*>(in), static_cast<u8*>(out), n, type);
    }
    int convertFromChipByChip(const void* in, void* out, u32 n, _DataType type) const
    {
        return convertFromChipByChip(static_cast<const u8*>(in), static_cast<u8*>(out), n, type);
    }

    u32 width() const { return mWidth; }
    u32 height() const { return mHeight; }
    const u32* map() const
    {
        buildPendingMap();
        return mMap.data();
    }
    size_t mapSize() const
    {
        buildPendingMap();
        return mMap.size();
    }

private:
    // Positions from 0 on that fillTable fills: it stops at a chip number not
    // below width x height and at a cell that does not fit in the map.
    size_t positionsToFill(u32 width, u32 height, const u32* order) const;
    // Notes that the map is to be built for a grid of the stored size over
    // mapPositions x 65,536 entries; returns width x height.
    u32 rebuildMap(u32 width, u32 height, size_t mapPositions);
    // Builds the noted map, if any: sized to its entries, from the stored
    // tables, the positions fillTable leaves showing no pixel.
    void buildPendingMap() const;
    void fillCells(u32 width, u32 height, const u32* order, const u32* angles, size_t filled);

    mutable std::mutex mMapLock;
    bool mMapPending = false; // under mMapLock
    size_t mMapPositions = 0;
    Buffer<u32> mMap;
    Buffer<u32> mOrder;
    Buffer<u32> mAngles;
    u32 mWidth;
    u32 mHeight;
};

#endif
