/*
 * Turns the descriptions of the connected FTDI interfaces into Brastel devices when the library is
 * opened. open() sets the settings path and the log before loadSettings(), which needs both, and
 * the settings then choose one of two initialize methods. Each lists the interfaces, sorts them by
 * name and passes them to the create methods, which hand new devices to addIfInitialised().
 * Ladders are created after the loop over the names, once their members are known.
 */
#include "HwLib.h"

#include "FtdiDev.h"
#include "mpx3/Mpx3Dev.h"
#include "mpx3/Mpx3LadDev.h"
#include "old/ULadDev.h"
#include "tile/Mpx2Dev.h"
#include "row/Mpx2DevRow.h"
#include "tile/Mpx2LadDev.h"

#include "runtime/IniFile.h"
#include "runtime/StrUtils.h"
#include "rv/ITarvo.h"

#include <algorithm>

namespace HwBrastel {

const char* DEVFILTER[1] = {"Brastel Brastel"};
const char* DEVFILTER_OLD[3] = {"MPX2 LINK", "OVARIN 3.0", "Brastel Ovarin"};
const char* const MODEL_TILE = "KJ2";
const char* const MODEL_ROW = "KP7";
const char* const MODEL_MPX3 = "KR6";

namespace {
const char* const SETTINGS = "Settings";
// "Device%d" keys read at the most: far more than any ladder has members
const int MAX_LADDER_KEYS = 256;

// Equal only when the model is exactly the two leading characters: "KP" matches "KP7", while a
// longer text such as "KJ2A" matches no code.
bool isModel(const std::string& model, const char* code) { return model == std::string(code, 2); }

// A ladder number: only digits, "-" and "." (an empty word counts).
bool isLadderNumber(const std::string& word)
{
    return word.find("sn") == std::string::npos && str::isNumber(word);
}
} // namespace

HwLib::HwLib() = default;

HwLib::~HwLib()
{
    delete mLog;
    // The base destructor runs next and must not find a pointer to the deleted log.
    mLog = nullptr;
}

int HwLib::open(ITarvo* host)
{
    // Without a host nothing is set up, and this still counts as success.
    if (!host)
        return 0;
    AHwLib::open(host);
    mSettingsPath = appDataPath("brastel.ini");
    openLibLog("brastel.log");
    loadSettings();
    if (mOldDevices)
        initializeOldDevices();
    else
        initializeDevices();
    return 0;
}

int HwLib::close()
{
    // A refusal is passed on before anything is torn down, so the library stays open and usable.
    if (int refused = refuseCloseInsideACall())
        return refused;
    AHwLib::close();
    return 0;
}

int HwLib::refreshDevices() { return 0; }

void HwLib::loadSettings()
{
    // Reset first, so a missing or unreadable file means no ladder members, no prefix and the
    // current protocol, even on a repeated call.
    mLadderMembers.clear();
    mOldDevices = false;
    mPrefix.clear();
    IniFile ini(mSettingsPath.c_str(), "=");
    if (mSettingsPath.empty() || ini.load() != 0)
        return;
    int count = ini.getInt(SETTINGS, "DeviceCount", 0);
    // each member key is looked up: a count far beyond any ladder would hold open for minutes
    if (count < 0 || count > MAX_LADDER_KEYS) {
        // A negative count reads no keys and one too large reads the first 256: -3 becomes 0, 1000
        // becomes 256.
        const int used = count < 0 ? 0 : MAX_LADDER_KEYS;
        if (mLog)
            mLog->log(-1005, ERR,
                      str::format("Invalid DeviceCount %d (0 to %d): %d used", count, MAX_LADDER_KEYS, used));
        count = used;
    }
    for (int i = 0; i < count; i++) {
        std::string name = ini.get(SETTINGS, str::format("Device%d", i).c_str(), "");
        // Empty names must stay out: isPartOfLAD() searches for a substring, and an empty one is
        // found in every description. A gap does not end the list: with a count of 3 and no
        // Device1, Device0 and Device2 are both kept.
        if (!name.empty())
            mLadderMembers.push_back(name);
    }
    mOldDevices = ini.getBool(SETTINGS, "OldDevices", false);
    mPrefix = ini.get(SETTINGS, "DevNamePrefix", "");
}

std::vector<std::string> HwLib::listConnectedDevices(bool old)
{
    const char* prefix = mPrefix.c_str();
    const char** prefixes = DEVFILTER;
    size_t count = 1;
    if (old) {
        prefixes = DEVFILTER_OLD;
        count = 3;
    } else if (!mPrefix.empty()) {
        // A configured prefix replaces the built-in filter instead of adding to it. It is passed
        // as an array of one, so count stays 1; the older protocol ignores it.
        prefixes = &prefix;
    }
    std::vector<FtdiDevInfo> list;
    int rc = FtdiDev::listDevicesByNameFast(prefixes, count, list, true, false);
    // A failed listing is only logged; whatever is in the list is still used, and an empty list
    // simply yields no devices.
    if (rc != 0 && mLog)
        mLog->log(rc, ERR, str::format("Listing FTDI devices failed (%d)", rc));
    logMsg("Found %d devices:", static_cast<int>(list.size()));
    std::vector<std::string> names;
    for (const FtdiDevInfo& d : list) {
        logMsg("   Device (name=%s, serial=%s, vidpix=%04X)", d.description.c_str(), d.serial.c_str(), d.vidpid);
        // Empty descriptions are kept, so that an index into the result equals the position in the
        // listing; the callers skip them.
        names.push_back(d.description);
    }
    return names;
}

int HwLib::initializeDevices()
{
    logMsg("Listing FTDI devices...");
    std::vector<std::string> names = listConnectedDevices(false);
    logMsg("Initializing Brastel devices...");
    std::vector<std::string> ladder, ladderMpx3;
    for (size_t i = 0; i < names.size(); i++) {
        const std::string& name = names[i];
        if (name.empty())
            continue;
        const int n = static_cast<int>(i);
        // These defaults stand when the description cannot be parsed. "KJ2A" equals no
        // two-character code, so such a device ends up as a tile, or in the Timepix ladder if the
        // settings name it.
        std::string bias = "A", model = "KJ2A", ladderNo;
        parseDeviceNameParameters(name, nullptr, &model, nullptr, &bias, &ladderNo);
        // Rows are tested first, so a row gets its own device even when its name carries a ladder
        // number or is listed in the settings.
        if (isModel(model, MODEL_ROW)) {
            logMsg("   Device #%d \"%s\" is Brastel ROW device", n, name.c_str());
            createMpx2RowDevice(name, bias);
        } else if (isPartOfLAD(name) || !ladderNo.empty()) {
            if (isModel(model, MODEL_MPX3)) {
                ladderMpx3.push_back(name);
                logMsg("   Device #%d \"%s\" is Brastel MPX3 device (part of LAD)", n, name.c_str());
            } else {
                ladder.push_back(name);
                logMsg("   Device #%d \"%s\" is Brastel device (part of LAD)", n, name.c_str());
            }
        } else if (isModel(model, MODEL_MPX3)) {
            logMsg("   Device #%d \"%s\" is Brastel MPX3 device", n, name.c_str());
            createMpx3Device(name, bias);
        } else {
            logMsg("   Device #%d \"%s\" is Brastel device", n, name.c_str());
            createMpx2Device(name, bias);
        }
    }
    if (!ladder.empty()) {
        // Sorting makes the member order independent of the order in which the interfaces were
        // listed. It compares text, so a name with "10" comes before the same name with "2".
        std::sort(ladder.begin(), ladder.end());
        createMpx2Ladder(ladder);
    }
    if (!ladderMpx3.empty()) {
        std::sort(ladderMpx3.begin(), ladderMpx3.end());
        createMpx3Ladder(ladderMpx3);
    }
    return 0;
}

int HwLib::initializeOldDevices()
{
    logMsg("Listing FTDI devices...");
    std::vector<std::string> names = listConnectedDevices(true);
    logMsg("Initializing old Brastel devices...");
    std::vector<std::string> old;
    for (size_t i = 0; i < names.size(); i++) {
        // Only devices named in the settings are taken here; without any member names the older
        // protocol creates nothing.
        if (names[i].empty() || !isPartOfLAD(names[i]))
            continue;
        old.push_back(names[i]);
        logMsg("   Device #%d \"%s\" is old Brastel device", static_cast<int>(i), names[i].c_str());
    }
    if (!old.empty())
        createOldLadder(old);
    return 0;
}

bool HwLib::isPartOfLAD(const std::string& description) const
{
    for (const std::string& member : mLadderMembers)
        if (description.find(member) != std::string::npos)
            return true;
    return false;
}

bool HwLib::parseDeviceNameParameters(const std::string& description, std::string* family, std::string* model,
                                      std::string* variant, std::string* bias, std::string* ladder)
{
    if (ladder)
        ladder->clear();
    std::vector<std::string> words = str::split(description, " ", true);
    // At least four characters in the third word make the three cuts below valid. "Brastel Brastel
    // KJ2A 12 x" gives family "Brastel", model "KJ", variant "2", bias "A" and ladder "12".
    if (words.size() <= 4 || words[2].size() <= 3)
        return false;
    if (family)
        *family = words[1];
    if (model)
        *model = words[2].substr(0, 2);
    if (variant)
        *variant = words[2].substr(2, 1);
    if (bias)
        *bias = words[2].substr(3, 1);
    // A fourth word that is no ladder number leaves the ladder empty but the parse still succeeds,
    // so callers must test the text and not the result.
    if (ladder && isLadderNumber(words[3]))
        *ladder = words[3];
    return true;
}

void HwLib::createMpx2Device(const std::string& description, const std::string& bias)
{
    addIfInitialised(new Mpx2Dev(description, mHost, logsDir(), mSettingsPath, bias, false));
}

void HwLib::createMpx2RowDevice(const std::string& description, const std::string& bias)
{
    addIfInitialised(new Mpx2DevRow(description, mHost, logsDir(), mSettingsPath, bias));
}

void HwLib::createMpx3Device(const std::string& description, const std::string& bias)
{
    addIfInitialised(new Mpx3Dev(description, mHost, logsDir(), mSettingsPath, bias, false));
}

void HwLib::createMpx2Ladder(const std::vector<std::string>& members)
{
    // Ladders also receive the library's log, while the single devices above get only the log
    // folder. The initialize methods call the ladder creators only with at least one member.
    addIfInitialised(new Mpx2LadDev(mHost, logsDir(), mLog, mSettingsPath, members));
}

void HwLib::createMpx3Ladder(const std::vector<std::string>& members)
{
    addIfInitialised(new Mpx3LadDev(mHost, logsDir(), mLog, mSettingsPath, members));
}

void HwLib::createOldLadder(const std::vector<std::string>& members)
{
    addIfInitialised(new ULadDev(mHost, logsDir(), mLog, mSettingsPath, members));
}

} // namespace HwBrastel
