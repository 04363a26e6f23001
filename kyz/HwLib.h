// The kyz library object: lists the FrontPanel boards, orders them by device
// ID, creates one device per board from the model text in its device ID
// (one device for all cameras of the multi-camera model), and keeps the
// device list up to date on refresh (library events 1 and 2).
#ifndef KYZ_HWLIB_H
#define KYZ_HWLIB_H

#include "devices/AHwLib.h"
#include "FPDev.h"
#include "runtime/FileLog.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace rv {
class IDataFormat;
}

namespace HwKyz {

// Board models, as named by their device ID.
enum class Model {
    Unknown,
    QuorlenTpx3,  // Timepix3 camera (Tpx3Dev, model 1)
    Quorlen,      // Timepix camera (Mpx2Dev)
    QuorDAQNew,   // newer Timepix3 DAQ board (Tpx3Dev, model 2)
    Tpx2,         // Timepix2 DAQ board (Tpx2Dev, variant in `extra`)
    Mpx3,         // Medipix3 board (Mpx3Dev)
    QuorDAQ,      // Timepix3 DAQ board (Tpx3Dev, model 0)
    QuorQuad,     // four-chip Timepix3 board (Tpx3DevQuad)
    Bqx7,         // seven-chip Timepix strip (Bqx7Dev)
    BqxMpx3,      // tiled Medipix3 detector (BqxMpx3Dev)
    QuorlenMulti  // one camera of the multi-camera device (Mpx2MDev)
};

// One row of the model dispatch table.
struct ModelRule {
    const char* idPart;  // text the device ID contains (case-sensitive)
    Model model;
    unsigned extra;      // Tpx3Dev model or Tpx2Dev variant
    const char* logLine; // library log line of the factory
};

// Device IDs containing this text are cameras of the multi-camera device.
extern const char* const MULTI_CAMERA_ID;

// The dispatch table in test order.
const std::vector<ModelRule>& modelTable();
// First row whose text occurs in the device ID, or null (unknown model).
// Multi-camera IDs are not in the table: test isMultiCamera first.
const ModelRule* findModel(const std::string& deviceID);
bool isMultiCamera(const std::string& deviceID);

class HwLib : public AHwLib {
public:
    HwLib();
    ~HwLib() override;

    int open(ITarvo* host) override;
    int close() override;
    int refreshDevices() override;

    // The listing without entries that have an empty serial or device ID,
    // ordered by device ID (byte-wise, stable for equal IDs).
    static std::vector<FPDevInfo> sortByDeviceDescID(std::vector<FPDevInfo> list);

    // Full path of "kyz.ini", set by open.
    const std::string& settingsPath() const { return mSettingsPath; }
    // True when a device was created for this device ID.
    bool deviceExists(const std::string& deviceID) const;

protected:
    enum class Made {
        NoClass, // this build has no device class for the model
        Failed,  // created, but initDevice failed; already deleted
        Ok
    };
    // Constructs the device of a model with (serial, device ID, log
    // directory, settings path, host[, extra]) and initialises it.
    virtual Made makeDevice(const ModelRule& rule, const std::string& serial, const std::string& deviceID,
                            rv::IHwDev** device);
    // The same for the multi-camera device over all its boards.
    virtual Made makeMultiDevice(const std::vector<std::string>& serials, const std::vector<std::string>& deviceIDs,
                                 rv::IHwDev** device);

    // Initialises a newly constructed device; a device that fails is deleted
    // through its own (virtual) destructor, without closeDevice or destroy.
    template <class D>
    static Made initOrDrop(D* device, rv::IHwDev** out);

private:
    void listAndCreate(bool announce);
    void createDevice(const std::string& deviceID, const std::string& serial);
    void createMultiQuorlen(const std::vector<std::string>& serials, const std::vector<std::string>& deviceIDs);
    void addDevice(const std::string& deviceID, rv::IHwDev* device);

    std::string mSettingsPath;
    // Raw data format registered by open and deleted by close; a shared
    // pointer so that it is deleted as the concrete type it was made as.
    std::shared_ptr<rv::IDataFormat> mRawDataFormat;
    std::map<std::string, rv::IHwDev*> mIndex;
};

} // namespace HwKyz

#endif // KYZ_HWLIB_H
