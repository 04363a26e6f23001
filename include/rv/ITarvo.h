// The host's interface object and the host-side objects the libraries use:
// data manager, frames, host devices, raw-data files and the GUI object.
//
// Only the slots the libraries call are fixed; the positions between them
// are held by reserved slots (RV_RESERVED_SLOT) so that the fixed ones keep
// their places in the dispatch table.
#ifndef RV_ITARVO_H
#define RV_ITARVO_H

#include "rv/rvtypes.h"
#include "rv/Values.h"
#include "rv/IData.h"
#include "rv/IParam.h"

#include <vector>

namespace rv {

class IFileType;
class IDataFormat;
class IMpxFrame;
class ITarvoRawDataFile;
class IHostMultiFrame;
class IPlugin;   // host plug-in object (opaque to the libraries)
class IMenu;     // host menu (opaque)
class IFilterMgr; // host filter manager (opaque)

// Host frame: an IData (slots 0-27) with the frame operations. Frame types:
// 2 16-bit values, 5 32-bit values, 7 64-bit values, 9 double.
class IMpxFrame : public IData
{
public:
    virtual int setSize(u32 width, u32 height, u8 frameType) = 0; // slot 28
    RV_RESERVED_SLOT(reservedFrame29)
    RV_RESERVED_SLOT(reservedFrame30)
    RV_RESERVED_SLOT(reservedFrame31)
    // slot 32: points out (its setByte) at the pixel buffer; arg is passed as 0.0
    virtual int pixelBuffer(IRefByteBuff* out, double arg) = 0;
    virtual const u16* dataU16() const = 0; // slot 33: 16-bit pixel data, read
    virtual u32* pixelsU32() = 0;           // slot 34: 32-bit pixel array
    RV_RESERVED_SLOT(reservedFrame35)
    RV_RESERVED_SLOT(reservedFrame36)
    virtual u16* pixelsU16() = 0; // slot 37: 16-bit pixel array
    RV_RESERVED_SLOT(reservedFrame38)
    RV_RESERVED_SLOT(reservedFrame39)
    virtual u64 pixelCount() const = 0; // slot 40
    virtual u32 width() const = 0;      // slot 41
    virtual u32 height() const = 0;     // slot 42
    virtual u8 frameType() const = 0;   // slot 43
    RV_RESERVED_SLOT(reservedFrame44)
    RV_RESERVED_SLOT(reservedFrame45)
    RV_RESERVED_SLOT(reservedFrame46)
    RV_RESERVED_SLOT(reservedFrame47)
    // slot 48: called on a new frame after sizing and before its data are touched
    virtual int reset() = 0;
    // slot 49: called on frames of more than 65536 pixels once they are filled
    virtual int arrangeLargeFrame() = 0;
    RV_RESERVED_SLOT(reservedFrame50)
    RV_RESERVED_SLOT(reservedFrame51)
    RV_RESERVED_SLOT(reservedFrame52)
    RV_RESERVED_SLOT(reservedFrame53)
    RV_RESERVED_SLOT(reservedFrame54)
    virtual int setValueScale(double scale) = 0; // slot 55 (1.0 for counter sub-frames)
    RV_RESERVED_SLOT(reservedFrame56)
    RV_RESERVED_SLOT(reservedFrame57)
    RV_RESERVED_SLOT(reservedFrame58)
    RV_RESERVED_SLOT(reservedFrame59)
    RV_RESERVED_SLOT(reservedFrame60)
    RV_RESERVED_SLOT(reservedFrame61)
    RV_RESERVED_SLOT(reservedFrame62)
    RV_RESERVED_SLOT(reservedFrame63)
    RV_RESERVED_SLOT(reservedFrame64)
    RV_RESERVED_SLOT(reservedFrame65)
    RV_RESERVED_SLOT(reservedFrame66)
    RV_RESERVED_SLOT(reservedFrame67)
    RV_RESERVED_SLOT(reservedFrame68)
    RV_RESERVED_SLOT(reservedFrame69)
    virtual double realValue() const = 0;          // slot 70
    virtual int setRealValue(double value) = 0;    // slot 71
    RV_RESERVED_SLOT(reservedFrame72)
    RV_RESERVED_SLOT(reservedFrame73)
    RV_RESERVED_SLOT(reservedFrame74)
    RV_RESERVED_SLOT(reservedFrame75)
    RV_RESERVED_SLOT(reservedFrame76)
    RV_RESERVED_SLOT(reservedFrame77)
    RV_RESERVED_SLOT(reservedFrame78)
    RV_RESERVED_SLOT(reservedFrame79)
    RV_RESERVED_SLOT(reservedFrame80)
    virtual u32 subFrameCount() const = 0;                          // slot 81
    virtual int subFrameList(IPtrList<IMpxFrame*>* list) const = 0; // slot 82
    virtual IMpxFrame* subFrame(const char* name) = 0;              // slot 83: made when absent
    RV_RESERVED_SLOT(reservedFrame84)
    virtual int removeAllSubFrames() = 0; // slot 85

