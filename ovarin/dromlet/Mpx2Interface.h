/* The Dromlet program's plug-in table: 29 plain functions addressing devices
 * by index, and the records they exchange. Plain C: the bridge and the C
 * driver share it. */
#ifndef OVARIN_MPX2INTERFACE_H
#define OVARIN_MPX2INTERFACE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Callback from the device's thread: (callback data, code, null); code 2: a frame is ready. */
typedef void (*Mpx2Callback)(long data, int code, void* param);

/* One settable hardware value as handed to Dromlet (40 bytes). */
typedef struct ItemInfo {
    int type;                /* value type code (sizes in sizeofType) */
    int count;               /* values */
    unsigned int flags;
    const char* name;        /* offset 16 */
    const char* description; /* offset 24 */
    void* data;              /* offset 32: Dromlet's value buffer */
} ItemInfo;

/* Dromlet's device record (208 bytes). */
typedef struct _DevInfoPix {
    unsigned int pixelCount; /* chips x 65536 */
    unsigned int width;      /* chips x 256 */
    unsigned int chipCount;
    unsigned int value12;    /* 1 */
    unsigned int value16;    /* 3 */
    char chipID[68];         /* offset 20: the first chip ID */
    const char* ifaceName;   /* offset 88 */
    unsigned int value96;    /* 14 */
    unsigned int value100;   /* 1 */
    unsigned int value104;   /* 1 */
    unsigned int value108;   /* 0 */
    unsigned int value112;   /* 193 */
    unsigned int value116;   /* 1 */
    double value120;         /* 30.0 */
    double value128;         /* 0.0 */
    double value136;         /* 1e-7 */
    double value144;         /* 1e8 */
    double value152;         /* 1e-7 */
    unsigned int value160;   /* 65536 */
    unsigned int unused164;
    double value168;         /* 1.6 */
    double value176;         /* 0.000236 */
    unsigned char unused184[24];
} _DevInfoPix;

/* Acquisition parameters (32 bytes): frame count at 16, time [s] at 24. */
typedef struct _AcqParams {
    unsigned int other[4];
    unsigned int frameCount;
    unsigned int other20;
    double time;
} _AcqParams;

typedef struct Mpx2Funcs {
    int (*hwFindDevices)(int* indices, int* count);
    int (*hwInit)(int index);
    int (*hwCloseDevice)(int index);
    int (*hwSetCallback)(Mpx2Callback cb);
    int (*hwSetCallbackData)(int index, long data);
    int (*hwGetHwInfoCount)(void);
    int (*hwGetHwInfoFlags)(int index, int item, unsigned int* flags);
    int (*hwGetHwInfo)(int index, int item, ItemInfo* info, int* size);
    int (*hwSetHwInfo)(int index, int item, void* data, int size);
    int (*hwGetDevInfo)(int index, _DevInfoPix* info);
    int (*hwReset)(int index);
    int (*hwSetMpxDACs)(int index, unsigned short* dacs, int count, unsigned char* flagA, unsigned char* flagB,
                        int* value, unsigned int mask);
    int (*hwGetMpxDacVal)(int index, int channel, double* value);
    int (*hwSetExtDacVal)(int index, double value);
    int (*hwSetPixelsCfg)(int index, unsigned char* cfg, unsigned int size);
    int (*hwSetAcqPars)(int index, _AcqParams* pars);
    int (*hwStartAcquisition)(int index);
    int (*hwStopAcquisition)(int index);
    int (*hwGetAcqTime)(int index, double* time);
    int (*hwResetMatrix)(int index);
    int (*hwReadMatrix)(int index, short* data, unsigned int size);
    int (*hwWriteMatrix)(int index, short* data, unsigned int size);
    int (*hwTestPulses)(int index, double a, double b, unsigned int count);
    int (*hwIsBusy)(int index, int* busy);
    const char* (*hwGetLastGeneralError)(void);
    const char* (*hwGetLastDevError)(int index);
    int (*hwGetChipIDs)(int index, char* buffer, unsigned int* size);
    int (*hwLoadCfgData)(int index, unsigned char* data, unsigned int* size);
    int (*hwSaveCfgData)(int index, unsigned char* data, unsigned int size);
} Mpx2Funcs;

typedef Mpx2Funcs* (*GetMpx2InterfaceFunc)(void);

#ifdef __cplusplus
}
#endif

#endif /* OVARIN_MPX2INTERFACE_H */
