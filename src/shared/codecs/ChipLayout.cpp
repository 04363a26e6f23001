#include "codecs/ChipLayout.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

const u32 CHIP_PIXELS = 65536;

const u32 default4[] = {0, 1, 3, 2};
const u32 default5[] = {4, 3, 0, 1, 2};
const u32 default6[] = {0, 1, 2, 5, 4, 3};
const u32 default8[] = {0, 1, 2, 3, 7, 6, 5, 4};
const u32 default10[] = {9, 7, 0, 2, 4, 8, 6, 1, 3, 5};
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

void ChipLayout::resetMap()
{
    mMap.reinit(static_cast<size_t>(mWidth) * mHeight * CHIP_PIXELS);
    mMap.setVal(NO_PIXEL);
}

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
    mMap.reinit(static_cast<size_t>(n) * CHIP_PIXELS);
    mMap.setVal(NO_PIXEL);
    return fillTable(mWidth, mHeight, mOrder.data(), mAngles.data());
}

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
    resetMap();
    return fillTable(mWidth, mHeight, mOrder.data(), mAngles.data());
}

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

u32 ChipLayout::fillTable(u32 width, u32 height, const u32* order, const u32* angles)
{
    const size_t positions = static_cast<size_t>(width) * height;
    const size_t rowLength = static_cast<size_t>(width) * 256;
    u32* map = mMap.data();
    for (size_t i = 0; i < positions && order; ++i) {
        const u32 k = order[i];
        if (k >= positions)
            break;
        const u32 angle = angles ? angles[i] : 0;
        const size_t base = (i / width) * 256 * rowLength + (i % width) * 256;
        // never write past the map, whatever grid the caller names: cells
        // only lie further on from here
        if (base + 255 * rowLength + 255 >= mMap.size())
            break;
        for (u32 r = 0; r < 256; ++r) {
            for (u32 c = 0; c < 256; ++c) {
                u32 R, C;
                switch (angle) {
                case 1: R = c; C = 255 - r; break;
                case 2: R = 255 - r; C = 255 - c; break;
                case 3: R = 255 - c; C = r; break;
                default: R = r; C = c; break;
                }
                map[base + R * rowLength + C] = (k << 16) | (r << 8) | c;
            }
        }
    }
    return static_cast<u32>(positions);
}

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

template <typename T>
void ChipLayout::convertToChipByChip(const T* in, T* out, u32 n) const
{
    const size_t count = std::min(static_cast<size_t>(n), mMap.size());
    const u32* map = mMap.data();
    for (size_t i = 0; i < count; ++i)
        if (map[i] < n)
            out[map[i]] = in[i];
}

template <typename T>
void ChipLayout::convertFromChipByChip(const T* in, T* out, u32 n) const
{
    const size_t count = std::min(static_cast<size_t>(n), mMap.size());
    const u32* map = mMap.data();
    for (size_t i = 0; i < count; ++i)
        out[i] = map[i] < n ? in[map[i]] : T(0);
}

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
