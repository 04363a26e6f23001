// The libftdi1 stand-in: see ftdiSim.h.
#include "ftdiSim.h"

#include <ftdi.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Serves the ftdi_* calls from a process-wide registry of simulated devices. A Device record is
// shared between the registry's list and the CtxState of the context that has it open, so it
// outlives its removal from the list. Opening a device ties the two together through owner and
// plugCount; later calls go through liveBoard, which checks that tie under the registry mutex and
// hands back the board, and the transfer itself then runs without that mutex. Closing, or freeing
// the context, undoes the tie through release.
struct Device {
    int id = 0;
    FtdiSimDeviceInfo info;
    std::shared_ptr<FtdiSimBoard> board;
    bool plugged = true;
    bool removed = false;
    // Example: a context opens at count 0, an unplug makes it 1 and a re-plug leaves it at 1, so
    // the context's remembered 0 no longer matches and its calls keep failing.
    unsigned plugCount = 0;   // raised at every unplug: older opens stay broken
    long long readBudget = -1; // bytes still read before reads fail (negative: no limit)
    // Used for identity comparison, not dereferenced.
    const void* owner = nullptr; // context state holding it open
};

// What ftdi_init allocates for a context.
struct CtxState {
    std::shared_ptr<Device> device; // while open
    unsigned plugCount = 0;         // the device's count when opened
    // Belongs to the context, not the device: opening or closing a device leaves it as it is.
    unsigned char latency = 16;
};

// One entry of a listing, freed by ftdi_list_free.
struct ListedDevice {
    // A copy, so the strings of a listing stay readable after the device is unplugged or removed.
    FtdiSimDeviceInfo info;
};

class Registry : public FtdiSimRegistry {
public:
    // Ids count up from 1 and are not reused after a removal. A null board gives -1 and uses up no
    // id.
    int add(const FtdiSimDeviceInfo& info, std::shared_ptr<FtdiSimBoard> board) override
    {
        if (!board)
            return -1;
        std::lock_guard<std::mutex> lock(mutex);
        auto d = std::make_shared<Device>();
        d->id = ++lastId;
        d->info = info;
        d->board = std::move(board);
        devices.push_back(d);
        return d->id;
    }
    // A context that still has the device open keeps the record alive through its shared_ptr, so
    // the fields are changed before the erase to make that context's next call fail. An unknown id
    // is ignored.
    void remove(int id) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = devices.begin(); it != devices.end(); ++it)
            if ((*it)->id == id) {
                (*it)->removed = true;
                (*it)->plugged = false;
                (*it)->plugCount++;
                devices.erase(it);
                return;
            }
    }
    // Repeating the current state changes nothing, so plugCount rises once per real unplug. The
    // owner is kept: until the holding context closes the device, isOpen stays true and another
    // context gets -5 even after a re-plug.
    void setPlugged(int id, bool plugged) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& d : devices)
            if (d->id == id && d->plugged != plugged) {
                d->plugged = plugged;
                if (!plugged)
                    d->plugCount++;
            }
    }
    // Replaces whatever budget was left. With 0 the next non-empty read fails at once.
    void failReadsAfter(int id, long long bytes) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& d : devices)
            if (d->id == id)
                d->readBudget = bytes;
    }
    bool isOpen(int id) const override
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& d : devices)
            if (d->id == id)
                return d->owner != nullptr;
        return false;
    }
    int liveContexts() const override
    {
        std::lock_guard<std::mutex> lock(mutex);
        return contexts;
    }

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Device>> devices;
    int lastId = 0;
    int contexts = 0;
};

Registry& registry()
{
    static Registry* r = new Registry; // lives as long as the process (boards may outlive statics)
    return *r;
}

// The context's usb_ctx field holds our CtxState instead of a libusb context. The result is null
// for a null context and for one that has been through ftdi_deinit.
CtxState* state(ftdi_context* ftdi) { return ftdi ? reinterpret_cast<CtxState*>(ftdi->usb_ctx) : nullptr; }

