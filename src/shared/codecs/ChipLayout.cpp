/*
 * Keeps the grid of chips in an assembled image and reorders pixels between that image and
 * chip-by-chip storage. The layout is two tables, chip and angle per grid position, from which a
 * map is derived that gives the chip pixel for every assembled pixel. Changing the layout only
 * marks the map as pending; fillTable and the conversions build it under mMapLock before using it.
 * Both conversions read the same map, one scattering through it and the other gathering.
 */
#include "codecs/ChipLayout.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

const u32 CHIP_PIXELS = 65536;

// Entry i is the chip shown at grid position i, counted row by row. With 4 chips the top row shows
// 0 and 1 and the bottom row 3 and 2.
const u32 default4[] = {0, 1, 3, 2};
const u32 default5[] = {4, 3, 0, 1, 2};
const u32 default6[] = {0, 1, 2, 5, 4, 3};
const u32 default8[] = {0, 1, 2, 3, 7, 6, 5, 4};
const u32 default10[] = {9, 7, 0, 2, 4, 8, 6, 1, 3, 5};
// The second row of the 2 x 5 grid is turned by 180 degrees (angle 2).
const u32 default10Angl[] = {0, 0, 0, 0, 0, 2, 2, 2, 2, 2};
const u32 default20[] = {19, 15, 3, 7, 11, 18, 14, 2, 6, 10, 17, 13, 1, 5, 9, 16, 12, 0, 4, 8};

// Resizes a table to n entries, keeping the entries it has; new ones are 0.
void resizeKeeping(Buffer<u32>& table, size_t n)
{
    std::vector<u32> old(table.data(), table.data() + table.size());
    table.reinit(n, 0);
    std::copy(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(std::min(old.size(), n)), table.data());
}

} // namespace

ChipLayout::ChipLayout() : mWidth(1), mHeight(1) { fillDefaultTable(1); }

ChipLayout::~ChipLayout() {}

// Picks the most nearly square grid, never taller than wide: 12 chips give height 3 and width 4, a
// prime count gives a single row. Returns the number of positions, or 0 with the layout unchanged
// when n is too large.
u32 ChipLayout::fillDefaultTable(u32 n)
{
    if (n > MAX_POSITIONS)
        return 0;
    mOrder.reinit(n);
    mAngles.reinit(n, 0);
    u32 limit = static_cast<u32>(std::sqrt(static_cast<double>(n)) + 0.5);
    for (u32 d = 1; d <= limit; ++d)
        if (n % d == 0)
            mHeight = d;
    if (mHeight == 0)
        mHeight = n;
    mWidth = mHeight ? n / mHeight : 0;

    const u32* order = nullptr;
    const u32* angles = nullptr;
    switch (n) {
    case 4: order = default4; break;
    case 5: order = default5; break;
    case 6: order = default6; break;
    case 8: order = default8; break;
    case 10: order = default10; angles = default10Angl; break;
    case 20: order = default20; break;
    default: break;
    }
    for (u32 i = 0; i < n; ++i)
        mOrder.data()[i] = order ? order[i] : i;
    if (angles)
        std::copy(angles, angles + n, mAngles.data());
    // the map covers the n chips (a grid of n positions; with no divisor
    // found for n = 0 the grid keeps its height and holds no chip)
    return rebuildMap(mWidth, mHeight, n);
}

// order and angles must hold width * height entries when given. A null table keeps its old
// entries, with 0 for added positions. The product is checked in 64 bits so that a huge grid
// cannot wrap below the limit.
u32 ChipLayout::setLayout(u32 width, u32 height, const u32* order, const u32* angles)
{
    if (static_cast<u64>(width) * height > MAX_POSITIONS)
        return 0;
    mWidth = width;
    mHeight = height;
    size_t n = static_cast<size_t>(width) * height;
    resizeKeeping(mOrder, n);
    resizeKeeping(mAngles, n);
    if (order)
        std::copy(order, order + n, mOrder.data());
    if (angles)
        std::copy(angles, angles + n, mAngles.data());
    return rebuildMap(mWidth, mHeight, n);
}

// Null arguments are skipped. The arrays must have room for every position, so a caller can ask
// for width and height first.
void ChipLayout::layout(u32* width, u32* height, u32* order, u32* angles) const
{
    if (width)
        *width = mWidth;
    if (height)
        *height = mHeight;
    if (order && mOrder.size())
        std::copy(mOrder.data(), mOrder.data() + mOrder.size(), order);
    if (angles && mAngles.size())
        std::copy(mAngles.data(), mAngles.data() + mAngles.size(), angles);
}

