// The device interfaces: rv::IHwDev (identity, state, callbacks, data) and
// rv::IHwDevMpx (acquisition, DACs, bias, ADCs, trigger, configuration kept
// in the device, chip layout), with their identity records.
#ifndef RV_IHWDEV_H
#define RV_IHWDEV_H

#include "rv/rvtypes.h"
#include "rv/Values.h"

#include <string>
#include <vector>

namespace rv {

class IData;
class IDev;
class IParamMgr;
class ISettingsBin;

// Device kinds returned by deviceType().
enum DevType : u32 {
    DEVTYPE_MPX2 = 1,
    DEVTYPE_MPX3 = 2,
    DEVTYPE_TPX3 = 3,
    DEVTYPE_TPX2 = 4,
};

// Chip kinds of _DevMpxInfo::chipType.
enum ChipType : u32 {
    CHIPTYPE_TPX = 2,
    CHIPTYPE_MPX3 = 3,
    CHIPTYPE_TPX3 = 4,
    CHIPTYPE_TPX2 = 5,
};

// Acquisition-mode bits.
enum AcqMode : u32 {
    ACQMODE_TRIGGER_START = 1,
    ACQMODE_TRIGGER_STOP = 2,
    ACQMODE_SOFTWARE_TRIGGER = 4,
    ACQMODE_BIT8 = 8, // kept as a flag without a meaning of its own
};

// Message types of the log callback.
enum LogMsgType : u32 {
    LOGMSG_ERROR = 1,
    LOGMSG_TYPE2 = 2,
    LOGMSG_TYPE3 = 3,
};

// Shared result codes.
enum ErrCode : int {
    ERR_NOT_CONNECTED = -1,
    ERR_SETTINGS_FILE = -5,
    ERR_BUFFER = -1004,
    ERR_INVALID_ARG = -1005,
    ERR_FILE = -1010,
    ERR_FRAME_NOT_FOUND = -1011,
    ERR_FILE_TYPE = -1012,
    ERR_METADATA_NOT_FOUND = -1016,
    ERR_UNLOCK = -1018,
    ERR_LOCK = -1019,
    ERR_NOT_SUPPORTED = -1026,
    ERR_METADATA_EXISTS = -1028,
    ERR_FLASH = -1030,
    ERR_NOTHING_TO_CONVERT = -1031,
    ERR_BUFFER_FULL = -1035,
};

// Identity record copied out by devInfo (24 bytes).
struct _DevInfo {
    const char* ifaceName; // points to a constant text: the board's type name
    u32 devKind;           // the host's code of the board kind
    u32 hostValue1;        // host-defined
    u32 serialNumber;
    u32 hostValue2;        // host-defined
};

// Capability record copied out by devMpxInfo (104 bytes).
struct _DevMpxInfo {
    u32 pixelCount;
    u32 chipCount;
    u32 chipType; // ChipType
    double biasMin;    // V
    double biasMax;    // V
    double acqTimeMin; // s
    double acqTimeMax; // s
    u32 hostValue1;    // host-defined
    u32 acqModes;      // supported AcqMode bits
    u32 hostValue2;    // host-defined
    u32 dataFormats[10]; // data-format identifiers (1 host frame, 3 Timepix3 pixels)
};

// Base of a device's private interface.
class IObject
{
public:
    virtual u32 getObjectID() const = 0;
    virtual const char* getObjectName() const = 0;
};

// Device interface: 20 slots, in this order.
class IHwDev
{
public:
    virtual u32 deviceType() const = 0;
    virtual int devInfo(_DevInfo* info) const = 0;
    virtual int initDevice() = 0;
    virtual int closeDevice() = 0;
    virtual bool isConnected() const = 0;
    virtual bool isBusy() const = 0;
    virtual void setEventFunc(HwEventFunc func, void* user) = 0;
    // A data object for the host (frame or pixel container), or null.
    virtual IData* lastData() = 0;
    virtual IParamMgr* parameters() const = 0;
    virtual IParamMgr* inDeviceConfigParameters() const = 0;
    virtual const char* lastError() const = 0;
    virtual void setLogMsgFunc(HwLogMsgFunc func, void* user) = 0;
    virtual const char* deviceName() const = 0;
    virtual IObject* privateInterface() = 0;
    virtual const char* deviceStatusText() const = 0;
    virtual int deviceStatus() const = 0;
    virtual void setIDevice(IDev* dev) = 0;
    virtual int sendRawData(u8* data, size_t size, size_t a, size_t b, size_t c) = 0;
    virtual int receiveRawData(u8* data, size_t size, size_t a, size_t b, size_t c) = 0;
    // Deletes the device.
    virtual void destroy() = 0;
};

// Medipix-family device: 24 slots after those of IHwDev, in this order.
class IHwDevMpx : public IHwDev
{
public:
    virtual int devMpxInfo(_DevMpxInfo* info) const = 0;
    virtual int resetMedipix() = 0;
    virtual int eraseMatrix() = 0;
    virtual int startAcquisition(u32 count, double time) = 0;
    virtual int stopAcquisition() = 0;
    virtual int setAcqMode(u32 mode) = 0;
    virtual double lastAcqTime() const = 0;
    virtual double lastAcqStartTime() const = 0;
    virtual int setDacs(const u16* values, size_t count, int chip) = 0;
    virtual int analogValue(u32 index, double* value) = 0;
    virtual int setBias(double volts) = 0;
    virtual int biasVoltageCurrentSense(double* voltage, double* current) const = 0;
    virtual int doSensorRefresh() = 0;
    virtual int setPolarity(int chip, bool positive) = 0;
    virtual int chipIDList(IStrList* list) const = 0;
    virtual u32 adcCount() const = 0;
    virtual double adcValue(u32 index) const = 0;
    virtual int doSoftwareTrigger(u32 arg) = 0;
    virtual bool isConfigurationInDeviceSupported() const = 0;
    virtual bool hasConfigurationInDevice() const = 0;
    virtual int loadConfigurationFromDevice(ISettingsBin* settings) = 0;
    virtual int saveConfigurationToDevice(ISettingsBin* settings) = 0;
    virtual int chipsLayout(u32* tilesX, u32* tilesY, u32* chipOrder, u32* chipAngles) const = 0;
    virtual bool isTriggerMaster() const = 0;

    // The chip identifiers of the device.
    std::vector<std::string> chipIDs() const
    {
        StrList list;
        chipIDList(&list);
        return list.vect();
    }
};

} // namespace rv

static_assert(sizeof(void*) != 8 || sizeof(rv::_DevInfo) == 24, "_DevInfo is 24 bytes");
static_assert(sizeof(void*) != 8 || sizeof(rv::_DevMpxInfo) == 104, "_DevMpxInfo is 104 bytes");

#endif // RV_IHWDEV_H