    // The sub-frames of the frame.
    std::vector<IMpxFrame*> subFrames() const
    {
        PtrList<IMpxFrame*> list;
        subFrameList(&list);
        return list.vect();
    }
};

// Host multi-frame made by the data manager for burst readouts: an IData
// with a byte storage of frames.
class IHostMultiFrame : public IData
{
public:
    virtual int clear() = 0;
    // Sizes the storage for frames of width x height of frameType, totalBytes
    // in all and extraBytes behind each frame; may throw std::bad_alloc.
    virtual int allocate(u32 width, u32 height, u8 frameType, u64 totalBytes, u32 extraBytes) = 0;
    virtual u64 capacity() const = 0;
    virtual u8* rawData() = 0;
    virtual int setFrameCount(u64 count) = 0;
};

// The host's data manager.
class IDataMgr
{
public:
    virtual int registerFileType(const char* name, IFileType* fileType) = 0; // slot 0
    virtual int registerDataFormat(u32 formatUID, IDataFormat* format) = 0;  // slot 1
    virtual IHostMultiFrame* createMultiFrame(IDev* device) = 0;            // slot 2
    RV_RESERVED_SLOT(reservedDataMgr3)
    RV_RESERVED_SLOT(reservedDataMgr4)
    // slot 5: notice that a data object is about to be deleted
    virtual void releaseData(IData* data) = 0;
    RV_RESERVED_SLOT(reservedDataMgr6)
    // slot 7: a new frame (caller owns it) or null
    virtual IMpxFrame* createMpxFrame(u32 width, u32 height, u8 frameType) = 0;
    RV_RESERVED_SLOT(reservedDataMgr8)
    RV_RESERVED_SLOT(reservedDataMgr9)
    RV_RESERVED_SLOT(reservedDataMgr10)
    RV_RESERVED_SLOT(reservedDataMgr11)
    RV_RESERVED_SLOT(reservedDataMgr12)
    RV_RESERVED_SLOT(reservedDataMgr13)
    RV_RESERVED_SLOT(reservedDataMgr14)
    RV_RESERVED_SLOT(reservedDataMgr15)
    RV_RESERVED_SLOT(reservedDataMgr16)
    RV_RESERVED_SLOT(reservedDataMgr17)
    RV_RESERVED_SLOT(reservedDataMgr18)
    RV_RESERVED_SLOT(reservedDataMgr19)
    RV_RESERVED_SLOT(reservedDataMgr20)
    RV_RESERVED_SLOT(reservedDataMgr21)
    RV_RESERVED_SLOT(reservedDataMgr22)
    RV_RESERVED_SLOT(reservedDataMgr23)
    RV_RESERVED_SLOT(reservedDataMgr24)
    RV_RESERVED_SLOT(reservedDataMgr25)
    RV_RESERVED_SLOT(reservedDataMgr26)
    RV_RESERVED_SLOT(reservedDataMgr27)
    RV_RESERVED_SLOT(reservedDataMgr28)
    // slot 29: a new raw-data file object bound to data (unbound for null)
    virtual ITarvoRawDataFile* createRawDataFile(IData* data) = 0;
};

// The host's raw-data file (file type 13).
class ITarvoRawDataFile
{
public:
    enum { MODE_READ = 0, MODE_WRITE = 1 };
    virtual int open(const char* path, u32 mode) = 0; // slot 0: >= 0 on success
    virtual int close() = 0;                          // slot 1
    // slot 2: position -1 appends; negative on failure
    virtual i64 write(const void* data, u64 bytes, i64 position) = 0;
    virtual i64 read(void* buffer, u64 bytes, i64 position) = 0; // slot 3: negative on failure
    virtual u64 dataSize() const = 0;                            // slot 4: bytes of data
    RV_RESERVED_SLOT(reservedRawFile5)
    virtual IParamMgr* parameters() = 0; // slot 6: the file's parameters, kept by the host
    RV_RESERVED_SLOT(reservedRawFile7)
    virtual void release() = 0; // slot 8: destroys the object
};

// The host's GUI object; slot 7 shows a message box (kind 3: warning).
class ITarvoGui
{
public:
    RV_RESERVED_SLOT(reservedGui0)
    RV_RESERVED_SLOT(reservedGui1)
    RV_RESERVED_SLOT(reservedGui2)
    RV_RESERVED_SLOT(reservedGui3)
    RV_RESERVED_SLOT(reservedGui4)
    RV_RESERVED_SLOT(reservedGui5)
    RV_RESERVED_SLOT(reservedGui6)
    virtual int messageBox(const char* title, const char* text, u32 kind) = 0; // slot 7
};

// Host device object. Slot 96 gives the chip layout of the device.
class IDev
{
public:
#define RV_DEV_RESERVED(n) RV_RESERVED_SLOT(reservedDev##n)
    RV_DEV_RESERVED(0) RV_DEV_RESERVED(1) RV_DEV_RESERVED(2) RV_DEV_RESERVED(3) RV_DEV_RESERVED(4)
    RV_DEV_RESERVED(5) RV_DEV_RESERVED(6) RV_DEV_RESERVED(7) RV_DEV_RESERVED(8) RV_DEV_RESERVED(9)
    RV_DEV_RESERVED(10) RV_DEV_RESERVED(11) RV_DEV_RESERVED(12) RV_DEV_RESERVED(13) RV_DEV_RESERVED(14)
    RV_DEV_RESERVED(15) RV_DEV_RESERVED(16) RV_DEV_RESERVED(17) RV_DEV_RESERVED(18) RV_DEV_RESERVED(19)
    RV_DEV_RESERVED(20) RV_DEV_RESERVED(21) RV_DEV_RESERVED(22) RV_DEV_RESERVED(23) RV_DEV_RESERVED(24)
    RV_DEV_RESERVED(25) RV_DEV_RESERVED(26) RV_DEV_RESERVED(27) RV_DEV_RESERVED(28) RV_DEV_RESERVED(29)
    RV_DEV_RESERVED(30) RV_DEV_RESERVED(31) RV_DEV_RESERVED(32) RV_DEV_RESERVED(33) RV_DEV_RESERVED(34)
    RV_DEV_RESERVED(35) RV_DEV_RESERVED(36) RV_DEV_RESERVED(37) RV_DEV_RESERVED(38) RV_DEV_RESERVED(39)
    RV_DEV_RESERVED(40) RV_DEV_RESERVED(41) RV_DEV_RESERVED(42) RV_DEV_RESERVED(43) RV_DEV_RESERVED(44)
    RV_DEV_RESERVED(45) RV_DEV_RESERVED(46) RV_DEV_RESERVED(47) RV_DEV_RESERVED(48) RV_DEV_RESERVED(49)
    RV_DEV_RESERVED(50) RV_DEV_RESERVED(51) RV_DEV_RESERVED(52) RV_DEV_RESERVED(53) RV_DEV_RESERVED(54)
    RV_DEV_RESERVED(55) RV_DEV_RESERVED(56) RV_DEV_RESERVED(57) RV_DEV_RESERVED(58) RV_DEV_RESERVED(59)
    RV_DEV_RESERVED(60) RV_DEV_RESERVED(61) RV_DEV_RESERVED(62) RV_DEV_RESERVED(63) RV_DEV_RESERVED(64)
    RV_DEV_RESERVED(65) RV_DEV_RESERVED(66) RV_DEV_RESERVED(67) RV_DEV_RESERVED(68) RV_DEV_RESERVED(69)
    RV_DEV_RESERVED(70) RV_DEV_RESERVED(71) RV_DEV_RESERVED(72) RV_DEV_RESERVED(73) RV_DEV_RESERVED(74)
    RV_DEV_RESERVED(75) RV_DEV_RESERVED(76) RV_DEV_RESERVED(77) RV_DEV_RESERVED(78) RV_DEV_RESERVED(79)
    RV_DEV_RESERVED(80) RV_DEV_RESERVED(81) RV_DEV_RESERVED(82) RV_DEV_RESERVED(83) RV_DEV_RESERVED(84)
    RV_DEV_RESERVED(85) RV_DEV_RESERVED(86) RV_DEV_RESERVED(87) RV_DEV_RESERVED(88) RV_DEV_RESERVED(89)
    RV_DEV_RESERVED(90) RV_DEV_RESERVED(91) RV_DEV_RESERVED(92) RV_DEV_RESERVED(93) RV_DEV_RESERVED(94)
    RV_DEV_RESERVED(95)
#undef RV_DEV_RESERVED
    // slot 96: tiles across and down, and one chip-order and one angle
    // entry per tile; 0 on success
    virtual int chipsLayout(u32* tilesX, u32* tilesY, u32* chipOrder, u32* chipAngles) const = 0;
};

// Host device of a Medipix-family chip: its matrix size.
class IDevMpx : public IDev
{
public:
    virtual u32 matrixWidth() const = 0;
    virtual u32 matrixHeight() const = 0;
    virtual u64 pixelCount() const = 0;
};

// Host Timepix3 device: what the hit containers ask of it.
class IDevTpx3 : public IDevMpx
{
public:
    virtual double temperature() const = 0;      // current chip temperature
    virtual u8 operationMode() const = 0;        // chip operation mode
    virtual bool isToaInNs() const = 0;          // ToA shown in nanoseconds
    virtual bool isPreviewEnabled() const = 0;   // first preview question
    virtual bool isPreviewRunning() const = 0;   // second preview question
    virtual int setPreviewFrame(IMpxFrame* frame) = 0; // takes a finished preview frame
};

} // namespace rv

