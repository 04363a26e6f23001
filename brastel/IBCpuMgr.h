// The interface-board CPU of the Brastel boards, reached over the SPI
// peripheral of the device's command manager. Every request is one
// full-duplex transfer whose frame and reply buffer have the same length,
// both zero-filled; a read request carries its request byte in byte 0, a
// text reply runs from byte 2 to the first zero. Writes are 6-byte frames
// beginning with 0x80.
//
// No operation reports an error: a missing or silent CPU yields an empty
// version, status 0, an empty status text and an empty value list.
#ifndef BRASTEL_IBCPUMGR_H
#define BRASTEL_IBCPUMGR_H

#include "runtime/StrUtils.h"
#include "rv/IParam.h"
#include "rv/rvtypes.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

template <typename T>
class IBCpuMgr {
public:
    using ValueList = std::vector<std::pair<std::string, std::string>>;

    enum : u8 { REQ_STATUS = 2, REQ_NAMES = 3, REQ_VALUES = 4, REQ_VERSION = 5, REQ_STATUS_TEXT = 6 };
    static constexpr size_t STATUS_SIZE = 4;
    static constexpr size_t LIST_SIZE = 4096;
    static constexpr size_t TEXT_SIZE = 100;
    static constexpr size_t WRITE_SIZE = 6;
    static constexpr int VALUE_TRIES = 5;
    // The CPU's status codes, and the error type of over temperature.
    enum { STATUS_OK = 0, STATUS_BUSY = 1, STATUS_ERROR = 2 };
    static constexpr u32 ERROR_OVER_TEMPERATURE = 1;

    explicit IBCpuMgr(T* cmdMgr) : mCmdMgr(cmdMgr) {}
    virtual ~IBCpuMgr() {}
    IBCpuMgr(const IBCpuMgr&) = delete;
    IBCpuMgr& operator=(const IBCpuMgr&) = delete;

    // One transfer with the CPU: len bytes out, len bytes back.
    virtual int sendReceiveSpi(const u8* out, u8* in, size_t len, size_t* received) = 0;
    // One free-text line in the device's command log.
    virtual void logCommand(const char* text) = 0;

    std::string getVersion()
    {
        logCommand("CPU Get Version");
        return requestText(REQ_VERSION, TEXT_SIZE);
    }

    bool isSupported() { return !getVersion().empty(); }

    int getStatus()
    {
        logCommand("CPU Get Status");
        std::vector<u8> in = request(REQ_STATUS, STATUS_SIZE);
        switch (in[2]) {
        case 1:
            return STATUS_BUSY;
        case 2:
            return STATUS_ERROR;
        case 4:
            mErrorType = ERROR_OVER_TEMPERATURE;
            return STATUS_ERROR;
        default:
            return STATUS_OK;
        }
    }

    u32 getErrorType() const { return mErrorType; }

    std::string getStatusText()
    {
        logCommand("CPU Get Status Text");
        return requestText(REQ_STATUS_TEXT, TEXT_SIZE);
    }

    ValueList getValues()
    {
        logCommand("CPU Get Values");
        if (mNames.empty())
            mNames = str::split(requestText(REQ_NAMES, LIST_SIZE), ";", true);
        ValueList list;
        for (int t = 0; t < VALUE_TRIES; t++) {
            std::vector<std::string> values = str::split(requestText(REQ_VALUES, LIST_SIZE), ";", true);
            list.clear();
            for (size_t i = 0; i < values.size() && i < mNames.size(); i++)
                list.emplace_back(mNames[i], values[i]);
            if (values.size() == mNames.size())
                break;
        }
        return list;
    }

    // index: the value's position in the CPU's list (low byte sent);
    // value: IEEE 754 single, most significant byte first.
    int setValue(int index, float value)
    {
        logCommand("CPU Set Value");
        u32 bits;
        std::memcpy(&bits, &value, sizeof(bits));
        const u8 out[WRITE_SIZE] = {0x80,
                                    static_cast<u8>(index & 0xFF),
                                    static_cast<u8>(bits >> 24),
                                    static_cast<u8>(bits >> 16),
                                    static_cast<u8>(bits >> 8),
                                    static_cast<u8>(bits)};
        write(out);
        return 0;
    }

    int setPowerOn(bool on)
    {
        logCommand("CPU Set Power");
        const u8 out[WRITE_SIZE] = {0x80, static_cast<u8>(on ? 3 : 4), 0, 0, 0, 0};
        write(out);
        return 0;
    }

    int temperatureReset()
    {
        logCommand("CPU Temperature Reset");
        const u8 out[WRITE_SIZE] = {0x80, 0, 0, 0, 0, 0};
        write(out);
        return 0;
    }

    // The value's position in the last published list, -1 when unknown.
    int parameterIndex(const std::string& name) const
    {
        auto it = mIndex.find(name);
        return it == mIndex.end() ? -1 : it->second;
    }

    // Publishes the values as string parameters (names beginning with "*"
    // are settable, flags 0; the others information, flags 1) and indexes
    // them by name.
    void dumpValuesAndCreateParams(rv::IParamMgr* params, rv::ParamChangeFunc callback, long user)
    {
        ValueList list = getValues();
        mIndex.clear();
        for (size_t i = 0; i < list.size(); i++) {
            const std::string& name = list[i].first;
            mIndex[name] = static_cast<int>(i);
            if (!params)
                continue;
            if (rv::IParam* p = params->get(name.c_str()))
                p->setString(list[i].second.c_str());
            else
                params->createString(name.c_str(), name.c_str(), list[i].second.c_str(), callback, user,
                                     name.compare(0, 1, "*") == 0 ? 0 : 1);
        }
    }

    void dumpValuesToParams(rv::IParamMgr* params)
    {
        ValueList list = getValues();
        if (!params)
            return;
        for (const auto& v : list) {
            if (rv::IParam* p = params->get(v.first.c_str()))
                p->setString(v.second.c_str());
            else
                params->createString(v.first.c_str(), v.first.c_str(), v.second.c_str(), nullptr, 0, 1);
        }
    }

    std::string dumpValuesToString()
    {
        std::string text;
        for (const auto& v : getValues())
            text += v.first + " = " + v.second + "\n";
        return text;
    }

protected:
    T* mCmdMgr;

private:
    std::vector<u8> request(u8 what, size_t len)
    {
        std::vector<u8> out(len, 0), in(len, 0);
        out[0] = what;
        sendReceiveSpi(out.data(), in.data(), len, nullptr);
        return in;
    }

    std::string requestText(u8 what, size_t len)
    {
        std::vector<u8> in = request(what, len);
        auto end = std::find(in.begin() + 2, in.end(), 0);
        return std::string(in.begin() + 2, end);
    }

    void write(const u8 (&out)[WRITE_SIZE])
    {
        u8 in[WRITE_SIZE] = {};
        sendReceiveSpi(out, in, WRITE_SIZE, nullptr);
    }

    u32 mErrorType = 0;
    std::vector<std::string> mNames;
    std::map<std::string, int> mIndex;
};

#endif // BRASTEL_IBCPUMGR_H
