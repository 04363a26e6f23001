/*
 * FrontPanel USB interface: the C operations through which the kyz library
 * reaches its FPGA boards.
 *
 * This machine has no FrontPanel SDK, so this is our own stand-in with the
 * operations our transport uses. Its boards are simulated boards registered
 * at run time (see okSimBoard.h); with none registered no board is listed.
 *
 * Conventions:
 *  - A handle (okFrontPanel_HANDLE) is made by okFrontPanel_Construct and
 *    freed by okFrontPanel_Destruct; it opens at most one board at a time.
 *  - Operations returning int give 0 (ok_NoError) on success or a negative
 *    okErrorCode; pipe transfers return the byte count moved or a negative
 *    code. ok_Failed (-1) is also what a board that has been unplugged since
 *    it was opened answers.
 *  - Endpoints: wire-ins 0x00-0x1F, wire-outs 0x20-0x3F, pipe-ins 0x80-0x9F,
 *    pipe-outs 0xA0-0xBF. Block pipe lengths must be a whole multiple of the
 *    block size (0 included).
 *  - Every call on a handle is serialised with the other calls on the same
 *    board; different boards and the listing run independently.
 */
#ifndef OK_FRONTPANEL_H
#define OK_FRONTPANEL_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define OK_API __attribute__((visibility("default")))
#else
#define OK_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef enum okErrorCode {
    ok_NoError = 0,
    ok_Failed = -1,             /* general failure; also: board lost */
    ok_Timeout = -2,            /* a transfer did not complete in time */
    ok_DeviceNotOpen = -3,      /* the handle holds no open board */
    ok_InvalidEndpoint = -4,    /* endpoint outside its range */
    ok_InvalidBlockSize = -5,   /* block size 0, too large, or length not a multiple */
    ok_FileError = -6,          /* firmware file missing or unreadable */
    ok_InvalidParameter = -7,   /* null pointer, out-of-range address or length */
    ok_DeviceNotFound = -8,     /* no board with this serial */
    ok_DeviceInUse = -9,        /* the board is opened through another handle */
    ok_UnsupportedFeature = -10 /* the board does not offer this operation */
} okErrorCode;

/* USB bus speeds reported in okTDeviceInfo::usbSpeed. */
enum {
    OK_USBSPEED_UNKNOWN = 0,
    OK_USBSPEED_FULL = 1,
    OK_USBSPEED_HIGH = 2,
    OK_USBSPEED_SUPER = 3
};

#define OK_MAX_SERIAL_LEN 32    /* including the terminating zero */
#define OK_MAX_DEVICEID_LEN 64  /* including the terminating zero */
#define OK_VERSION_TEXT_LEN 32  /* buffer size for the build date and time texts */
#define OK_MAX_BLOCK_SIZE 16384 /* largest block of a block pipe transfer */

/* Identity and state of one board, filled by okFrontPanel_GetDeviceInfoWithSize. */
typedef struct okTDeviceInfo {
    char deviceID[OK_MAX_DEVICEID_LEN];     /* text stored in the board; names the model */
    char serialNumber[OK_MAX_SERIAL_LEN];   /* factory serial number */
    char productName[OK_MAX_DEVICEID_LEN];  /* product family name */
    int productID;
    int deviceMajorVersion;                 /* board firmware (not FPGA design) version */
    int deviceMinorVersion;
    int usbSpeed;                           /* OK_USBSPEED_* */
    int wireWidth;                          /* bits per wire endpoint (32) */
    int maxBlockSize;                       /* largest block pipe block in bytes */
} okTDeviceInfo;

typedef struct okFrontPanelHandleImpl* okFrontPanel_HANDLE;

/* ---- Library ---------------------------------------------------------- */

/* Loads the interface library; null selects the default one. 1 on success,
 * 0 on failure. */
OK_API int okFrontPanelDLL_LoadLib(const char* libraryPath);
/* Copies the build date and build time texts of the interface library into
 * the two buffers (each of dateSize / timeSize bytes, zero-terminated;
 * OK_VERSION_TEXT_LEN is always enough). Either pointer may be null. */
OK_API void okFrontPanelDLL_GetVersion(char* date, size_t dateSize, char* time, size_t timeSize);

/* ---- Handles and listing ---------------------------------------------- */

OK_API okFrontPanel_HANDLE okFrontPanel_Construct(void);
/* Closes the board if the handle holds one, then frees the handle. Null is ignored. */
OK_API void okFrontPanel_Destruct(okFrontPanel_HANDLE hnd);
/* Takes a fresh snapshot of the attached boards and returns their number. */
OK_API int okFrontPanel_GetDeviceCount(okFrontPanel_HANDLE hnd);
/* Serial of entry `index` of the last snapshot (zero-terminated, truncated
 * to bufferSize); 0, or ok_InvalidParameter for an index outside it. */
