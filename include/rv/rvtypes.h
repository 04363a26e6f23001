// Fixed-width aliases and the value type codes shared by the host
// interfaces, metadata items, host parameters and typed buffers.
#ifndef RV_RVTYPES_H
#define RV_RVTYPES_H

#include <cstddef>
#include <cstdint>

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t i8;
typedef int16_t i16;
typedef int32_t i32;
typedef int64_t i64;
typedef float f32;
typedef double f64;

// Type code of metadata items, typed values and host parameters. The host
// interfaces carry it as one unsigned byte; codes 12 and above are invalid.
enum _DataType : u8 {
    DT_CHAR = 0,    // character of a text
    DT_BYTE = 1,    // unsigned 8-bit
    DT_I16 = 2,
    DT_U16 = 3,
    DT_I32 = 4,
    DT_U32 = 5,
    DT_I64 = 6,
    DT_U64 = 7,
    DT_FLOAT = 8,
    DT_DOUBLE = 9,
    DT_BOOL = 10,   // boolean held in 32 bits
    DT_STRING = 11, // zero-terminated text
    DT_LAST = 12    // first invalid code
};

namespace rv {

// True for the codes 0 to 11.
inline bool isValidDataType(unsigned type) { return type < DT_LAST; }

// Element size in bytes of a type code (a string counts as a pointer);
// 0 for an invalid code.
inline size_t dataTypeSize(unsigned type)
{
    static const size_t sizes[DT_LAST] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 4, 8};
    return type < DT_LAST ? sizes[type] : 0;
}

// Name of a type code: "char" ... "string", and "uknown" for a code outside 0-11.
inline const char* dataTypeName(unsigned type)
{
    static const char* const names[DT_LAST + 1] = {"char", "byte",  "i16",    "u16",  "i32",    "u32",   "i64",
                                                   "u64",  "float", "double", "bool", "string", "uknown"};
    return names[type < DT_LAST ? type : static_cast<unsigned>(DT_LAST)];
}

class IParam;
class IStrList;

// Device event callback: (event, argument, user pointer). Events: 1 frame
// finished, 2 acquisition finished, 3 new data block, 4 error, 6 acquisition
// ended after a stop, 7 busy changed, 8 status changed, 9 waiting for a
// software trigger, 10/11 progress of saving/loading the in-device configuration.
typedef void (*HwEventFunc)(u32 event, long arg, void* user);

// Library event callback: (event, the rv::IHwDev* concerned cast to long,
// user pointer). Events: 1 device added, 2 device about to be removed.
typedef void (*HwLibEventFunc)(u32 event, long arg, void* user);

// Device log callback: (message type, text, user pointer); types 1 error,
// 2 and 3 as the code that was logged.
typedef void (*HwLogMsgFunc)(u32 type, const char* text, void* user);

// Change function of a host parameter: called with read = true just before
// the value is read out and with read = false just after a new value was
// stored; a non-zero result refuses the change (or replaces the read value).
typedef int (*ParamChangeFunc)(IParam* param, bool read, long user);

// Alias function of a host parameter (the host's own use).
typedef int (*ParamAliasFunc)(IParam* param, IStrList* aliases, long user);

} // namespace rv

// Declares a virtual slot of a host interface whose operation the libraries
// never call: it only holds the position of the following slots. The body
// is empty so that implementers need not define it.
#define RV_RESERVED_SLOT(name) \
    virtual void name() {}

#endif // RV_RVTYPES_H
