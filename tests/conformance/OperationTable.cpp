/*
 * Keeps one list of the device interfaces' operations, with a ready-made call for those that can
 * be made at will and a note on why the others are left out. From that list it picks the rows that
 * fit a device's chip type, makes the calls on the idle device and records their answers, which a
 * caller can hold against answers given later, beside a run. The answers are boiled down to a code
 * and one number so that they compare simply. Separately, it reads the operation names out of the
 * interface headers, in the same Interface::operation form, so that the list can be held against
 * what is declared.
 */
#include "OperationTable.h"

#include "TestSettings.h"

#include "rv/IData.h"
#include "rv/IHwDevMpx2.h"
#include "rv/IHwDevMpx3.h"
#include "rv/IHwDevTpx2.h"
#include "rv/IHwDevTpx3.h"
#include "rv/IParam.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace conformance {

namespace {

using Dev = rv::IHwDevMpx;

// Folds a text into one number so that two answers can be compared as values: "AB" gives 65 * 31 +
// 66 = 2081, "BA" gives 2111. The remainder by 1e9 keeps the sum a whole number small enough for a
// double to hold exactly, however long the text. A null pointer gives 0, as a text without
// characters does.
double textSum(const char* t)
{
    double s = 0;
    for (; t && *t; t++)
        s = std::fmod(s * 31 + static_cast<unsigned char>(*t), 1e9);
    return s;
}

// The same folding over n raw bytes, zeros included: the bytes 1, 2 give 1 * 31 + 2 = 33. Order
// counts, so the same bytes in other places give another sum as a rule, while a buffer of zeros
// gives 0 whatever its length.
double bytesSum(const void* p, size_t n)
{
    double s = 0;
    for (size_t i = 0; i < n; i++)
        s = std::fmod(s * 31 + static_cast<const u8*>(p)[i], 1e9);
    return s;
}

// The number of pixels, not of bytes: callers size vectors of u8, u16, u32 or u64 with it. When
// the device reports no pixels the fallback keeps those vectors from being empty, so data() still
// points at real room.
size_t pixelsOf(Dev* d)
{
    const u32 n = mpxInfo(d).pixelCount;
    return n ? n : 65536;
}

// These four casts are not checked at run time. They hold only for a device whose deviceType()
// belongs to that interface, which tableCalls sees to by passing over the rows of other chips
// before any call is made.
rv::IHwDevMpx2* m2(Dev* d) { return static_cast<rv::IHwDevMpx2*>(d); }
rv::IHwDevMpx3* m3(Dev* d) { return static_cast<rv::IHwDevMpx3*>(d); }
rv::IHwDevTpx2* t2(Dev* d) { return static_cast<rv::IHwDevTpx2*>(d); }
rv::IHwDevTpx3* t3(Dev* d) { return static_cast<rv::IHwDevTpx3*>(d); }

// Room enough for any of the chip interfaces' arrays of settings.
constexpr size_t SCRATCH = 4096;

// The pixel configuration the device reads back (zeros where it has none).
std::vector<u8> currentPixelCfg(Dev* d, size_t bytes)
{
    // The codes of the reads below are not looked at: the buffer starts as zeros, so a read that
    // is refused without writing leaves zeros, and so does a device of another type, for which
    // neither branch is taken.
    std::vector<u8> cfg(bytes, 0);
    if (d->deviceType() == rv::DEVTYPE_TPX2)
        t2(d)->readPixelCfg(cfg.data(), cfg.size());
    else if (d->deviceType() == rv::DEVTYPE_TPX3)
        t3(d)->readPixelCfg(cfg.data(), cfg.size());
    return cfg;
}

const char* const LIFECYCLE_ROWS = "the rows CloseFromCallback, TwoClosers, HostCalls (stop), Restart, LogCallback";

// A row gives the interface, the operation, its use, the call, what undoes it and a note. The use
// decides how tableCalls treats it: Read is called and compared, Sense is called but not compared,
// since its answer may change by itself, Set and Act are called only when setters are wanted.
// Lifecycle and Excluded rows carry no call, and their note says where they are exercised or why
// they are not. A new row must keep its interface name spelled as in chipInterface, or it is never
// picked.
std::vector<Operation> makeTable()
{
    using O = Operation;
    // An empty function, which tests as false in tableCalls, so nothing is undone after the call.
    // Only setAcqMode has something to put back.
    auto none = std::function<void(Dev*)>();
    std::vector<Operation> t = {
        // IHwDev
        {"IHwDev", "deviceType", O::Read, [](Dev* d) { return callValue(d->deviceType()); }, none, ""},
        {"IHwDev", "devInfo", O::Read, [](Dev* d) {
             rv::_DevInfo i;
             std::memset(&i, 0, sizeof i);
             // The code is taken in a statement of its own, before the record is read: in one
             // argument list the order of evaluation is not fixed, and the sum could be built from
             // the record as it was before the call. The other rows that return a code and a value
             // do the same.
             const int rc = d->devInfo(&i);
             return callCodeAndValue(d, rc, i.serialNumber + textSum(i.ifaceName) + i.devKind);
         }, none, ""},
        {"IHwDev", "initDevice", O::Act, [](Dev* d) { return callCode(d, d->initDevice()); }, none, ""},
        {"IHwDev", "closeDevice", O::Lifecycle, nullptr, none, LIFECYCLE_ROWS},
        {"IHwDev", "isConnected", O::Read, [](Dev* d) { return callValue(d->isConnected()); }, none, ""},
        {"IHwDev", "isBusy", O::Sense, [](Dev* d) { return callValue(d->isBusy()); }, none, ""},
        {"IHwDev", "setEventFunc", O::Lifecycle, nullptr, none, "every row (the recorder of the events)"},
        {"IHwDev", "lastData", O::Sense, [](Dev* d) {
             // a single frame is made for the call and is the host's; a
             // series or a pixel container stays the device's
             rv::IData* data = d->lastData();
             // The format is read before the data may be destroyed just below, as the object must
             // not be touched after that. No data counts as 0.
             const double v = data ? data->dataFormat() : 0;
             if (data && data->dataFormat() == 1)
                 data->destroy();
             return callValue(v);
         }, none, ""},
        {"IHwDev", "parameters", O::Read, callParameters, none, ""},
        {"IHwDev", "inDeviceConfigParameters", O::Read, [](Dev* d) {
             rv::IParamMgr* pm = d->inDeviceConfigParameters();
             // No manager gives -0.5, a number no parameter count can take, so it stays distinct
             // from a manager with an empty list, which gives 0.
             return callValue(pm ? static_cast<double>(pm->params().size()) : -0.5);
         }, none, ""},
        {"IHwDev", "lastError", O::Sense, [](Dev* d) { return callValue(static_cast<double>(errorText(d).size())); },
         none, ""},
        {"IHwDev", "setLogMsgFunc", O::Lifecycle, nullptr, none, "the rows LogCallback and LogErrorText"},
        {"IHwDev", "deviceName", O::Read, [](Dev* d) { return callValue(textSum(d->deviceName())); }, none, ""},
        {"IHwDev", "privateInterface", O::Read, [](Dev* d) { return callValue(d->privateInterface() ? 1 : 0); }, none,
         ""},
        {"IHwDev", "deviceStatusText", O::Sense, [](Dev* d) { return callValue(textSum(d->deviceStatusText())); }, none,
         ""},
        {"IHwDev", "deviceStatus", O::Sense, [](Dev* d) { return callValue(d->deviceStatus()); }, none, ""},
        {"IHwDev", "setIDevice", O::Excluded, nullptr, none,
         "the host's own device object: the table's host has none to give"},
        {"IHwDev", "sendRawData", O::Act, [](Dev* d) {
             u8 buf[16] = {0};
             return callCode(d, d->sendRawData(buf, 0, 0, 0, 0));
         }, none, ""},
        {"IHwDev", "receiveRawData", O::Act, [](Dev* d) {
             u8 buf[16] = {0};
             return callCode(d, d->receiveRawData(buf, 0, 0, 0, 0));
         }, none, ""},
        {"IHwDev", "destroy", O::Lifecycle, nullptr, none, "the library's close (TwoClosers, CloseFromCallback)"},

        // IHwDevMpx
        {"IHwDevMpx", "devMpxInfo", O::Read, [](Dev* d) {
             rv::_DevMpxInfo i;
             std::memset(&i, 0, sizeof i);
             const int rc = d->devMpxInfo(&i);
             // The factor 7.0 gives the chip count a weight of its own, so that count 1 with type
             // 2 (7 + 2 = 9) differs from count 2 with type 1 (14 + 1 = 15). It also turns the sum
             // into floating point from the first addition on, so large fields do not wrap around.
             return callCodeAndValue(d, rc, i.pixelCount + i.chipCount * 7.0 + i.chipType + i.biasMin + i.biasMax +
                                             i.acqTimeMax + i.acqModes);
         }, none, ""},
        {"IHwDevMpx", "resetMedipix", O::Act, [](Dev* d) { return callCode(d, d->resetMedipix()); }, none, ""},
        {"IHwDevMpx", "eraseMatrix", O::Act, [](Dev* d) { return callCode(d, d->eraseMatrix()); }, none, ""},
        {"IHwDevMpx", "startAcquisition", O::Lifecycle, nullptr, none, "every row that runs; BadStartValues"},
        {"IHwDevMpx", "stopAcquisition", O::Lifecycle, nullptr, none, LIFECYCLE_ROWS},
        {"IHwDevMpx", "setAcqMode", O::Set,
         [](Dev* d) { return callCode(d, d->setAcqMode(rv::ACQMODE_TRIGGER_START | rv::ACQMODE_SOFTWARE_TRIGGER)); },
         [](Dev* d) { d->setAcqMode(0); },
         "a trigger start and the software trigger: a running acquisition waits for neither"},
        {"IHwDevMpx", "lastAcqTime", O::Sense, [](Dev* d) { return callValue(d->lastAcqTime()); }, none, ""},
        {"IHwDevMpx", "lastAcqStartTime", O::Sense, [](Dev* d) { return callValue(d->lastAcqStartTime()); }, none, ""},
        {"IHwDevMpx", "setDacs", O::Set, [](Dev* d) {
             const u16 dacs[1] = {0};
             return callCode(d, d->setDacs(dacs, 1, 0));
         }, none, ""},
        {"IHwDevMpx", "analogValue", O::Read, [](Dev* d) {
             double v = 0;
             // v starts at 0, so a refusal that leaves it unwritten yields the same value each
             // time instead of whatever was on the stack.
             const int rc = d->analogValue(0, &v);
             return callCodeAndValue(d, rc, v);
         }, none, ""},
        {"IHwDevMpx", "setBias", O::Set, [](Dev* d) {
             const rv::_DevMpxInfo i = mpxInfo(d);
             // The middle of the range the device itself reports, so the value suits whatever
             // sensor is described: limits of 0 and 300 give 150.
             return callCode(d, d->setBias((i.biasMin + i.biasMax) / 2));
         }, none, ""},
        {"IHwDevMpx", "biasVoltageCurrentSense", O::Read, [](Dev* d) {
             double v = 0, c = 0;
             // Only the voltage enters the answer; c is there because the call needs a place for
             // the current.
             const int rc = d->biasVoltageCurrentSense(&v, &c);
             return callCodeAndValue(d, rc, v);
         }, none, ""},
        {"IHwDevMpx", "doSensorRefresh", O::Act, [](Dev* d) { return callCode(d, d->doSensorRefresh()); }, none, ""},
        {"IHwDevMpx", "setPolarity", O::Set, [](Dev* d) { return callCode(d, d->setPolarity(0, true)); }, none, ""},
        {"IHwDevMpx", "chipIDList", O::Read, [](Dev* d) {
             rv::StrList list;
             const int rc = d->chipIDList(&list);
             double s = 0;
             // Each identifier is folded from 0 and the results are added, so the order of the
             // list does not show: "A" and "B" give 65 + 66 = 131 either way round.
             for (const std::string& id : list.vect())
                 s += textSum(id.c_str());
             return callCodeAndValue(d, rc, s);
         }, none, ""},
        {"IHwDevMpx", "adcCount", O::Read, [](Dev* d) { return callValue(d->adcCount()); }, none, ""},
        {"IHwDevMpx", "adcValue", O::Read, [](Dev* d) {
             // Without converters there is no index 0 to ask for, so the row answers 0 and does
             // not call adcValue.
             return d->adcCount() ? callValueOrCode(d, d->adcValue(0)) : callValue(0);
         }, none, ""},
        {"IHwDevMpx", "doSoftwareTrigger", O::Act, [](Dev* d) { return callCode(d, d->doSoftwareTrigger(0)); }, none,
         ""},
        {"IHwDevMpx", "isConfigurationInDeviceSupported", O::Read,
         [](Dev* d) { return callValue(d->isConfigurationInDeviceSupported()); }, none, ""},
        {"IHwDevMpx", "hasConfigurationInDevice", O::Sense, [](Dev* d) { return callValue(d->hasConfigurationInDevice()); },
         none, ""},
        {"IHwDevMpx", "loadConfigurationFromDevice", O::Act, [](Dev* d) {
             TestSettingsBin bin;
             return callCode(d, d->loadConfigurationFromDevice(&bin));
         }, none, ""},
        {"IHwDevMpx", "saveConfigurationToDevice", O::Act, [](Dev* d) {
             TestSettingsBin bin(std::vector<u8>(1024, 0x5A));
             return callCode(d, d->saveConfigurationToDevice(&bin));
         }, none, "an image of 1 KB into the simulated board's flash"},
        {"IHwDevMpx", "chipsLayout", O::Read, [](Dev* d) {
             u32 x = 0, y = 0;
             std::vector<u32> order(256, 0), angles(256, 0);
             const int rc = d->chipsLayout(&x, &y, order.data(), angles.data());
             // The width is weighted so that a layout of 2 by 1 (2001) differs from one of 1 by 2
             // (1002). The whole order array is folded, 256 entries of 4 bytes; entries the device
             // does not fill stay 0 and so do not disturb the comparison. The angles are given
             // room but stay out of the sum.
             return callCodeAndValue(d, rc, x * 1000.0 + y + bytesSum(order.data(), order.size() * 4));
         }, none, ""},
        {"IHwDevMpx", "isTriggerMaster", O::Read, [](Dev* d) { return callValue(d->isTriggerMaster()); }, none, ""},

        // IHwDevMpx2
        {"IHwDevMpx2", "devMpx2Info", O::Read, [](Dev* d) {
             rv::_DevMpx2Info i;
             std::memset(&i, 0, sizeof i);
             const int rc = m2(d)->devMpx2Info(&i);
             return callCodeAndValue(d, rc, i.value1 + i.value2 + i.value3);
         }, none, ""},
        {"IHwDevMpx2", "setMpx2Dacs", O::Set, [](Dev* d) {
             const u16 dacs[1] = {0};
             return callCode(d, m2(d)->setMpx2Dacs(dacs, 1, 0, 0, 0, 0, 0));
         }, none, ""},
        {"IHwDevMpx2", "setExtDacValue", O::Set, [](Dev* d) { return callCode(d, m2(d)->setExtDacValue(0.0)); }, none,
         ""},
        {"IHwDevMpx2", "readMatrix", O::Sense, [](Dev* d) {
             // The buffer only gives the call somewhere to write. Its content is dropped and the
             // code alone is the answer.
             std::vector<u16> m(pixelsOf(d));
             return callCode(d, m2(d)->readMatrix(m.data(), m.size(), true));
         }, none, ""},
        {"IHwDevMpx2", "writeMatrix", O::Set, [](Dev* d) {
             std::vector<u16> m(pixelsOf(d), 0);
             return callCode(d, m2(d)->writeMatrix(m.data(), m.size(), true));
         }, none, ""},
        {"IHwDevMpx2", "setPixelCfg", O::Set, [](Dev* d) {
             // For this chip type currentPixelCfg has nothing to read back, so what is written
             // here is one zero byte for each pixel.
             const std::vector<u8> cfg = currentPixelCfg(d, pixelsOf(d));
             return callCode(d, m2(d)->setPixelCfg(cfg.data(), cfg.size()));
         }, none, "the configuration the device holds (zeros)"},
        {"IHwDevMpx2", "sendTestPulses", O::Act, [](Dev* d) { return callCode(d, m2(d)->sendTestPulses(1, 0.001, 0.1)); },
         none, ""},
        {"IHwDevMpx2", "setTimepixClock", O::Set, [](Dev* d) {
             double clock = 10.0;
             return callCode(d, m2(d)->setTimepixClock(&clock));
         }, none, ""},
        {"IHwDevMpx2", "isTimepix", O::Read, [](Dev* d) { return callValue(m2(d)->isTimepix()); }, none, ""},

        // IHwDevMpx3
        {"IHwDevMpx3", "devMpx3Info", O::Read, [](Dev* d) {
             rv::_DevMpx3Info i;
             std::memset(&i, 0, sizeof i);
             const int rc = m3(d)->devMpx3Info(&i);
             return callCodeAndValue(d, rc, i.value1 + i.value2 + i.value3 + i.value4);
         }, none, ""},
        {"IHwDevMpx3", "readMatrix", O::Sense, [](Dev* d) {
             std::vector<u32> m(pixelsOf(d));
             return callCode(d, m3(d)->readMatrix(m.data(), m.size(), true));
         }, none, ""},
        {"IHwDevMpx3", "writeMatrix", O::Set, [](Dev* d) {
             std::vector<u32> m(pixelsOf(d), 0);
             return callCode(d, m3(d)->writeMatrix(m.data(), m.size(), true));
         }, none, ""},
        {"IHwDevMpx3", "setPixelCfg", O::Set, [](Dev* d) {
             // Two bytes for each pixel here, where the other chips' rows pass one: 65536 pixels
             // make 131072 bytes.
             const std::vector<u8> cfg(2 * pixelsOf(d), 0);
             return callCode(d, m3(d)->setPixelCfg(cfg.data(), cfg.size()));
         }, none, ""},
        {"IHwDevMpx3", "sendTestPulses", O::Act, [](Dev* d) {
             // The call takes no length for the mask, so the array has to be at least as long as
             // what the device reads from it; SCRATCH leaves ample room. The same goes for the
             // other arrays of that size below.
             const std::vector<u8> mask(SCRATCH, 0);
             return callCode(d, m3(d)->sendTestPulses(1, 0.001, mask.data()));
         }, none, ""},
        {"IHwDevMpx3", "senseDac", O::Set, [](Dev* d) { return callCode(d, m3(d)->senseDac(0, 1)); }, none, ""},
        {"IHwDevMpx3", "setExtDac", O::Set, [](Dev* d) { return callCode(d, m3(d)->setExtDac(0, 0, 0.0)); }, none, ""},
        {"IHwDevMpx3", "setConfig", O::Set, [](Dev* d) {
             rv::_Mpx3Config c;
             std::memset(&c, 0, sizeof c);
             return callCode(d, m3(d)->setConfig(c));
         }, none, ""},
        {"IHwDevMpx3", "isFWReverted", O::Read, [](Dev* d) { return callValue(m3(d)->isFWReverted()); }, none, ""},
        {"IHwDevMpx3", "confirmFWReversion", O::Excluded, nullptr, none,
         "answers the board's question after a firmware reversion, which no simulated board asks"},

        // IHwDevTpx2
        {"IHwDevTpx2", "devTpx2Info", O::Read, [](Dev* d) {
             rv::_DevTpx2Info i;
             std::memset(&i, 0, sizeof i);
             const int rc = t2(d)->devTpx2Info(&i);
             return callCodeAndValue(d, rc, i.value1 + i.value2 + i.value3);
         }, none, ""},
        {"IHwDevTpx2", "setDac", O::Set, [](Dev* d) { return callCode(d, t2(d)->setDac(0, 1, 100)); }, none, ""},
        {"IHwDevTpx2", "senseDac", O::Set, [](Dev* d) { return callCode(d, t2(d)->senseDac(0, 1)); }, none, ""},
        {"IHwDevTpx2", "readMatrix", O::Sense, [](Dev* d) {
             std::vector<u32> m(pixelsOf(d));
             return callCode(d, t2(d)->readMatrix(m.data(), m.size(), true));
         }, none, ""},
        {"IHwDevTpx2", "writeMatrix", O::Set, [](Dev* d) {
             std::vector<u32> m(pixelsOf(d), 0);
             return callCode(d, t2(d)->writeMatrix(m.data(), m.size()));
         }, none, ""},
        {"IHwDevTpx2", "setPixelCfg", O::Set, [](Dev* d) {
             // Writing back what was just read keeps the device's configuration as it was. An
             // array of zeros would change what readPixelCfg answers afterwards, and that answer
             // is compared.
             const std::vector<u8> cfg = currentPixelCfg(d, pixelsOf(d));
             return callCode(d, t2(d)->setPixelCfg(cfg.data(), cfg.size()));
         }, none, "the configuration the device holds"},
        {"IHwDevTpx2", "readPixelCfg", O::Read, [](Dev* d) {
             std::vector<u8> cfg(pixelsOf(d));
             // The buffer is folded only after the read has returned; one changed byte is enough
             // to change the sum in nearly all cases, so the configuration need not be kept whole.
             const int rc = t2(d)->readPixelCfg(cfg.data(), cfg.size());
             return callCodeAndValue(d, rc, bytesSum(cfg.data(), cfg.size()));
         }, none, ""},
        {"IHwDevTpx2", "sendTestPulses", O::Act, [](Dev* d) { return callCode(d, t2(d)->sendTestPulses(1, 0.001, true)); },
         none, ""},
        {"IHwDevTpx2", "setTotClock", O::Set, [](Dev* d) {
             double clock = 40.0;
             return callCode(d, t2(d)->setTotClock(&clock));
         }, none, ""},
        {"IHwDevTpx2", "setToaDivider", O::Set, [](Dev* d) { return callCode(d, t2(d)->setToaDivider(1)); }, none, ""},
        {"IHwDevTpx2", "setConfig", O::Set, [](Dev* d) {
             rv::_Tpx2Config c;
             std::memset(&c, 0, sizeof c);
             return callCode(d, t2(d)->setConfig(c));
         }, none, ""},
        {"IHwDevTpx2", "setDigProbeSel", O::Set, [](Dev* d) { return callCode(d, t2(d)->setDigProbeSel(0, 0)); }, none,
         ""},
        {"IHwDevTpx2", "setColHitThl", O::Set, [](Dev* d) { return callCode(d, t2(d)->setColHitThl(0)); }, none, ""},
        {"IHwDevTpx2", "setMaskZCS", O::Set, [](Dev* d) {
             std::vector<u8> mask(SCRATCH, 0);
             return callCode(d, t2(d)->setMaskZCS(mask.data()));
         }, none, ""},
        {"IHwDevTpx2", "setPreampOutSel", O::Set, [](Dev* d) {
             std::vector<u8> sel(SCRATCH, 0);
             return callCode(d, t2(d)->setPreampOutSel(sel.data()));
         }, none, ""},
        {"IHwDevTpx2", "burnChipID", O::Excluded, nullptr, none, "burns the chip's identifier fuses, once in its life"},

        // IHwDevTpx3
        {"IHwDevTpx3", "devTpx3Info", O::Read, [](Dev* d) {
             rv::_DevTpx3Info i;
             std::memset(&i, 0, sizeof i);
             const int rc = t3(d)->devTpx3Info(&i);
             return callCodeAndValue(d, rc, i.value1 + i.value2 + i.value3 + i.value4);
         }, none, ""},
        {"IHwDevTpx3", "readMatrix", O::Sense, [](Dev* d) {
             // Eight bytes for each pixel in this interface, but the length passed is still the
             // number of elements, not of bytes.
             std::vector<u64> m(pixelsOf(d));
             return callCode(d, t3(d)->readMatrix(m.data(), m.size()));
         }, none, ""},
        {"IHwDevTpx3", "setPixelCfg", O::Set, [](Dev* d) {
             // As in the IHwDevTpx2 row, the configuration goes back unchanged, so the
             // readPixelCfg row that follows gives the same answer before and after it.
             const std::vector<u8> cfg = currentPixelCfg(d, pixelsOf(d));
             return callCode(d, t3(d)->setPixelCfg(cfg.data(), cfg.size()));
         }, none, "the configuration the device holds"},
        {"IHwDevTpx3", "readPixelCfg", O::Read, [](Dev* d) {
             std::vector<u8> cfg(pixelsOf(d));
             const int rc = t3(d)->readPixelCfg(cfg.data(), cfg.size());
             return callCodeAndValue(d, rc, bytesSum(cfg.data(), cfg.size()));
         }, none, ""},
        {"IHwDevTpx3", "setDac", O::Set, [](Dev* d) { return callCode(d, t3(d)->setDac(0, 1, 100)); }, none, ""},
        {"IHwDevTpx3", "senseDac", O::Set, [](Dev* d) { return callCode(d, t3(d)->senseDac(0, 1)); }, none, ""},
        {"IHwDevTpx3", "setGeneralConfig", O::Excluded, nullptr, none,
         "chooses frames or hits: set by the rows for each mode (prepareMode)"},
        {"IHwDevTpx3", "setTestPulseCfg", O::Set, [](Dev* d) {
             std::vector<u8> ctpr(SCRATCH, 0);
             return callCode(d, t3(d)->setTestPulseCfg(1, 0.001, 0, true, false, ctpr.data()));
         }, none, ""},
        {"IHwDevTpx3", "temperature", O::Read, [](Dev* d) { return callValueOrCode(d, t3(d)->temperature()); }, none, ""},
        {"IHwDevTpx3", "getShutterStartTime", O::Sense,
         [](Dev* d) { return callValueOrCode(d, t3(d)->getShutterStartTime()); }, none, ""},
        {"IHwDevTpx3", "getShutterEndTime", O::Sense, [](Dev* d) { return callValueOrCode(d, t3(d)->getShutterEndTime()); },
         none, ""},
    };
    return t;
}

} // namespace