int fail(ftdi_context* ftdi, int code, const char* text)
{
    // The pointer is stored, not the text, so callers must pass strings that live on, such as
    // literals. Successful calls do not clear it.
    if (ftdi)
        ftdi->error_str = text;
    return code;
}

// Releases the device a context holds open; registry lock held.
void release(ftdi_context* ftdi, CtxState* st)
{
    if (!st || !st->device)
        return;
    // Holding the record locally keeps the board alive until closed() has returned, even when this
    // was the last reference to a removed device.
    std::shared_ptr<Device> d = std::move(st->device);
    st->device.reset();
    if (d->owner == st)
        d->owner = nullptr;
    ftdi->usb_dev = nullptr;
    // Runs under the registry's non-recursive mutex, so a board's closed() must not call back into
    // the registry.
    d->board->closed();
}

// The board of an open context whose device is still there, or null with
// the error set (code in *rc).
std::shared_ptr<FtdiSimBoard> liveBoard(ftdi_context* ftdi, int* rc, int lostCode, const char* lostText)
{
    CtxState* st = state(ftdi);
    std::lock_guard<std::mutex> lock(registry().mutex);
    // Nothing is open: this gives -666 whatever the caller's lostCode, which is kept for a device
    // that was open and then went away.
    if (!st || !st->device || !ftdi->usb_dev) {
        *rc = fail(ftdi, -666, "USB device unavailable");
        return nullptr;
    }
    // The plugged flag catches a device that is absent now, the count one that was unplugged and
    // came back since the open.
    if (!st->device->plugged || st->device->plugCount != st->plugCount) {
        *rc = fail(ftdi, lostCode, lostText);
        return nullptr;
    }
    // The shared_ptr lets the caller use the board after the lock is dropped, so a slow board does
    // not hold up other contexts. An unplug can still happen between this check and the board
    // call.
    return st->device->board;
}

} // namespace

extern "C" FtdiSimRegistry* ftdiSimRegistry() { return &registry(); }

extern "C" {

int ftdi_init(struct ftdi_context* ftdi)
{
    if (!ftdi)
        return -1;
    // Like the real library this sets every field anew: state a context
    // already had is lost (leaked), not freed.
    std::memset(static_cast<void*>(ftdi), 0, sizeof(*ftdi));
    // From here on state() finds the context. ftdi_deinit deletes this object.
    ftdi->usb_ctx = reinterpret_cast<libusb_context*>(new CtxState);
    ftdi->usb_read_timeout = 5000;
    ftdi->usb_write_timeout = 5000;
    ftdi->type = TYPE_2232H;
    ftdi->baudrate = -1;
    ftdi->readbuffer_chunksize = 4096;
    ftdi->writebuffer_chunksize = 4096;
    ftdi->max_packet_size = 512;
    ftdi->interface = 0;
    ftdi->index = INTERFACE_A;
    ftdi->in_ep = 0x02;
    ftdi->out_ep = 0x81;
    ftdi->bitbang_mode = 1;
    // Matched by the decrement in ftdi_deinit; liveContexts reports the difference.
    std::lock_guard<std::mutex> lock(registry().mutex);
    registry().contexts++;
    return 0;
}

struct ftdi_context* ftdi_new(void)
{
    auto* ftdi = static_cast<ftdi_context*>(std::calloc(1, sizeof(ftdi_context)));
    if (!ftdi)
        return nullptr;
    if (ftdi_init(ftdi) != 0) {
        std::free(ftdi);
        return nullptr;
    }
    return ftdi;
}

void ftdi_deinit(struct ftdi_context* ftdi)
{
    // A second deinit finds no state and returns here, so the context count drops once per init.
    CtxState* st = state(ftdi);
    if (!st)
        return;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        release(ftdi, st);
        registry().contexts--;
    }
    // Deleted after release has cleared the device's owner, so no device is left pointing at freed
    // state.
    delete st;
    ftdi->usb_ctx = nullptr;
    ftdi->usb_dev = nullptr;
}

