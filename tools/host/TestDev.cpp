#include "TestDev.h"

TestDev::TestDev(u32 width, u32 height) : mWidth(width), mHeight(height) {}

int TestDev::chipsLayout(u32* tilesX, u32* tilesY, u32* chipOrder, u32* chipAngles) const
{
    if (!tilesX || !tilesY || !chipOrder || !chipAngles)
        return -1;
    *tilesX = mTilesX;
    *tilesY = mTilesY;
    for (size_t i = 0; i < mOrder.size(); i++)
        chipOrder[i] = mOrder[i];
    for (size_t i = 0; i < mAngles.size(); i++)
        chipAngles[i] = mAngles[i];
    return 0;
}

int TestDev::setPreviewFrame(rv::IMpxFrame* frame)
{
    ++mPreviewCount;
    mLastPreview = frame;
    return 0;
}

void TestDev::setLayout(u32 tilesX, u32 tilesY, std::vector<u32> order, std::vector<u32> angles)
{
    mTilesX = tilesX;
    mTilesY = tilesY;
    order.resize(static_cast<size_t>(tilesX) * tilesY, 0);
    angles.resize(static_cast<size_t>(tilesX) * tilesY, 0);
    mOrder = std::move(order);
    mAngles = std::move(angles);
}