// Built at the first call and kept to the end of the program, never changed after that. tableCalls
// relies on this: it holds pointers to the rows while it works.
const std::vector<Operation>& operationTable()
{
    static const std::vector<Operation> table = makeTable();
    return table;
}

// Names the one chip interface a device type answers to, spelled as in the first column of the
// table. A type outside these four matches no chip row, which leaves such a device with the rows
// of IHwDev and IHwDevMpx alone.
const char* chipInterface(u32 deviceType)
{
    switch (deviceType) {
    case rv::DEVTYPE_MPX2: return "IHwDevMpx2";
    case rv::DEVTYPE_MPX3: return "IHwDevMpx3";
    case rv::DEVTYPE_TPX2: return "IHwDevTpx2";
    case rv::DEVTYPE_TPX3: return "IHwDevTpx3";
    }
    return "";
}

// Picks the rows for this device, calls them in two rounds, then asks the compared ones again, and
// returns the calls with their answers filled in. The device must be open and idle, since the
// calls are really made here, and with withSetters they change its settings. A caller that then
// makes the calls beside a run has two answers to go by: before, from the second round, and
// atStart, from the state the run starts in.
std::vector<HostCall> tableCalls(rv::IHwDevMpx* dev, bool withSetters)
{
    const std::string chip = chipInterface(dev->deviceType());
    std::vector<HostCall> calls;
    std::vector<const Operation*> ops;
    // the trigger mode first: beside a run, it comes while the run has just begun
    std::vector<const Operation*> order;
    // Rows are referred to by address, which the static table allows. setAcqMode goes to the front
    // and the others keep the order of the table.
    for (const Operation& op : operationTable())
        if (std::string(op.slot) == "setAcqMode")
            order.insert(order.begin(), &op);
        else
            order.push_back(&op);
    for (const Operation* o : order) {
        const Operation& op = *o;
        // The names are compared as strings, by content and not by address. The two common
        // interfaces pass for any device, the chip interface only for its own type; this is what
        // makes the casts in the calls valid.
        if (op.iface != std::string("IHwDev") && op.iface != std::string("IHwDevMpx") && op.iface != chip)
            continue;
        // Rows without a call drop out here. With withSetters false a Tpx3 device keeps
        // temperature (Read) and readMatrix (Sense), but not setDac (Set) or eraseMatrix (Act).
        if (!op.call || ((op.use == Operation::Set || op.use == Operation::Act) && !withSetters))
            continue;
        calls.push_back({std::string(op.iface) + "::" + op.slot, op.use == Operation::Read, op.call, {}});
        // ops runs parallel to calls, so that ops[i] is the row behind calls[i] and its restore
        // can be found. Both must grow together.
        ops.push_back(&op);
    }
    // twice: the second answer is the one of a device that has had every call
    for (int round = 0; round < 2; round++)
        for (size_t i = 0; i < calls.size(); i++) {
            {
                // The inner block ends the deadline with the call itself, so the time of the
                // restore below does not count against it.
                Deadline d(calls[i].name + " on the idle device", RUN_BOUND);
                calls[i].before = calls[i].call(dev);
            }
            // Undone right after the call, in both rounds, so the calls that follow do not meet a
            // device left in trigger mode.
            if (ops[i]->restore)
                ops[i]->restore(dev);
        }
    // and the readings once more, as the whole round left the device: a
    // setter later in the round (a sense DAC chosen) changes what a reading
    // before it gave, and a run starts on the device as the round left it
    for (HostCall& c : calls) {
        // Calls that are not compared keep the second round's answer here, so atStart is filled
        // for all of them without another call.
        c.atStart = c.before;
        if (c.compare) {
            Deadline d(c.name + " on the idle device", RUN_BOUND);
            c.atStart = c.call(dev);
        }
    }
    // those the kind does not have
    std::vector<HostCall> answered;
    // Only the code for an operation the device does not support removes a call. Any other refusal
    // stays in the list, its code being the answer expected later. The filter comes last because
    // ops and calls must match by index until the rounds are over.
    for (const HostCall& c : calls)
        if (c.before.rc != rv::ERR_NOT_SUPPORTED)
            answered.push_back(c);
    return answered;
}

