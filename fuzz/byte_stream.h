// The fuzzer's input read front to back, one small value at a time; once it
// runs out every read gives 0, so a target never fails on a short input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tollrdr::fuzz {

using Bytes = std::vector<uint8_t>;

class ByteStream {
public:
    ByteStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    size_t left() const { return empty() ? 0 : size_ - pos_; }

    uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
    uint16_t u16() {
        const uint16_t high = byte();
        return static_cast<uint16_t>(high << 8 | byte());
    }
    int32_t i32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return static_cast<int32_t>(v);
    }
    bool flag() { return (byte() & 1) != 0; }
    // Up to n bytes (fewer when the input ends).
    Bytes bytes(size_t n) {
        if (n > left()) n = left();
        Bytes out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace tollrdr::fuzz