void ftdi_free(struct ftdi_context* ftdi)
{
    // Deinit must come first because it reads the context's fields. A null context passes through
    // both calls harmlessly.
    ftdi_deinit(ftdi);
    std::free(ftdi);
}

// Lists devices in registration order, including those another context has open. Vendor and
// product must match exactly; 0 is not a wildcard here.
int ftdi_usb_find_all(struct ftdi_context* ftdi, struct ftdi_device_list** devlist, int vendor, int product)
{
    if (!devlist)
        return fail(ftdi, -1, "usb_find_busses() failed");
    *devlist = nullptr;
    ftdi_device_list** tail = devlist;
    int count = 0;
    std::lock_guard<std::mutex> lock(registry().mutex);
    for (auto& d : registry().devices) {
        if (!d->plugged || d->info.vid != vendor || d->info.pid != product)
            continue;
        auto* node = static_cast<ftdi_device_list*>(std::calloc(1, sizeof(ftdi_device_list)));
        // Nodes made so far are already linked from *devlist, so the caller can still free them
        // with ftdi_list_free.
        if (!node)
            return fail(ftdi, -3, "out of memory");
        node->dev = reinterpret_cast<libusb_device*>(new ListedDevice{d->info});
        *tail = node;
        tail = &node->next;
        count++;
    }
    return count;
}

void ftdi_list_free(struct ftdi_device_list** devlist)
{
    if (!devlist)
        return;
    ftdi_device_list* node = *devlist;
    while (node) {
        ftdi_device_list* next = node->next;
        // The dev pointer is really a ListedDevice from ftdi_usb_find_all, so lists built any
        // other way must not be passed in.
        delete reinterpret_cast<ListedDevice*>(node->dev);
        std::free(node);
        node = next;
    }
    *devlist = nullptr;
}

// Clears its own copy of the pointer; the caller's variable still holds the old address
// afterwards.
void ftdi_list_free2(struct ftdi_device_list* devlist) { ftdi_list_free(&devlist); }

