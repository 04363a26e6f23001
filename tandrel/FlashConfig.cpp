/*
 * Keeps a settings blob in external flash behind an 8-byte header: four magic bytes, then the blob
 * length, high byte first. load reads the header to learn the length, then reads header and blob
 * together and passes on what follows the header. save builds the complete image in memory, erases
 * the blocks it covers and writes it page by page. Failures go through the error callback, except
 * a failed serialization, whose code is returned directly.
 */
#include "FlashConfig.h"

#include "rv/IHwDev.h"
#include "rv/IParam.h"
#include "runtime/StrUtils.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace HwTandrel {

namespace {
const u8 MAGIC[4] = {'T', 'Q', 'C', 'F'};
const size_t HEADER_BYTES = 8;
const size_t PROBE_BYTES = 50;
// Limits the blob alone; the header comes on top.
const u64 MAX_BLOB_BYTES = 8388608;
const size_t ERASE_BLOCK = 65536;
const size_t PAGE = 256;
} // namespace

bool FlashConfig::has(FpgaLink* link)
{
    if (!link || !link->isExtFlashConnected())
        return false;
    u8 head[PROBE_BYTES] = {0};
    return link->extFlashReadData(head, sizeof head) == 0 && std::memcmp(head, MAGIC, 4) == 0;
}

int FlashConfig::load(FpgaLink* link, rv::ISettingsBin* blob, const LoadTexts& texts, const ErrorFn& error)
{
    if (!blob)
        return error(rv::ERR_INVALID_ARG, "No configuration object given.");
    if (!link || !link->isExtFlashConnected())
        return error(rv::ERR_FLASH, "No flash present.");
    u8 head[PROBE_BYTES] = {0};
    int rc = link->extFlashReadData(head, sizeof head);
    if (rc != 0)
        return error(rv::ERR_FLASH, str::format(texts.headReadFailed, link->lastError().c_str(), rc));
    // Bytes 00 01 00 00 give 65536.
    const u64 n = u64(head[4]) << 24 | u64(head[5]) << 16 | u64(head[6]) << 8 | head[7];
    // a length above the largest blob comes from a damaged flash
    if (std::memcmp(head, MAGIC, 4) != 0 || n > MAX_BLOB_BYTES)
        return error(rv::ERR_FLASH, "Invalid data in flash.");
    // The check above keeps this allocation to at most 8388616 bytes.
    std::vector<u8> data(static_cast<size_t>(n) + HEADER_BYTES);
    rc = link->extFlashReadData(data.data(), data.size());
    if (rc != 0)
        return error(rv::ERR_FLASH, str::format(texts.dataReadFailed, link->lastError().c_str(), rc));
    if (blob->deserializeFromBuffer(data.data() + HEADER_BYTES, n, 0) != 0)
        return error(rv::ERR_FLASH, texts.blobRefused);
    return 0;
}

int FlashConfig::save(FpgaLink* link, rv::ISettingsBin* blob, const ErrorFn& error, const ProgressFn& progress)
{
    if (!blob)
        return error(rv::ERR_INVALID_ARG, "No configuration object given.");
    const u64 n = blob->serializeSize(nullptr);
    if (n > MAX_BLOB_BYTES)
        return error(rv::ERR_FLASH, "Cannot save configuration to flash - it is too big.");
    std::vector<u8> buffer;
    try {
        buffer.resize(static_cast<size_t>(n) + HEADER_BYTES);
    } catch (const std::bad_alloc&) {
        return error(rv::ERR_BUFFER, str::format("Cannot allocate %llu bytes for the configuration",
                                                 static_cast<unsigned long long>(n + HEADER_BYTES)));
    }
    std::memcpy(buffer.data(), MAGIC, 4);
    buffer[4] = static_cast<u8>(n >> 24);
    buffer[5] = static_cast<u8>(n >> 16);
    buffer[6] = static_cast<u8>(n >> 8);
    buffer[7] = static_cast<u8>(n);
    // Done before the flash is touched: a blob that cannot be serialized leaves the stored
    // configuration intact, whereas the first erased block already takes the old header with it.
    int rc = blob->serializeToBuffer(buffer.data() + HEADER_BYTES, n, 0);
    if (rc != 0)
        return rc;
    if (!link || !link->isExtFlashConnected())
        return error(rv::ERR_FLASH, "No flash present.");

    int last = 0;
    // Calls progress only when the percentage changes, so the initial 0 is not reported. A false
    // from progress stops the save.
    auto step = [&](int p) {
        if (p == last)
            return true;
        last = p;
        return progress(p);
    };
    const char* const INTERRUPTED = "Saving configuration to flash interrupted: the device was closed or started a run.";
    const size_t total = buffer.size();
    // Rounds up: 65537 bytes need 2 blocks.
    const size_t blocks = (total + ERASE_BLOCK - 1) / ERASE_BLOCK;
    for (size_t i = 0; i < blocks; i++) {
        rc = link->eraseExtFlashBlock(static_cast<u32>(i));
        if (rc != 0) // a block the flash refused to erase fails the save as well
            return error(rv::ERR_FLASH, str::format("Error erasing flash (rc=%d)", rc));
        // Erasing fills the first half of the scale: 4 blocks give 0, 12, 25 and 37.
        if (!step(static_cast<int>(i * 50 / blocks)))
            return error(rv::ERR_FLASH, INTERRUPTED);
    }
    for (size_t at = 0; at < total; at += PAGE) {
        // The last page may be shorter: 300 bytes are written as 256 and 44.
        rc = link->extFlashWritePage(buffer.data() + at, std::min(PAGE, total - at), at);
        if (rc != 0)
            return error(rv::ERR_FLASH, str::format("Error writting flash (rc=%d)", rc));
        if (!step(static_cast<int>(n ? at * 50 / n + 50 : 50)))
            return error(rv::ERR_FLASH, INTERRUPTED);
    }
    // The answer is ignored, as everything is written by now.
    progress(100);
    return 0;
}

} // namespace HwTandrel
