// The brastel library object: lists the FTDI devices of the Brastel family,
// reads model, bias letter and ladder number from each description and
// creates the devices: tiles, rows and Medipix3 devices one per interface,
// ladder members gathered into one ladder device per chip kind (Timepix
// first), or, with "OldDevices", the devices of the older protocol gathered
// into one ladder. The list is built once, at open.
#ifndef BRASTEL_HWLIB_H
#define BRASTEL_HWLIB_H

#include "devices/AHwLib.h"
#include "runtime/FileLog.h"

#include <string>
#include <vector>

namespace HwBrastel {

extern const char* DEVFILTER[1];
extern const char* DEVFILTER_OLD[3];
// Model codes; a description's model is compared with their first two characters.
extern const char* const MODEL_TILE; // "KJ2"
extern const char* const MODEL_ROW;  // "KP7"
extern const char* const MODEL_MPX3; // "KR6"

class HwLib : public AHwLib {
public:
    HwLib();
    ~HwLib() override;

    int open(ITarvo* host) override;
    int close() override;
    int refreshDevices() override;

    void loadSettings();
    std::vector<std::string> listConnectedDevices(bool old);
    int initializeDevices();
    int initializeOldDevices();
    bool isPartOfLAD(const std::string& description) const;

    // Words of a description of more than four whose third word is longer
    // than three characters: the family (second word), model (two
    // characters), variant and bias letter of the third word, and the
    // ladder number (fourth word, when it holds only 0-9, "-" and "." and no
    // "sn"). Outputs may be null; the ladder is set to "" first. False, and
    // the other outputs untouched, for any other description.
    static bool parseDeviceNameParameters(const std::string& description, std::string* family, std::string* model,
                                          std::string* variant, std::string* bias, std::string* ladder);

    const std::string& settingsPath() const { return mSettingsPath; }
    const std::vector<std::string>& ladderMemberNames() const { return mLadderMembers; }

protected:
    // Each creates its device and keeps it when initDevice returns 0.
    virtual void createMpx2Device(const std::string& description, const std::string& bias);
    virtual void createMpx2RowDevice(const std::string& description, const std::string& bias);
    virtual void createMpx3Device(const std::string& description, const std::string& bias);
    // Ladders of the sorted member descriptions (older protocol: in listing order).
    virtual void createMpx2Ladder(const std::vector<std::string>& members);
    virtual void createMpx3Ladder(const std::vector<std::string>& members);
    virtual void createOldLadder(const std::vector<std::string>& members);

private:
    std::string mSettingsPath;
    std::vector<std::string> mLadderMembers;
    bool mOldDevices = false;
    std::string mPrefix;
};

} // namespace HwBrastel

#endif // BRASTEL_HWLIB_H
