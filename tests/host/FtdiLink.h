// A host's end of a simulated FTDI board, through the libftdi1 stand-in's C
// calls: open by description, write, and read whatever the board has queued.
#ifndef TESTS_HOST_FTDILINK_H
#define TESTS_HOST_FTDILINK_H

#include <ftdi.h>

#include <cstdint>
#include <vector>

class FtdiLink {
public:
    FtdiLink() : mCtx(ftdi_new()) {}
    ~FtdiLink() { ftdi_free(mCtx); }
    FtdiLink(const FtdiLink&) = delete;
    FtdiLink& operator=(const FtdiLink&) = delete;

    // 0 when the device opened (and, with bitMode >= 0, took that mode).
    int open(const char* description, int bitMode = -1)
    {
        int rc = ftdi_usb_open_desc(mCtx, 0x0403, 0x6010, description, nullptr);
        if (rc == 0 && bitMode >= 0)
            rc = ftdi_set_bitmode(mCtx, 0xFF, static_cast<unsigned char>(bitMode));
        return rc;
    }
    // The bytes written (the stand-in takes them all at once).
    int write(const std::vector<uint8_t>& bytes)
    {
        std::vector<uint8_t> copy = bytes;
        return ftdi_write_data(mCtx, copy.data(), static_cast<int>(copy.size()));
    }
    std::vector<uint8_t> readAll()
    {
        std::vector<uint8_t> out;
        unsigned char buf[4096];
        int n;
        while ((n = ftdi_read_data(mCtx, buf, sizeof(buf))) > 0)
            out.insert(out.end(), buf, buf + n);
        return out;
    }
    // Writes the bytes and returns what the board answered at once.
    std::vector<uint8_t> exchange(const std::vector<uint8_t>& bytes)
    {
        if (write(bytes) != static_cast<int>(bytes.size()))
            return {};
        return readAll();
    }
    ftdi_context* context() { return mCtx; }

private:
    ftdi_context* mCtx;
};

#endif // TESTS_HOST_FTDILINK_H