// Counts the leading positions that can be filled and stops at the first bad one instead of
// skipping it: order 0, 1, 7, 2 in a 2 x 2 grid gives 2, although the last entry is valid. It
// looks at the current size of mMap, so the map must be allocated before the call.
size_t ChipLayout::positionsToFill(u32 width, u32 height, const u32* order) const
{
    const size_t positions = static_cast<size_t>(width) * height;
    const size_t rowLength = static_cast<size_t>(width) * 256;
    size_t i = 0;
    for (; i < positions && order; ++i) {
        if (order[i] >= positions)
            break;
        // never write past the map, whatever grid the caller names: cells
        // only lie further on from here
        const size_t base = (i / width) * 256 * rowLength + (i % width) * 256;
        if (base + 255 * rowLength + 255 >= mMap.size())
            break;
    }
    return i;
}

// Writes into the map only; mOrder and mAngles stay as they are, so the next rebuild from the
// tables discards these cells. The return value is the size of the grid, even if fewer positions
// were filled.
u32 ChipLayout::fillTable(u32 width, u32 height, const u32* order, const u32* angles)
{
    // Must come before the lock, since it takes the same non-recursive mutex. Left pending, a
    // later build would overwrite the cells written here.
    buildPendingMap(); // later positions keep the entries the map has now
    std::lock_guard<std::mutex> lock(mMapLock);
    fillCells(width, height, order, angles, positionsToFill(width, height, order));
    return width * height;
}

// The caller holds mMapLock and passes a filled count from positionsToFill for the same width;
// that keeps the writes inside the map and gives 0 for a width of 0, which ends the loop at once.
void ChipLayout::fillCells(u32 width, u32 height, const u32* order, const u32* angles, size_t filled)
{
    (void)height;
    const size_t rowLength = static_cast<size_t>(width) * 256;
    u32* map = mMap.data();
    // The map is written in its own order, one assembled row after the
    // other, each entry once: each cell row names the chip pixels its chip,
    // turned by its angle, shows there.
    for (size_t gridRow = 0; gridRow * width < filled; ++gridRow) {
        for (u32 R = 0; R < 256; ++R) {
            u32* row = map + (gridRow * 256 + R) * rowLength;
            for (size_t gridCol = 0; gridCol < width; ++gridCol) {
                // The last grid row may be only partly filled, hence the check per cell.
                const size_t i = gridRow * width + gridCol;
                if (i >= filled)
                    break;
                // An entry is chip * 65536 + row * 256 + column in chip-by-chip storage. The cases
                // below invert the rotation: they start from cell place (R, C) and name the chip
                // pixel seen there. For angle 1, place (0, 0) shows row 255, column 0. Angles
                // other than 1 to 3 count as unturned.
                const u32 chip = order[i] << 16;
                u32* cell = row + gridCol * 256;
                switch (angles ? angles[i] : 0) {
                case 1: // (r, c) at (c, 255 - r)
                    for (u32 C = 0; C < 256; ++C)
                        cell[C] = chip | (255 - C) << 8 | R;
                    break;
                case 2: // (r, c) at (255 - r, 255 - c)
                    for (u32 C = 0; C < 256; ++C)
                        cell[C] = chip | (255 - R) << 8 | (255 - C);
                    break;
                case 3: // (r, c) at (255 - c, r)
                    for (u32 C = 0; C < 256; ++C)
                        cell[C] = chip | C << 8 | (255 - R);
                    break;
                default:
                    for (u32 C = 0; C < 256; ++C)
                        cell[C] = chip | R << 8 | C;
                    break;
                }
            }
        }
    }
}

// Defers the work: several layout changes in a row cost one build, paid by the next user of the
// map. width and height serve only the return value.
u32 ChipLayout::rebuildMap(u32 width, u32 height, size_t mapPositions)
{
    std::lock_guard<std::mutex> lock(mMapLock);
    mMapPending = true;
    mMapPositions = mapPositions;
    return width * height;
}

void ChipLayout::buildPendingMap() const
{
    std::lock_guard<std::mutex> lock(mMapLock);
    if (!mMapPending)
        return;
    // the map is a cache of the tables: building it changes no layout
    auto* self = const_cast<ChipLayout*>(this);
    // Cleared under the lock, so other threads wait for the finished map and then return early.
    self->mMapPending = false;
    self->mMap.reinit(mMapPositions * CHIP_PIXELS);
    // every entry is written once: the cells the tables fill, then the rest
    const size_t filled = positionsToFill(mWidth, mHeight, mOrder.data());
    self->fillCells(mWidth, mHeight, mOrder.data(), mAngles.data(), filled);
    const size_t rowLength = static_cast<size_t>(mWidth) * 256;
    u32* map = self->mMap.data();
    // Covers the positions from the first bad table entry on, which reinit alone does not set to
    // NO_PIXEL. The bound check matters when the grid is larger than the map.
    for (size_t i = filled; i < static_cast<size_t>(mWidth) * mHeight; ++i) {
        const size_t base = (i / mWidth) * 256 * rowLength + (i % mWidth) * 256;
        if (base + 255 * rowLength + 255 >= mMap.size())
            break;
        for (u32 R = 0; R < 256; ++R)
            std::fill(map + base + R * rowLength, map + base + R * rowLength + 256, NO_PIXEL);
    }
}

