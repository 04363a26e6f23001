// BiasMod: protocol object of the external high-voltage bias module (frames
// in BiasModFrames.h). It knows the commands, reply modes and status bits and
// the conversions between volts and the module's words, but not how the bytes
// reach the module: a subclass carries the frames (writeData, readData) and
// may keep the log lines (logCommand, logDbg). BiasMod itself sends nowhere
// and reads all-zero replies.
//
// Every command frame written is followed by a 10 ms pause; a reply is read
// by sending BM_CMD_NOCMD first. No lock is held: the owner serialises the
// exchanges it needs to keep together.
#ifndef KYZ_BIASMOD_H
#define KYZ_BIASMOD_H

#include "BiasModFrames.h"

#include <string>

class BiasMod {
public:
    BiasMod();
    virtual ~BiasMod();

    // ---- Transfers and logs of a subclass -------------------------------------------
    // Delivers one complete six-byte command frame; negative on failure.
    virtual int writeData(unsigned char* frame);
    // Fills the six-byte buffer with the module's last reply; negative on failure.
    virtual int readData(unsigned char* reply);
    virtual void logCommand(std::string text); // title of each high-level operation
    virtual void logDbg(std::string text);     // the CMD and RESP line of each frame

    // Identification check, firmware and calibration-date texts, range, raw
    // flag off; every step runs and its answer is kept whether or not the
    // identification matched. A range read that fails leaves the range as it
    // was (0 to 0 at first). The result of the range read.
    int initialize();
    // Reads back the sensed voltage and current; 0, -1 or -2 as readSense.
    int updateSense();

    // One command frame; 0 or the negative result of writeData.
    int sendCommand(unsigned char cmd, unsigned short word1, unsigned short word2);
    int sendCommand(unsigned char cmd, unsigned char d0, unsigned char d1, unsigned char d2, unsigned char d3);
    // One reply (after BM_CMD_NOCMD): 0, the send's negative code, or -1 when
    // readData fails. Null pointers are skipped.
    int readFrame(unsigned char* mode, unsigned char* status, unsigned short* word1, unsigned short* word2);
    int readFrame(unsigned char* mode, unsigned char* status, unsigned char* d0, unsigned char* d1,
                  unsigned char* d2, unsigned char* d3);

    int setMode(unsigned char mode);
    int setFlagRaw(unsigned char flag);
    int setRaw(unsigned char value);
    // volts x 10 truncated toward zero (saturated to 32 bits, NaN as 0), sent
    // as its low 16 bits.
    int setVolts(double volts);
    int setPulse(unsigned short pulseSample, unsigned short pulseIndex);
    // sampleValue x 10 as an unsigned 32-bit number (negative and NaN as 0,
    // saturated), sent as its low 16 bits.
    int writePulse(double sampleValue, unsigned short sampleDelayMs);
    int runPulse(unsigned char value);
    int loadEnable(unsigned char value);

    // Mode reads. The texts are "" on any failure; readRange and readSense
    // return -1 when selecting the mode fails and -2 when the reply does not
    // come, and then leave their outputs alone.
    std::string readFirmware();
    std::string readCalibDate();
    int readRange(double* min, double* max);
    int readSense(double* volt, double* current);
    bool checkBiasModuleConnected();

    bool biasModulePresent() const { return mPresent; }
    double biasMin() const { return mBiasMin; }
    double biasMax() const { return mBiasMax; }
    std::string firmware() const { return mFirmware; }
    std::string calibDate() const { return mCalibDate; }
    double senseVolt() const { return mSenseVolt; }
    double senseCurrent() const { return mSenseCurrent; }

    // Module words of the conversions above.
    static unsigned short voltsToWord(double volts);
    static unsigned short pulseToWord(double sampleValue);

private:
    // NoCmd, then the reply into a zeroed buffer: 0, the send's code or -1.
    int fetchReply(unsigned char* reply);
    // SetMode, then the extra pause, then one reply in the word form.
    int modeRead(unsigned char mode, bool pause, unsigned short* word1, unsigned short* word2);
    std::string versionText(const char* title, const char* format, unsigned char mode, bool pause);
    // A mode read whose two words are tenths (signed or not).
    int readPair(const char* title, unsigned char mode, bool signedWords, double* first, double* second);

    std::string mFirmware;
    std::string mCalibDate;
    bool mPresent = false;
    double mBiasMin = 0.0;
    double mBiasMax = 0.0;
    double mSenseVolt = 0.0;
    double mSenseCurrent = 0.0;
};

#endif // KYZ_BIASMOD_H
