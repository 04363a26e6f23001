// Bias calibration of an interface board: converts a requested bias voltage
// into the 8-bit code of the bias source, and the 12-bit readings of the
// bias voltage and current sense inputs into volts and current. Defaults
// follow the board's bias type (letter A to E); values of the flash
// parameter block replace them where present.
#ifndef RV_IBBIASPARAMS_H
#define RV_IBBIASPARAMS_H

#include "rv/IParam.h"
#include "rv/rvtypes.h"

#include <string>

class IBBiasParams
{
public:
    // text is a device ID (detect true: the type is found in it) or the
    // bias type letter itself (detect false).
    IBBiasParams(std::string text, bool detect);
    virtual ~IBBiasParams() {}

    // The bias type letter named by a device ID ("D" when none is).
    static std::string getBiasType(const std::string& deviceID);

    // Takes the calibration values present in the list ("BiasMin" ...
    // "BiasCurChannel"); missing keys keep their values.
    void readFlashParameters(rv::IParamMgr* list);

    // 1 or 2 for the FTDI devices, 2 or 3 for the kyz boards; selects the
    // voltage sense formula.
    void setDeviceType(int type) { mDeviceType = type; }
    int deviceType() const { return mDeviceType; }

    // The 8-bit code for a voltage (clamped to the bias range), 1 to 255.
    u8 getBiasCode(double voltage, bool newFormula) const;
    double adcToSenseVoltage(unsigned short code) const;
    double adcToSenseCurrent(unsigned short code) const;

    double minBias() const { return mMinBias; }
    double maxBias() const { return mMaxBias; }
    double coefficient() const { return mCoeff; }
    const std::string& biasType() const { return mBiasType; }
    u8 voltSenseChannel() const { return mVoltChannel; }
    u8 currentSenseChannel() const { return mCurrentChannel; }
    void setVoltCurrentSenseChannels(u8 voltChannel, u8 currentChannel)
    {
        mVoltChannel = voltChannel;
        mCurrentChannel = currentChannel;
    }

protected:
    double mMinBias = 0.0;
    double mMaxBias = 0.0;
    double mCoeff = 1.0;
    double mSetA = 0.0;
    double mSetB = 0.0;
    double mVoltA = 0.0;
    double mVoltB = 0.0;
    double mCurrA = 0.0;
    double mCurrB = 0.0;
    double mCurrC = 0.0;
    double mCurrD = 0.0;
    double mCurrCoeff1 = 0.0;
    double mCurrCoeff2 = 0.0;
    double mCurrCoeff3 = 0.0;
    int mDeviceType = -1;
    u8 mVoltChannel = 14;
    u8 mCurrentChannel = 15;
    std::string mBiasType;
};

#endif // RV_IBBIASPARAMS_H