// Searches the headers as plain text and returns names such as IHwDevMpx::setBias, in the order of
// the files and of the declarations in them.
std::vector<std::string> declaredSlots(const std::string& includeDir)
{
    std::vector<std::string> slots;
    for (const char* header : {"IHwDev.h", "IHwDevMpx2.h", "IHwDevMpx3.h", "IHwDevTpx2.h", "IHwDevTpx3.h"}) {
        std::ifstream in(includeDir + "/rv/" + header);
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        // A header that cannot be opened, or has no text, leaves an entry that matches no
        // operation, so a wrong directory shows up in the result instead of giving a shorter list.
        if (all.empty())
            slots.push_back(std::string("cannot read ") + header);
        // each class, then its pure virtual operations in order
        static const std::regex cls(R"(class\s+(IHwDev\w*)\s*(:[^{]*)?\{)");
        // Takes the word just before the first parenthesis after virtual: "virtual int setDacs("
        // gives setDacs. What follows the parenthesis is not looked at.
        static const std::regex slot(R"(virtual[^;(]*?\b(\w+)\s*\()");
        // The class pattern asks for an opening brace, so a forward declaration ending in a
        // semicolon is passed over.
        for (auto c = std::sregex_iterator(all.begin(), all.end(), cls); c != std::sregex_iterator(); ++c) {
            const size_t from = c->position(0) + c->length(0);
            // The closing brace counts only at the start of a line, so an indented one inside the
            // class does not cut the body short. If none is found, the body runs to the end of the
            // text.
            const size_t to = all.find("\n};", from);
            const std::string body = all.substr(from, to == std::string::npos ? std::string::npos : to - from);
            // The iterator points into body and does not copy it, so body has to be a named string
            // that outlives the loop.
            for (auto s = std::sregex_iterator(body.begin(), body.end(), slot); s != std::sregex_iterator(); ++s)
                slots.push_back((*c)[1].str() + "::" + (*s)[1].str());
        }
    }
    return slots;
}

} // namespace conformance