// The host's interface object. Operations in this order.
class ITarvo
{
public:
    virtual u32 tarvoAPIVersion() const = 0;
    virtual const char* tarvoVersion() const = 0;
    virtual u32 tarvoType() const = 0;
    // Writes a printf-formatted line to the host's log.
    virtual void logMsg(const char* source, u32 level, const char* format, ...) = 0;
    virtual u32 deviceCount() const = 0;
    virtual int refreshDevices() = 0;
    virtual rv::IDev* device(u32 index) = 0;
    virtual int deviceList(rv::IPtrList<rv::IDev*>* list) = 0;
    virtual int deviceListByType(u32 type, rv::IPtrList<rv::IDev*>* list) = 0;
    virtual int deviceListMpx2(rv::IPtrList<rv::IDev*>* list) = 0;
    virtual int deviceListMpx3(rv::IPtrList<rv::IDev*>* list) = 0;
    virtual int deviceListTpx3(rv::IPtrList<rv::IDev*>* list) = 0;
    virtual int deviceListTpx2(rv::IPtrList<rv::IDev*>* list) = 0;
    virtual int pluginList(rv::IPtrList<rv::IPlugin*>* list) = 0;
    virtual rv::IPlugin* plugin(const char* name) = 0;
    // A new parameter manager; the caller releases it with its destroy().
    virtual rv::IParamMgr* createParamMgr() = 0;
    virtual rv::ISettings* createSettings(const char* name) = 0;
    virtual rv::ISettings* createPluginSettings(const char* pluginName) = 0;
    virtual rv::ISettings* tarvoSettings() = 0;
    virtual rv::IMenu* tarvoMenu() = 0;
    virtual rv::IDataMgr* dataMgr() = 0;
    virtual rv::IFilterMgr* filterMgr() = 0;
    virtual rv::ITarvoGui* gui() = 0;
    virtual int addMenuItem(const char* menuPath, void (*func)(void* user), void* user) = 0;
    virtual int removeMenuItem(const char* menuPath) = 0;
    virtual int registerEvent(u32 event, rv::HwEventFunc func, void* user) = 0;
    virtual int unregisterEvent(u32 event, rv::HwEventFunc func, void* user) = 0;
    virtual int registerLogEvent(rv::HwLogMsgFunc func, void* user) = 0;
    virtual int unregisterLogEvent(rv::HwLogMsgFunc func, void* user) = 0;
    virtual int registerExtSettings(const char* name, rv::ISettings* settings) = 0;
    virtual int unregisterExtSettings(const char* name) = 0;
    virtual const char* configsDir() const = 0;
    virtual const char* logsDir() const = 0;
    virtual const char* appDir() const = 0;     // application (firmware images)
    virtual const char* appDataDir() const = 0; // settings files
    virtual const char* factoryDataDir() const = 0;
    virtual int getCommandLineArgumentsList(rv::IStrList* list) = 0;
    virtual int exitTarvo(int code) = 0;
    virtual bool isEduDeviceConnected() const = 0;
    virtual rv::IFileType* getFileTypeFromFileName(const char* fileName) = 0;
};

#endif // RV_ITARVO_H