OK_API int okFrontPanel_GetDeviceListSerial(okFrontPanel_HANDLE hnd, int index, char* buffer, size_t bufferSize);

/* ---- Opening ------------------------------------------------------------ */

/* Opens the board with this serial (closing any board the handle held).
 * 0, ok_DeviceNotFound, ok_DeviceInUse or the board's own refusal. */
OK_API int okFrontPanel_OpenBySerial(okFrontPanel_HANDLE hnd, const char* serial);
OK_API void okFrontPanel_Close(okFrontPanel_HANDLE hnd);
/* 1 while the handle holds a board that is still attached, else 0. */
OK_API int okFrontPanel_IsOpen(okFrontPanel_HANDLE hnd);
/* Fills `info`; `infoSize` must be at least sizeof(okTDeviceInfo). */
OK_API int okFrontPanel_GetDeviceInfoWithSize(okFrontPanel_HANDLE hnd, okTDeviceInfo* info, size_t infoSize);
/* Time limit of the transfers of this handle. */
OK_API void okFrontPanel_SetTimeout(okFrontPanel_HANDLE hnd, int milliseconds);
/* Device ID text stored in the board (zero-terminated, truncated to bufferSize). */
OK_API int okFrontPanel_GetDeviceID(okFrontPanel_HANDLE hnd, char* buffer, size_t bufferSize);
/* Stores a new device ID text in the board (cut to OK_MAX_DEVICEID_LEN - 1). */
OK_API int okFrontPanel_SetDeviceID(okFrontPanel_HANDLE hnd, const char* deviceID);

/* ---- FPGA configuration ----------------------------------------------- */

OK_API int okFrontPanel_LoadDefaultPLLConfiguration(okFrontPanel_HANDLE hnd);
/* Configures the FPGA from an image file. */
OK_API int okFrontPanel_ConfigureFPGA(okFrontPanel_HANDLE hnd, const char* path);
/* 1 when the configured FPGA design offers the FrontPanel endpoints, else 0. */
OK_API int okFrontPanel_IsFrontPanelEnabled(okFrontPanel_HANDLE hnd);
/* Resets the logic of the configured FPGA design. */
OK_API int okFrontPanel_ResetFPGA(okFrontPanel_HANDLE hnd);

/* ---- Wires ---------------------------------------------------------------- */

/* Sets the bits of `mask` of a wire-in in the handle's buffer; the board
 * sees it at the next okFrontPanel_UpdateWireIns. */
OK_API int okFrontPanel_SetWireInValue(okFrontPanel_HANDLE hnd, int endpoint, uint32_t value, uint32_t mask);
OK_API int okFrontPanel_UpdateWireIns(okFrontPanel_HANDLE hnd);
/* Latches the board's wire-outs into the handle's buffer. */
OK_API int okFrontPanel_UpdateWireOuts(okFrontPanel_HANDLE hnd);
/* Value of a wire-out as latched by the last okFrontPanel_UpdateWireOuts
 * (0 for an invalid endpoint or a closed handle). */
OK_API uint32_t okFrontPanel_GetWireOutValue(okFrontPanel_HANDLE hnd, int endpoint);

/* ---- Registers ------------------------------------------------------------ */

OK_API int okFrontPanel_WriteRegister(okFrontPanel_HANDLE hnd, uint32_t address, uint32_t value);
/* On success *value receives the register's 32 bits. */
OK_API int okFrontPanel_ReadRegister(okFrontPanel_HANDLE hnd, uint32_t address, uint32_t* value);

/* ---- Block pipes ------------------------------------------------------------ */

/* Writes `length` bytes in blocks of `blockSize`; returns `length` or a negative code. */
OK_API long okFrontPanel_WriteToBlockPipeIn(okFrontPanel_HANDLE hnd, int endpoint, int blockSize, long length,
                                            const unsigned char* data);
/* Reads up to `length` bytes in blocks of `blockSize`; returns the byte count
 * read or a negative code. */
OK_API long okFrontPanel_ReadFromBlockPipeOut(okFrontPanel_HANDLE hnd, int endpoint, int blockSize, long length,
                                              unsigned char* data);

/* ---- Board flash ------------------------------------------------------------ */

OK_API int okFrontPanel_FlashRead(okFrontPanel_HANDLE hnd, uint32_t address, uint32_t length, unsigned char* buffer);
/* Programs bytes (only 1 bits turn to 0: erase the sector first). */
OK_API int okFrontPanel_FlashWrite(okFrontPanel_HANDLE hnd, uint32_t address, uint32_t length,
                                   const unsigned char* buffer);
/* Erases (sets to 0xFF) the sector that holds `address`. */
OK_API int okFrontPanel_FlashEraseSector(okFrontPanel_HANDLE hnd, uint32_t address);

#ifdef __cplusplus
}
#endif

#endif /* OK_FRONTPANEL_H */