// Gives the top left pixel of the chip's cell. In the default layout of 10, chip 3 is at position
// 8 of a grid 5 wide, so x = 768 and y = 256. A chip that is not in the table yields 0, 0, the
// same as the first position; of duplicates the first counts.
void ChipLayout::getChipPos(u32 chip, u32* x, u32* y) const
{
    size_t pos = 0;
    for (size_t i = 0; i < mOrder.size(); ++i)
        if (mOrder.data()[i] == chip) {
            pos = i;
            break;
        }
    u32 w = mWidth ? mWidth : 1;
    if (x)
        *x = static_cast<u32>(pos % w) * 256;
    if (y)
        *y = static_cast<u32>(pos / w) * 256;
}

// n counts pixels, not bytes. In the default layout of 4, assembled pixel 131072 (row 256, column
// 0) goes to 196608, the start of chip 3. Chips absent from the layout leave their part of out
// unwritten, and for a chip listed twice the later position wins. in and out must not overlap, as
// values are scattered.
template <typename T>
void ChipLayout::convertToChipByChip(const T* in, T* out, u32 n) const
{
    buildPendingMap();
    const size_t count = std::min(static_cast<size_t>(n), mMap.size());
    const u32* map = mMap.data();
    for (size_t i = 0; i < count; ++i)
        if (map[i] < n)
            out[map[i]] = in[i];
}

// The reverse, reading through the map: each pixel the map covers gets a value, 0 where its entry
// is not below n. Pixels past the end of the map are left alone.
template <typename T>
void ChipLayout::convertFromChipByChip(const T* in, T* out, u32 n) const
{
    buildPendingMap();
    const size_t count = std::min(static_cast<size_t>(n), mMap.size());
    const u32* map = mMap.data();
    for (size_t i = 0; i < count; ++i)
        out[i] = map[i] < n ? in[map[i]] : T(0);
}

// The template bodies live in this source, so the types used elsewhere have to be instantiated
// here.
#define RV_CHIPLAYOUT_INSTANCE(T)                                                  \
    template void ChipLayout::convertToChipByChip<T>(const T*, T*, u32) const;     \
    template void ChipLayout::convertFromChipByChip<T>(const T*, T*, u32) const;

RV_CHIPLAYOUT_INSTANCE(i16)
RV_CHIPLAYOUT_INSTANCE(u16)
RV_CHIPLAYOUT_INSTANCE(u32)
RV_CHIPLAYOUT_INSTANCE(u64)
RV_CHIPLAYOUT_INSTANCE(double)

#undef RV_CHIPLAYOUT_INSTANCE

int ChipLayout::convertToChipByChip(const u8* in, u8* out, u32 n, _DataType type) const
{
    // Buffers must be aligned for the named type, and n still counts pixels. Other types return
    // -1005 with out untouched.
    switch (type) {
    case DT_I16: convertToChipByChip(reinterpret_cast<const i16*>(in), reinterpret_cast<i16*>(out), n); return 0;
    case DT_U16: convertToChipByChip(reinterpret_cast<const u16*>(in), reinterpret_cast<u16*>(out), n); return 0;
    case DT_U32: convertToChipByChip(reinterpret_cast<const u32*>(in), reinterpret_cast<u32*>(out), n); return 0;
    case DT_U64: convertToChipByChip(reinterpret_cast<const u64*>(in), reinterpret_cast<u64*>(out), n); return 0;
    case DT_DOUBLE:
        convertToChipByChip(reinterpret_cast<const double*>(in), reinterpret_cast<double*>(out), n);
        return 0;
    default: return -1005;
    }
}

int ChipLayout::convertFromChipByChip(const u8* in, u8* out, u32 n, _DataType type) const
{
    // Must accept the same types as the opposite direction, or data could be converted one way
    // only.
    switch (type) {
    case DT_I16: convertFromChipByChip(reinterpret_cast<const i16*>(in), reinterpret_cast<i16*>(out), n); return 0;
    case DT_U16: convertFromChipByChip(reinterpret_cast<const u16*>(in), reinterpret_cast<u16*>(out), n); return 0;
    case DT_U32: convertFromChipByChip(reinterpret_cast<const u32*>(in), reinterpret_cast<u32*>(out), n); return 0;
    case DT_U64: convertFromChipByChip(reinterpret_cast<const u64*>(in), reinterpret_cast<u64*>(out), n); return 0;
    case DT_DOUBLE:
        convertFromChipByChip(reinterpret_cast<const double*>(in), reinterpret_cast<double*>(out), n);
        return 0;
    default: return -1005;
    }
}
