// DummyTarvo: a stand-alone host interface for running a library without the
// Tarvo host. It answers with fixed directories, makes parameter lists
// (rv::ParamMgr) and otherwise does nothing: no log, no data manager, no GUI,
// no settings objects.
#ifndef RV_DUMMYTARVO_H
#define RV_DUMMYTARVO_H

#include "rv/ITarvo.h"
#include "rv/rvtypes.h"

class DummyTarvo : public ITarvo {
public:
    DummyTarvo();
    virtual ~DummyTarvo();

    u32 tarvoAPIVersion() const override;          // 1830
    const char* tarvoVersion() const override;     // ""
    u32 tarvoType() const override;                // 0
    void logMsg(const char* source, u32 level, const char* format, ...) override; // nothing logged
    u32 deviceCount() const override;              // 0
    int refreshDevices() override;                 // nothing
    rv::IDev* device(u32 index) override;          // null
    // The lists are left unchanged; 0.
    int deviceList(rv::IPtrList<rv::IDev*>* list) override;
    int deviceListByType(u32 type, rv::IPtrList<rv::IDev*>* list) override;
    int deviceListMpx2(rv::IPtrList<rv::IDev*>* list) override;
    int deviceListMpx3(rv::IPtrList<rv::IDev*>* list) override;
    int deviceListTpx3(rv::IPtrList<rv::IDev*>* list) override;
    int deviceListTpx2(rv::IPtrList<rv::IDev*>* list) override;
    int pluginList(rv::IPtrList<rv::IPlugin*>* list) override;
    rv::IPlugin* plugin(const char* name) override; // null
    // A new rv::ParamMgr; the caller releases it with its destroy().
    rv::IParamMgr* createParamMgr() override;
    // No settings objects, menu, data manager, filters or GUI: null.
    rv::ISettings* createSettings(const char* name) override;
    rv::ISettings* createPluginSettings(const char* pluginName) override;
    rv::ISettings* tarvoSettings() override;
    rv::IMenu* tarvoMenu() override;
    rv::IDataMgr* dataMgr() override;
    rv::IFilterMgr* filterMgr() override;
    rv::ITarvoGui* gui() override;
    // Nothing is registered; 0.
    int addMenuItem(const char* menuPath, void (*func)(void* user), void* user) override;
    int removeMenuItem(const char* menuPath) override;
    int registerEvent(u32 event, rv::HwEventFunc func, void* user) override;
    int unregisterEvent(u32 event, rv::HwEventFunc func, void* user) override;
    int registerLogEvent(rv::HwLogMsgFunc func, void* user) override;
    int unregisterLogEvent(rv::HwLogMsgFunc func, void* user) override;
    int registerExtSettings(const char* name, rv::ISettings* settings) override;
    int unregisterExtSettings(const char* name) override;
    const char* configsDir() const override;     // "./configs"
    const char* logsDir() const override;        // "./logs"
    const char* appDir() const override;         // "./"
    const char* appDataDir() const override;     // "./"
    const char* factoryDataDir() const override; // "./factory"
    int getCommandLineArgumentsList(rv::IStrList* list) override; // list unchanged
    int exitTarvo(int code) override;            // 0
    bool isEduDeviceConnected() const override;  // false
    rv::IFileType* getFileTypeFromFileName(const char* fileName) override; // null
};

#endif // RV_DUMMYTARVO_H
