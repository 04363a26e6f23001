// MultiChanBuff: one byte array per channel, all of the same size.
#ifndef KYZ_MULTICHANBUFF_H
#define KYZ_MULTICHANBUFF_H

#include <cstddef>
#include <memory>
#include <vector>

namespace HwKyz {

template <typename T>
class MultiChanBuff {
public:
    MultiChanBuff() = default;
    // Frees the arrays, then makes `channels` arrays of `size` elements
    // (contents undefined). May throw std::bad_alloc (nothing is kept then).
    void reinit(size_t channels, size_t size)
    {
        clear();
        std::vector<std::unique_ptr<T[]>> arrays;
        arrays.reserve(channels);
        for (size_t c = 0; c < channels; ++c)
            arrays.emplace_back(new T[size]);
        mArrays = std::move(arrays);
        mSize = size;
    }
    T* data(size_t channel) const { return channel < mArrays.size() ? mArrays[channel].get() : nullptr; }
    size_t size() const { return mSize; }
    size_t channels() const { return mArrays.size(); }
    void clear()
    {
        mArrays.clear();
        mSize = 0;
    }

private:
    std::vector<std::unique_ptr<T[]>> mArrays;
    size_t mSize = 0;
};

} // namespace HwKyz

#endif
