// Bias calibration: defaults per bias type, flash calibration, the bias
// code and the sense conversions.
#include "devices/IBBiasParams.h"
#include "runtime/ParamMgr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// The second constructor argument says how the string is read: true for a device ID to search for
// the type letter, false for the bare letter itself. An ID with no recognisable letter falls back
// to type D, whose zero coefficient and range keep the bias off.
TEST(IBBiasParams, DefaultsFollowTheBiasTypeOfTheDeviceID)
{
    struct Case {
        const char* id;
        const char* type;
        double coeff, maxBias;
    };
    const Case cases[] = {
        {"QuorDAQ KQ2 WA sn:1234", "A", 1.0, 100.0},
        {"Board XA sn:9", "A", 1.0, 100.0},
        {"Board WB sn:9", "B", 2.0, 200.0},
        {"Board WC sn:9", "C", 0.0, 0.0},
        {"Board WD sn:9", "D", 0.0, 0.0},
        {"Board WE sn:9", "E", 1.0, 0.0},
        {"Board without letter", "D", 0.0, 0.0},
        {"Quorlen KX7 WA sn:12", "D", 0.0, 0.0}, // Quorlen boards are type D
    };
    for (const Case& c : cases) {
        IBBiasParams b(c.id, true);
        EXPECT_EQ(b.biasType(), c.type) << c.id;
        EXPECT_EQ(b.coefficient(), c.coeff) << c.id;
        EXPECT_EQ(b.minBias(), 0.0) << c.id;
        EXPECT_EQ(b.maxBias(), c.maxBias) << c.id;
        EXPECT_EQ(b.voltSenseChannel(), 14) << c.id;
        EXPECT_EQ(b.currentSenseChannel(), 15) << c.id;
    }
    IBBiasParams letter("B", false);
    EXPECT_EQ(letter.maxBias(), 200.0);
    IBBiasParams other("Z", false); // any other letter: as E
    EXPECT_EQ(other.coefficient(), 1.0);
    EXPECT_EQ(other.maxBias(), 0.0);
}

TEST(IBBiasParams, BiasCodes)
{
    IBBiasParams b("Board WB sn:1", true);
    EXPECT_EQ(b.getBiasCode(150, true), 89);  // 258 - 150 x 2.244 / 2 = 89.7
    EXPECT_EQ(b.getBiasCode(0, true), 255);   // 258 clamped
    // With type B's maximum of 200, a request for 500 gives the same code as 200, which is 33.
    EXPECT_EQ(b.getBiasCode(500, true), b.getBiasCode(200, true)); // clamped to the maximum first
    EXPECT_EQ(b.getBiasCode(200, true), 33);  // 258 - 224.4 = 33.6
    EXPECT_EQ(b.getBiasCode(-5, true), 255);  // clamped to the minimum 0
    // Passing false selects a second scale without the 258 offset. The result is truncated rather
    // than rounded, hence 127 from 127.5.
    EXPECT_EQ(b.getBiasCode(112, false), 127); // 255 - 112 x 255/112 / 2 = 127.5

    IBBiasParams a("WA sn:1", true);
    EXPECT_EQ(a.getBiasCode(56, false), 127); // 255 - 127.5

    // coefficient 0 (types C and D, Quorlen boards): every code is 1
    IBBiasParams d("Quorlen KX7 WA sn:12", true);
    EXPECT_EQ(d.getBiasCode(0, true), 1);
    EXPECT_EQ(d.getBiasCode(50, false), 1);
    // Converting NaN to an integer is undefined in C++, so the zero coefficient has to decide the
    // code before the request is used.
    EXPECT_EQ(d.getBiasCode(std::numeric_limits<double>::quiet_NaN(), true), 1);

    // range 0..0: every request becomes 0 V
    IBBiasParams e("WE sn:1", true);
    EXPECT_EQ(e.getBiasCode(80, true), e.getBiasCode(0, true));
    EXPECT_EQ(e.getBiasCode(80, true), 255);
}

