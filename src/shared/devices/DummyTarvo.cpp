/*
 * Stands in for the host with constant answers, so device code can run alone. Calls that return a
 * number for success report 0 although nothing happens, and lookups return null. The parameter
 * manager is the one working object it hands out.
 */
#include "devices/DummyTarvo.h"

#include "runtime/ParamMgr.h"

DummyTarvo::DummyTarvo() {}
DummyTarvo::~DummyTarvo() {}

u32 DummyTarvo::tarvoAPIVersion() const { return 1830; }
const char* DummyTarvo::tarvoVersion() const { return ""; }
u32 DummyTarvo::tarvoType() const { return 0; }
// The format and its arguments are never read, so messages sent here are lost.
void DummyTarvo::logMsg(const char*, u32, const char*, ...) {}
u32 DummyTarvo::deviceCount() const { return 0; }
int DummyTarvo::refreshDevices() { return 0; }
rv::IDev* DummyTarvo::device(u32) { return nullptr; }
// Success with an untouched list: entries the caller already had in it remain.
int DummyTarvo::deviceList(rv::IPtrList<rv::IDev*>*) { return 0; }
int DummyTarvo::deviceListByType(u32, rv::IPtrList<rv::IDev*>*) { return 0; }
int DummyTarvo::deviceListMpx2(rv::IPtrList<rv::IDev*>*) { return 0; }
int DummyTarvo::deviceListMpx3(rv::IPtrList<rv::IDev*>*) { return 0; }
int DummyTarvo::deviceListTpx3(rv::IPtrList<rv::IDev*>*) { return 0; }
int DummyTarvo::deviceListTpx2(rv::IPtrList<rv::IDev*>*) { return 0; }
int DummyTarvo::pluginList(rv::IPtrList<rv::IPlugin*>*) { return 0; }
rv::IPlugin* DummyTarvo::plugin(const char*) { return nullptr; }
// Each call makes a separate manager; none is kept or shared here.
rv::IParamMgr* DummyTarvo::createParamMgr() { return new rv::ParamMgr(); }
// Null is the normal answer here, so code meant to run without the host must check for it before
// use.
rv::ISettings* DummyTarvo::createSettings(const char*) { return nullptr; }
rv::ISettings* DummyTarvo::createPluginSettings(const char*) { return nullptr; }
rv::ISettings* DummyTarvo::tarvoSettings() { return nullptr; }
rv::IMenu* DummyTarvo::tarvoMenu() { return nullptr; }
rv::IDataMgr* DummyTarvo::dataMgr() { return nullptr; }
rv::IFilterMgr* DummyTarvo::filterMgr() { return nullptr; }
rv::ITarvoGui* DummyTarvo::gui() { return nullptr; }
int DummyTarvo::addMenuItem(const char*, void (*)(void*), void*) { return 0; }
int DummyTarvo::removeMenuItem(const char*) { return 0; }
// The callback is accepted but not kept, so it is never called through this object, and
// unregistering needs no earlier registration.
int DummyTarvo::registerEvent(u32, rv::HwEventFunc, void*) { return 0; }
int DummyTarvo::unregisterEvent(u32, rv::HwEventFunc, void*) { return 0; }
int DummyTarvo::registerLogEvent(rv::HwLogMsgFunc, void*) { return 0; }
int DummyTarvo::unregisterLogEvent(rv::HwLogMsgFunc, void*) { return 0; }
int DummyTarvo::registerExtSettings(const char*, rv::ISettings*) { return 0; }
int DummyTarvo::unregisterExtSettings(const char*) { return 0; }
// These paths are relative, so they follow the working directory of the process; the strings are
// literals and stay valid.
const char* DummyTarvo::configsDir() const { return "./configs"; }
const char* DummyTarvo::logsDir() const { return "./logs"; }
const char* DummyTarvo::appDir() const { return "./"; }
const char* DummyTarvo::appDataDir() const { return "./"; }
const char* DummyTarvo::factoryDataDir() const { return "./factory"; }
int DummyTarvo::getCommandLineArgumentsList(rv::IStrList*) { return 0; }
// Returns to the caller: the process is not ended and the code is dropped.
int DummyTarvo::exitTarvo(int) { return 0; }
bool DummyTarvo::isEduDeviceConnected() const { return false; }
rv::IFileType* DummyTarvo::getFileTypeFromFileName(const char*) { return nullptr; }