// Cuts the text to fit and always terminates it: "FT2232" into a 5-byte buffer becomes "FT22". A
// null buffer or a size of 0 or less is skipped, so callers can leave out strings they don't want.
static void copyText(char* out, int size, const std::string& text)
{
    if (!out || size <= 0)
        return;
    size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

// Answers from the copy in the listing, so the device need not be open or even still plugged.
int ftdi_usb_get_strings(struct ftdi_context* ftdi, struct libusb_device* dev, char* manufacturer, int mnf_len,
                         char* description, int desc_len, char* serial, int serial_len)
{
    if (!ftdi || !dev)
        return fail(ftdi, -1, "ftdi or dev is NULL");
    const ListedDevice* listed = reinterpret_cast<const ListedDevice*>(dev);
    if (listed->info.stringsUnreadable)
        return fail(ftdi, -7, "libusb_get_string_descriptor_ascii() failed");
    copyText(manufacturer, mnf_len, listed->info.manufacturer);
    copyText(description, desc_len, listed->info.description);
    copyText(serial, serial_len, listed->info.serial);
    return 0;
}

int ftdi_usb_open_desc(struct ftdi_context* ftdi, int vendor, int product, const char* description,
                       const char* serial)
{
    CtxState* st = state(ftdi);
    if (!st)
        return fail(ftdi, -11, "ftdi context invalid");
    std::shared_ptr<Device> found;
    {
        std::lock_guard<std::mutex> lock(registry().mutex);
        for (auto& d : registry().devices) {
            if (!d->plugged || d->info.vid != vendor || d->info.pid != product)
                continue;
            // A null description or serial matches any device.
            if (description && d->info.description != description)
                continue;
            if (serial && d->info.serial != serial)
                continue;
            // The first match decides: if another context holds it, the call fails without trying
            // later matches. A context may reopen the device it already holds.
            if (d->owner && d->owner != st)
                return fail(ftdi, -5, "unable to claim usb device. Make sure the default FTDI driver is not in use");
            found = d;
            break;
        }
        if (!found)
            return fail(ftdi, -3, "device not found");
        // Reached after a match is certain, so a failed open leaves the previously held device
        // open. Reopening the same device skips the release, and its board sees opened() again
        // without a closed().
        if (st->device != found)
            release(ftdi, st);
        found->owner = st;
        st->device = found;
        // Taking the current count makes the context live again after a re-plug.
        st->plugCount = found->plugCount;
        // Serves as a non-null mark of an open device; it is not a real libusb handle.
        ftdi->usb_dev = reinterpret_cast<libusb_device_handle*>(st);
    }
    // Called after the lock is released, so unlike closed() it may use the registry.
    found->board->opened();
    return 0;
}

// Succeeds even when nothing is open; it fails just for a context without state.
int ftdi_usb_close(struct ftdi_context* ftdi)
{
    CtxState* st = state(ftdi);
    if (!st)
        return fail(ftdi, -3, "ftdi context invalid");
    std::lock_guard<std::mutex> lock(registry().mutex);
    release(ftdi, st);
    return 0;
}

// Checks that the device is still there; the board is not told of the reset.
int ftdi_usb_reset(struct ftdi_context* ftdi)
{
    int rc = 0;
    return liveBoard(ftdi, &rc, -1, "FTDI reset failed") ? 0 : rc;
}

int ftdi_tcioflush(struct ftdi_context* ftdi)
{
    int rc = 0;
    std::shared_ptr<FtdiSimBoard> b = liveBoard(ftdi, &rc, -1, "FTDI purge of RX buffer failed");
    if (!b)
        return rc;
    b->purge();
    return 0;
}

int ftdi_set_bitmode(struct ftdi_context* ftdi, unsigned char bitmask, unsigned char mode)
{
    int rc = 0;
    std::shared_ptr<FtdiSimBoard> b = liveBoard(ftdi, &rc, -1, "unable to configure bitbang mode. Perhaps not a BM/2232C type chip?");
    if (!b)
        return rc;
    // Changed after the liveness check, so a failed call leaves the context's mode as it was. Mode
    // 0 turns bitbang off.
    ftdi->bitbang_mode = mode;
    ftdi->bitbang_enabled = mode != 0;
    b->setBitMode(bitmask, mode);
    return 0;
}

int ftdi_setflowctrl(struct ftdi_context* ftdi, int flowctrl)
{
    int rc = 0;
    (void)flowctrl;
    return liveBoard(ftdi, &rc, -1, "set flow control failed") ? 0 : rc;
}

// The size is recorded, but ftdi_read_data does not split its reads by it. No open device is
// needed.
int ftdi_read_data_set_chunksize(struct ftdi_context* ftdi, unsigned int chunksize)
{
    if (!ftdi)
        return -1;
    ftdi->readbuffer_chunksize = chunksize;
    return 0;
}

int ftdi_write_data_set_chunksize(struct ftdi_context* ftdi, unsigned int chunksize)
{
    if (!ftdi)
        return -1;
    ftdi->writebuffer_chunksize = chunksize;
    return 0;
}

int ftdi_set_latency_timer(struct ftdi_context* ftdi, unsigned char latency)
{
    // The upper limit of 255 comes from the parameter type, so 0 is the one value to refuse.
    if (latency < 1)
        return fail(ftdi, -1, "latency out of range. Only valid for 1-255");
    int rc = 0;
    std::shared_ptr<FtdiSimBoard> b = liveBoard(ftdi, &rc, -2, "unable to set latency timer");
    if (!b)
        return rc;
    state(ftdi)->latency = latency;
    b->setLatency(latency);
    return 0;
}

int ftdi_get_latency_timer(struct ftdi_context* ftdi, unsigned char* latency)
{
    int rc = 0;
    if (!liveBoard(ftdi, &rc, -1, "reading latency timer failed"))
        return rc;
    // Reports the value kept in the context, 16 until ftdi_set_latency_timer succeeds, without
    // asking the board.
    if (latency)
        *latency = state(ftdi)->latency;
    return 0;
}

int ftdi_set_line_property(struct ftdi_context* ftdi, enum ftdi_bits_type bits, enum ftdi_stopbits_type sbit,
                           enum ftdi_parity_type parity)
{
    (void)bits;
    (void)sbit;
    (void)parity;
    int rc = 0;
    return liveBoard(ftdi, &rc, -1, "Setting new line property failed") ? 0 : rc;
}

int ftdi_set_baudrate(struct ftdi_context* ftdi, int baudrate)
{
    if (baudrate <= 0)
        return fail(ftdi, -1, "Silly baudrate <= 0.");
    int rc = 0;
    if (!liveBoard(ftdi, &rc, -2, "Setting new baudrate failed"))
        return rc;
    ftdi->baudrate = baudrate;
    return 0;
}

// May accept less than size, and the caller must send the rest again. The device check comes
// before the size check, so an empty write to a lost device still fails.
int ftdi_write_data(struct ftdi_context* ftdi, const unsigned char* buf, int size)
{
    int rc = 0;
    std::shared_ptr<FtdiSimBoard> b = liveBoard(ftdi, &rc, -1, "usb bulk write failed");
    if (!b)
        return rc;
    if (size <= 0)
        return 0;
    if (!buf)
        return fail(ftdi, -1, "usb bulk write failed");
    int n = b->writesStalled() ? 0 : b->hostWrite(buf, size);
    if (n > 0)
        b->countFromHost(static_cast<unsigned long long>(n));
    if (n <= 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // a stalled endpoint
    // A negative count from the board is reported as 0, so it looks like a stall and not an error.
    return n < 0 ? 0 : n;
}

int ftdi_read_data(struct ftdi_context* ftdi, unsigned char* buf, int size)
{
    int rc = 0;
    std::shared_ptr<FtdiSimBoard> b = liveBoard(ftdi, &rc, -1, "usb bulk read failed");
    if (!b)
        return rc;
    if (size <= 0)
        return 0;
    if (!buf)
        return fail(ftdi, -1, "usb bulk read failed");
    long long budget;
    {
        // The budget is read under the lock, which is then dropped so that the board's hostRead
        // runs without it.
        std::lock_guard<std::mutex> lock(registry().mutex);
        budget = state(ftdi)->device ? state(ftdi)->device->readBudget : -1;
    }
    if (budget == 0)
        return fail(ftdi, -1, "usb bulk read failed");
    // Example: with a budget of 10 and reads of 8, the first delivers 8 and leaves 2, the second
    // is cut to 2 and leaves 0, and the third fails with -1.
    if (budget > 0 && budget < size)
        size = static_cast<int>(budget);
    int n = b->readsStalled() ? 0 : b->hostRead(buf, size);
    if (n > 0 && budget > 0) {
        std::lock_guard<std::mutex> lock(registry().mutex);
        // Checked again because the device may have been closed or failReadsAfter called while the
        // board was reading. The min keeps the budget from going below 0, which would mean no
        // limit.
        if (state(ftdi)->device && state(ftdi)->device->readBudget > 0)
            state(ftdi)->device->readBudget -= std::min<long long>(n, state(ftdi)->device->readBudget);
    }
    if (n <= 0) {
        // nothing to send: the read times out after about the latency
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 0;
    }
    return n;
}

// Gives an empty text, not null, when no call has failed yet. Otherwise it is the text of the
// latest failure, even if later calls succeeded.
const char* ftdi_get_error_string(struct ftdi_context* ftdi)
{
    if (!ftdi || !ftdi->error_str)
        return "";
    return ftdi->error_str;
}

} // extern "C"
