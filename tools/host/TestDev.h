// The host's device object (rv::IDevTpx3, usable wherever an rv::IDev
// or rv::IDevMpx is wanted): matrix size, chip layout, temperature and the
// preview questions answer what the test set; preview frames handed to it
// are recorded (not owned).
#ifndef RV_TESTHOST_TESTDEV_H
#define RV_TESTHOST_TESTDEV_H

#include "rv/ITarvo.h"
#include "rv/rvtypes.h"

#include <atomic>
#include <vector>

class TestDev : public rv::IDevTpx3 {
public:
    TestDev(u32 width = 256, u32 height = 256);

    // Tiles across and down, one order and one angle entry per tile; -1 when
    // a pointer is null.
    int chipsLayout(u32* tilesX, u32* tilesY, u32* chipOrder, u32* chipAngles) const override;
    u32 matrixWidth() const override { return mWidth; }
    u32 matrixHeight() const override { return mHeight; }
    u64 pixelCount() const override { return static_cast<u64>(mWidth) * mHeight; }
    double temperature() const override { return mTemperature; }
    u8 operationMode() const override { return mMode; }
    bool isToaInNs() const override { return mToaInNs; }
    bool isPreviewEnabled() const override { return mPreviewEnabled; }
    bool isPreviewRunning() const override { return mPreviewRunning; }
    int setPreviewFrame(rv::IMpxFrame* frame) override;

    // Test settings.
    void setMatrix(u32 width, u32 height) { mWidth = width; mHeight = height; }
    // order and angles hold one entry per tile (tilesX x tilesY).
    void setLayout(u32 tilesX, u32 tilesY, std::vector<u32> order, std::vector<u32> angles);
    void setTemperature(double t) { mTemperature = t; }
    void setOperationMode(u8 mode) { mMode = mode; }
    void setToaInNs(bool on) { mToaInNs = on; }
    void setPreview(bool enabled, bool running) { mPreviewEnabled = enabled; mPreviewRunning = running; }
    int previewFrameCount() const { return mPreviewCount; }
    rv::IMpxFrame* lastPreviewFrame() const { return mLastPreview; }

private:
    u32 mWidth;
    u32 mHeight;
    u32 mTilesX = 1;
    u32 mTilesY = 1;
    std::vector<u32> mOrder{0};
    std::vector<u32> mAngles{0};
    double mTemperature = 0.0;
    u8 mMode = 0;
    bool mToaInNs = false;
    bool mPreviewEnabled = false;
    bool mPreviewRunning = false;
    std::atomic<int> mPreviewCount{0};
    std::atomic<rv::IMpxFrame*> mLastPreview{nullptr};
};

#endif // RV_TESTHOST_TESTDEV_H