TEST(IBBiasParams, FlashCalibrationReplacesTheDefaults)
{
    rv::ParamMgr list;
    list.createFloat("BiasSetA", "", 1.0f);
    list.createFloat("BiasSetB", "", 0.0f);
    // The raised maximum is needed for the 300.7 case: with type A's default of 100 the request
    // would be clamped first and give code 100 instead of 255.
    list.createFloat("BiasMax", "", 400.0f);
    list.createByte("BiasCurChannel", "", 7);
    IBBiasParams b("WA sn:1", true);
    b.readFlashParameters(&list);
    EXPECT_EQ(b.maxBias(), 400.0);
    EXPECT_EQ(b.getBiasCode(300.7, true), 255); // 301.2 truncated to 301, clamped to 255
    EXPECT_EQ(b.getBiasCode(100.2, true), 100); // 100.7
    // Truncating 0.5 gives 0, so this shows that calibrated codes have a lower bound of 1.
    EXPECT_EQ(b.getBiasCode(0, true), 1);       // 0.5
    EXPECT_EQ(b.voltSenseChannel(), 14);        // no "BiasVoltChannel": kept
    EXPECT_EQ(b.currentSenseChannel(), 7);

    b.readFlashParameters(nullptr); // nothing to read: unchanged
    EXPECT_EQ(b.maxBias(), 400.0);
    b.setVoltCurrentSenseChannels(3, 4);
    EXPECT_EQ(b.voltSenseChannel(), 3);
    EXPECT_EQ(b.currentSenseChannel(), 4);
}

TEST(IBBiasParams, SenseVoltage)
{
    IBBiasParams mpx3("WA sn:1", true); // coefficient 1
    mpx3.setDeviceType(3);
    // Code 2048 is the zero point of the uncalibrated scale, 2048 / 4096 x 5 - 2.5 = 0, as the
    // next object shows. Device type 3 therefore needs a conversion that is not zero there.
    EXPECT_DOUBLE_EQ(mpx3.adcToSenseVoltage(2048), 85.0);
    IBBiasParams tpx3("WA sn:1", true); // device type left at -1
    EXPECT_DOUBLE_EQ(tpx3.adcToSenseVoltage(2048), 0.0);
    EXPECT_DOUBLE_EQ(tpx3.adcToSenseVoltage(4096), 2.5 * 100.0 / 1.3);

    IBBiasParams noCoeff("WD sn:1", true); // coefficient 0, no calibration
    noCoeff.setDeviceType(2);
    EXPECT_DOUBLE_EQ(noCoeff.adcToSenseVoltage(2048), 0.0);

    rv::ParamMgr list;
    list.createFloat("BiasVoltA", "", 20.0f);
    list.createFloat("BiasVoltB", "", -1.0f);
    list.createFloat("BiasSetA", "", 2.0f);
    IBBiasParams cal("WA sn:1", true);
    cal.readFlashParameters(&list);
    // The calibrated conversion uses 2048 / 4096 x 5 = 2.5 without subtracting 2.5, and gives 49.
    // BiasSetA is present but does not enter the result.
    EXPECT_DOUBLE_EQ(cal.adcToSenseVoltage(2048), 2.5 * 20.0 - 1.0);
}

TEST(IBBiasParams, SenseCurrent)
{
    IBBiasParams none("WA sn:1", true);
    // Without current calibration the result is 0 whatever the ADC code.
    EXPECT_DOUBLE_EQ(none.adcToSenseCurrent(3000), 0.0);

    rv::ParamMgr coeffs;
    coeffs.createFloat("BiasCurrCoeff1", "", 500.0f);
    coeffs.createFloat("BiasCurrCoeff2", "", 2.0f);
    coeffs.createFloat("BiasCurrCoeff3", "", -0.5f);
    IBBiasParams c("WA sn:1", true);
    c.readFlashParameters(&coeffs);
    double i = (4096 / 4096.0 * 5.0 - 2.5) * 1000.0 / 500.0; // 5
    EXPECT_DOUBLE_EQ(c.adcToSenseCurrent(4096), i * 2.0 * std::exp(-0.5 * 5.0));
    // Code 0 gives i = -5. The linear factor keeps the sign, but the exponent takes the magnitude;
    // a signed exponent would give exp(2.5) and a far larger current.
    EXPECT_DOUBLE_EQ(c.adcToSenseCurrent(0), -5.0 * 2.0 * std::exp(-0.5 * 5.0));

    rv::ParamMgr abcd;
    abcd.createFloat("BiasCurrA", "", 2.0f);
    abcd.createFloat("BiasCurrB", "", 1.0f);
    abcd.createFloat("BiasCurrC", "", 3.0f);
    abcd.createFloat("BiasCurrD", "", 0.25f);
    IBBiasParams d("WA sn:1", true);
    // The second set of names selects another formula: x = BiasCurrA x 2.5 + BiasCurrB, again
    // without the 2.5 offset, then BiasCurrC x x x exp(BiasCurrD x x), here 18 x exp(1.5).
    d.readFlashParameters(&abcd);
    double x = 2.5 * 2.0 + 1.0; // 6
    EXPECT_DOUBLE_EQ(d.adcToSenseCurrent(2048), 3.0 * x * std::exp(0.25 * x));
}

} // namespace
