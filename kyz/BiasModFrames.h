// Frames of the external high-voltage bias module: six-byte commands
// {0xAA, command, d0, d1, d2, d3} and six-byte replies
// {mode, status, d0, d1, d2, d3}; two-byte data words travel low byte first.
// Shared by the protocol object (BiasMod) and by whatever stands in for the
// module, so that both use one identification answer.
#ifndef KYZ_BIASMODFRAMES_H
#define KYZ_BIASMODFRAMES_H

#include <cstddef>

constexpr size_t BM_FRAME_SIZE = 6;
constexpr unsigned char BM_START_BYTE = 0xAA;

// Commands.
constexpr unsigned char BM_CMD_NOCMD = 0;       // sent before every reply read
constexpr unsigned char BM_CMD_SET_RAW = 1;     // d0 = value
constexpr unsigned char BM_CMD_SET_VOLTS = 2;   // word 1 = volts in tenths, signed
constexpr unsigned char BM_CMD_SET_FLAG_RAW = 3; // d0 = flag
constexpr unsigned char BM_CMD_SET_MODE = 4;    // d0 = mode
constexpr unsigned char BM_CMD_SET_PULSE = 5;   // word 1 = sample, word 2 = index
constexpr unsigned char BM_CMD_WRITE_PULSE = 6; // word 1 = value in tenths, word 2 = delay in ms
constexpr unsigned char BM_CMD_RUN_PULSE = 7;   // d0 = value
constexpr unsigned char BM_CMD_LOAD_ENABLE = 8; // d0 = value
constexpr unsigned char BM_CMD_COUNT = 9;

// Reply modes, selected with BM_CMD_SET_MODE.
constexpr unsigned char BM_MOD_DEFAULT = 0;    // word 1 sensed volts, word 2 sensed current (tenths, unsigned)
constexpr unsigned char BM_MOD_RANGE = 1;      // word 1 minimum, word 2 maximum (tenths, signed)
constexpr unsigned char BM_MOD_FW_ID = 2;      // word 2 = first << 8 | second number, word 1 = third
constexpr unsigned char BM_MOD_CALIB_DATE = 3; // as the firmware
constexpr unsigned char BM_MOD_WORK_TIME = 4;
constexpr unsigned char BM_MOD_KNOWN_SEQ = 5;  // the identification answer
constexpr unsigned char BM_MOD_COUNT = 6;

// Status bits of reply byte 1.
constexpr unsigned char BM_STATUS_BAD_CMD = 0x01;
constexpr unsigned char BM_STATUS_POLARITY_NEG = 0x02;
constexpr unsigned char BM_STATUS_SPARK1 = 0x04;
constexpr unsigned char BM_STATUS_RAW_DATA = 0x08;
constexpr unsigned char BM_STATUS_LUTS_ERR = 0x10;
constexpr unsigned char BM_STATUS_LOAD_ENABLED = 0x20;

// The four data bytes a module answers in mode BM_MOD_KNOWN_SEQ, d0 first.
constexpr unsigned char BM_KNOWN_SEQ[4] = {0x4B, 0xB4, 0x5A, 0xA5};

#endif // KYZ_BIASMODFRAMES_H
