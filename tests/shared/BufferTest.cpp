/*
 * Checks two owning buffers: the typed Buffer, whose size can be smaller than its capacity, and
 * HugePageBuffer, which hands out aligned bytes. Kept storage is told from new storage by
 * comparing data() pointers or by looking for old contents. Buffer's second constructor argument
 * makes reinit allocate for a new size even when the old storage would do, so tests that depend on
 * this set it explicitly. Several cases aim at ownership: swaps, copies, moves, and sources lying
 * inside the buffer's own storage.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>

#include "runtime/Buffer.h"
#include "runtime/HugePageBuffer.h"

namespace {
// The member initialisers make this a type whose elements must be constructed; raw memory would
// not give the zeros checked below.
struct Record {
    double a = 0.0;
    uint64_t b = 0;
};
}  // namespace

TEST(Buffer, EmptyBufferHasNoStorage) {
    Buffer<unsigned char> b(0, false);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_TRUE(b.empty());
    // Both fills must cope with null storage and leave it null.
    b.zero();
    b.setVal(7);
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.byteSize(), 0u);
}

TEST(Buffer, ReinitKeepsStorageWithinCapacityUnlessAlwaysReallocating) {
    Buffer<unsigned int> b(100, false);
    std::iota(b.data(), b.data() + 100, 0u);
    unsigned int* p = b.data();
    b.reinit(50);
    EXPECT_EQ(b.data(), p);
    EXPECT_EQ(b.size(), 50u);
    EXPECT_EQ(b.byteSize(), 200u);
    // Still within the capacity of 100, so the pointer stays. Element 99 lay outside the size for
    // a while but was not touched.
    b.reinit(100);
    EXPECT_EQ(b.data(), p);
    EXPECT_EQ(b.get(99), 99u);  // contents kept
    b.reinit(101);
    EXPECT_EQ(b.size(), 101u);
    EXPECT_EQ(b.capacity(), 101u);  // exactly what was asked

    Buffer<unsigned int> always(100, true);
    // With the flag set even a shrink reallocates, so the capacity drops to 50 as well.
    always.reinit(50);
    EXPECT_EQ(always.capacity(), 50u);
    EXPECT_EQ(always.size(), 50u);
}

TEST(Buffer, ReinitWithValueFillsEveryElement) {
    Buffer<unsigned short> b(10, false);
    // The two bytes of 0xBEEF differ, so a fill that repeats one byte would fail.
    b.reinit(6, 0xBEEF);  // no reallocation
    for (size_t i = 0; i < b.size(); ++i)
        EXPECT_EQ(b[i], 0xBEEF);
    // 20 exceeds the capacity of 10, so the value must also fill the new storage.
    b.reinit(20, 3);
    for (size_t i = 0; i < 20; ++i)
        EXPECT_EQ(b.get(i), 3);
    b.zero();
    EXPECT_EQ(b.get(19), 0);
}

TEST(Buffer, RecordElementsAreDefaultConstructed) {
    Buffer<Record> b(4, false);
    b.reinit(9);
    EXPECT_EQ(b.data()[8].a, 0.0);
    EXPECT_EQ(b.data()[8].b, 0u);
    // clear gives the storage up, whereas a reinit to a smaller size may keep it.
    b.clear();
    EXPECT_EQ(b.data(), nullptr);
    EXPECT_EQ(b.capacity(), 0u);
}

TEST(Buffer, ExchangeSwapsWithoutCopying) {
    Buffer<unsigned char> a(10, false), b(20, true);
    unsigned char* pa = a.data();
    unsigned char* pb = b.data();
    a.exchangeBuffers(b);
    EXPECT_EQ(a.size(), 20u);
    EXPECT_EQ(b.size(), 10u);
    EXPECT_EQ(a.data(), pb);
    EXPECT_EQ(b.data(), pa);
    // The reallocation flag moves along with the storage.
    EXPECT_TRUE(a.alwaysRealloc());
    EXPECT_FALSE(b.alwaysRealloc());
}

TEST(Buffer, AssignDataCopiesAndConverts) {
    const unsigned short src[] = {1, 2, 300};
    Buffer<unsigned short> b(0, false);
    b.assignData(src, 3);
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[2], 300);
    Buffer<unsigned int> wide;
    wide.assignData(src, 3);
    EXPECT_EQ(wide.get(2), 300u);
    // The cast gives the null pointer an element type for the template. A null source is fine when
    // the count is 0.
    b.assignData(static_cast<const unsigned short*>(nullptr), 0);
    EXPECT_EQ(b.size(), 0u);
}

// Device recovery replays a stored copy: the source may be the buffer's own data.
TEST(Buffer, AssignDataFromOwnStorage) {
    // Without reallocation the ranges overlap in place; with it the source would vanish along with
    // the old storage. Both must give the same result.
    for (bool always : {false, true}) {
        Buffer<unsigned char> b(64, always);
        std::iota(b.data(), b.data() + 64, 0);
        b.assignData(b.data(), b.size());  // same data, same size
        ASSERT_EQ(b.size(), 64u);
        EXPECT_EQ(b[63], 63);

        b.assignData(b.data() + 8, 32);  // overlapping, shrinking
        ASSERT_EQ(b.size(), 32u);
        for (size_t i = 0; i < 32; ++i)
            ASSERT_EQ(b[i], i + 8) << "always " << always;

        b.assignData(b.data() + 4, 16);
        ASSERT_EQ(b.size(), 16u);
        // The two shifts add up: 8 + 4 = 12 comes first and 12 + 15 = 27 last.
        EXPECT_EQ(b[0], 12);
        EXPECT_EQ(b[15], 27);
    }
    Buffer<unsigned short> grow(8, true);
    std::iota(grow.data(), grow.data() + 8, 100);
    grow.assignData(grow.data() + 2, 4);  // reallocates: copy taken first
    ASSERT_EQ(grow.size(), 4u);
    EXPECT_EQ(grow[0], 102);
    EXPECT_EQ(grow[3], 105);
}

TEST(Buffer, CopyAndMoveOwnTheirStorage) {
    Buffer<int> a(3, false);
    a.setVal(5);
    Buffer<int> copy(a);
    EXPECT_NE(copy.data(), a.data());
    EXPECT_EQ(copy.get(2), 5);
    Buffer<int> moved(std::move(copy));
    EXPECT_EQ(moved.get(0), 5);
    // The source of a move gives up its pointer, so the storage has one owner.
    EXPECT_EQ(copy.data(), nullptr);
    a = moved;
    // Self-assignment must not release the storage before reading from it.
    a = a;
    EXPECT_EQ(a.get(1), 5);
}

TEST(Buffer, PointerTableElements) {
    Buffer<unsigned char*> table(4, false);
    unsigned char block[2];
    // block lives on the stack, so the table may free its own array of pointers but not what they
    // point to.
    table.setVal(block);
    EXPECT_EQ(static_cast<unsigned char**>(table)[3], block);
    table.clear();
    EXPECT_EQ(table.size(), 0u);
}

// The huge-page buffer: storage on 2-MiB boundaries, kept with what it holds
// while the size stays, let go at another size or at 0.
TEST(HugePageBuffer, SizesAndStorage)
{
    HugePageBuffer b;
    EXPECT_EQ(nullptr, b.data());
    EXPECT_EQ(0u, b.size());
    b.reinit(3000001); // not a whole number of huge pages
    ASSERT_NE(nullptr, b.data());
    EXPECT_EQ(3000001u, b.size());
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(b.data()) % HugePageBuffer::ALIGNMENT);
    std::memset(b.data(), 7, b.size());
    // The same size again keeps the storage, so the first and last bytes still hold 7.
    b.reinit(3000001);
    EXPECT_EQ(7, b.data()[0]);
    EXPECT_EQ(7, b.data()[3000000]);
    b.reinit(100);
    ASSERT_NE(nullptr, b.data());
    EXPECT_EQ(100u, b.size());
    b.reinit(0);
    EXPECT_EQ(nullptr, b.data());
    EXPECT_EQ(0u, b.size());
    // more than the address space can hold: no storage, no size
    b.reinit(SIZE_MAX - 5);
    // Rounding such a size up to a 2-MiB multiple would wrap around to 0, so it has to be refused
    // rather than served with a tiny block.
    EXPECT_EQ(nullptr, b.data());
    EXPECT_EQ(0u, b.size());
}
