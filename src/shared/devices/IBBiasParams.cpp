/*
 * Converts bias voltages to source codes and ADC codes back to volts and current. The constructor
 * sets range and coefficient from the type letter; readFlashParameters may then overwrite them, so
 * it has to run before any conversion meant to use the board's own calibration. The code and
 * current conversions keep to default formulas while their linear calibration fields are all zero.
 */
#include "devices/IBBiasParams.h"

#include <cmath>

IBBiasParams::IBBiasParams(std::string text, bool detect)
{
    mBiasType = detect ? getBiasType(text) : text;
    // This name overrides whatever type a key in the same text gave.
    if (detect && text.find("Quorlen") != std::string::npos)
        mBiasType = "D";
    if (mBiasType == "A") {
        mCoeff = 1.0;
        mMaxBias = 100.0;
    } else if (mBiasType == "B") {
        mCoeff = 2.0;
        mMaxBias = 200.0;
    } else if (mBiasType == "C" || mBiasType == "D") {
        // With these defaults each request clamps to 0 V and 0/0 gives NaN, which getBiasCode
        // turns into code 1.
        mCoeff = 0.0;
        mMaxBias = 0.0;
    } else {
        mCoeff = 1.0;
        mMaxBias = 0.0;
    }
    mMinBias = 0.0;
}

std::string IBBiasParams::getBiasType(const std::string& deviceID)
{
    static const struct {
        const char* key;
        const char* type;
    } TYPES[] = {{"WA sn:", "A"}, {"XA sn:", "A"}, {"WB sn:", "B"}, {"WC sn:", "C"}, {"WD sn:", "D"}, {"WE sn:", "E"}};
    // The first match in table order wins if a text holds several keys.
    for (const auto& t : TYPES)
        if (deviceID.find(t.key) != std::string::npos)
            return t.type;
    return "D";
}

void IBBiasParams::readFlashParameters(rv::IParamMgr* list)
{
    if (!list)
        return;
    const struct {
        const char* key;
        double* field;
    } REALS[] = {{"BiasMin", &mMinBias},      {"BiasMax", &mMaxBias},     {"BiasCoeff", &mCoeff},
                 {"BiasSetA", &mSetA},        {"BiasSetB", &mSetB},       {"BiasVoltA", &mVoltA},
                 {"BiasVoltB", &mVoltB},      {"BiasCurrA", &mCurrA},     {"BiasCurrB", &mCurrB},
                 {"BiasCurrC", &mCurrC},      {"BiasCurrD", &mCurrD},     {"BiasCurrCoeff1", &mCurrCoeff1},
                 {"BiasCurrCoeff2", &mCurrCoeff2}, {"BiasCurrCoeff3", &mCurrCoeff3}};
    for (const auto& r : REALS) {
        rv::IParam* p = list->hasParam(r.key) ? list->get(r.key) : nullptr;
        if (p)
            *r.field = static_cast<double>(p->getFloat());
    }
    rv::IParam* p = list->hasParam("BiasVoltChannel") ? list->get("BiasVoltChannel") : nullptr;
    if (p)
        mVoltChannel = p->getByte();
    p = list->hasParam("BiasCurChannel") ? list->get("BiasCurChannel") : nullptr;
    if (p)
        mCurrentChannel = p->getByte();
}

u8 IBBiasParams::getBiasCode(double voltage, bool newFormula) const
{
    // The lower limit is applied last, so it wins if flash values put it above the upper one.
    if (voltage > mMaxBias)
        voltage = mMaxBias;
    if (voltage < mMinBias)
        voltage = mMinBias;
    double x;
    // A higher voltage gives a lower code here: 100 V with coefficient 1 gives 27.3, so 27, or
    // 33.6, so 33, with newFormula.
    if (mSetA == 0.0 && mSetB == 0.0) {
        if (newFormula)
            x = 258.0 - voltage * 2.244 / mCoeff;
        else
            x = 255.0 - voltage * 2.276785714285714 / mCoeff;
    } else {
        // The added 0.5 makes the truncating cast below round to nearest.
        x = mSetA * voltage + mSetB + 0.5;
    }
    // clamped in floating point: a zero coefficient gives infinities or NaN
    if (!(x >= 1.0)) // below 1, or NaN
        return 1;
    if (x >= 255.0)
        return 255;
    return static_cast<u8>(static_cast<int>(x));
}

double IBBiasParams::adcToSenseVoltage(unsigned short code) const
{
    double v = code / 4096.0 * 5.0;
    if (mVoltA == 0.0 && mVoltB == 0.0 && mCoeff != 0.0) {
        // These types read from zero up, so code 2048 (2.5 V) means 85 V; for others it is the
        // midpoint and means 0 V.
        if (mDeviceType == 1 || mDeviceType == 2 || mDeviceType == 3)
            return v * 34.0;
        return (v - 2.5) * 100.0 * std::fabs(mCoeff) / 1.3;
    }
    if (mSetA == 0.0 && mSetB == 0.0)
        return 0.0;
    return v * mVoltA + mVoltB;
}

double IBBiasParams::adcToSenseCurrent(unsigned short code) const
{
    double v = code / 4096.0 * 5.0;
    if (mCurrA == 0.0 && mCurrB == 0.0 && mCurrC == 0.0 && mCurrD == 0.0) {
        // Avoids dividing by zero while no coefficient is loaded.
        if (mCurrCoeff1 == 0.0)
            return 0.0;
        double i = (v - 2.5) * 1000.0 / mCurrCoeff1;
        return i * mCurrCoeff2 * std::exp(mCurrCoeff3 * std::fabs(i));
    }
    // With mCurrD at 0 the exponential is 1 and the result is linear; fabs keeps the correction
    // equal for both signs.
    double x = v * mCurrA + mCurrB;
    return mCurrC * x * std::exp(mCurrD * std::fabs(x));
}
