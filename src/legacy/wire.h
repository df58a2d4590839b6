// Little-endian fields of the legacy socket, written and read with bounds checks.
//
// A writer works on a buffer of a known size and stops (ok() false) at the first field that
// does not fit; a reader does the same on a received payload, so a length inside an answer can
// never take a parse past the bytes that arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vt::legacy {

class LeWriter {
  public:
    LeWriter(uint8_t* buf, size_t size) : p_(buf), size_(size) {}

    void u8(unsigned v)
    {
        if (room(1))
            p_[pos_++] = static_cast<uint8_t>(v & 0xffu);
    }
    void u16(unsigned v)
    {
        if (!room(2))
            return;
        p_[pos_++] = static_cast<uint8_t>(v & 0xffu);
        p_[pos_++] = static_cast<uint8_t>((v >> 8) & 0xffu);
    }
    void u24(size_t v)
    {
        if (!room(3))
            return;
        p_[pos_++] = static_cast<uint8_t>(v & 0xffu);
        p_[pos_++] = static_cast<uint8_t>((v >> 8) & 0xffu);
        p_[pos_++] = static_cast<uint8_t>((v >> 16) & 0xffu);
    }
    void u32(uint32_t v)
    {
        if (!room(4))
            return;
        for (int i = 0; i < 4; ++i)
            p_[pos_++] = static_cast<uint8_t>((v >> (8 * i)) & 0xffu);
    }
    void u64(uint64_t v)
    {
        if (!room(8))
            return;
        for (int i = 0; i < 8; ++i)
            p_[pos_++] = static_cast<uint8_t>((v >> (8 * i)) & 0xffu);
    }
    void bytes(const void* data, size_t n)
    {
        if (!room(n))
            return;
        if (n > 0)
            std::memcpy(p_ + pos_, data, n);
        pos_ += n;
    }
    void bytes(std::string_view s) { bytes(s.data(), s.size()); }
    // A 16-bit length followed by the bytes. Only the low 16 bits of a longer string's length
    // fit the field; the layouts that can meet one say what they do about it.
    void string16(std::string_view s)
    {
        u16(static_cast<unsigned>(s.size()));
        bytes(s);
    }

    bool ok() const { return ok_; }
    // True when every field fitted and the buffer is exactly full.
    bool complete() const { return ok_ && pos_ == size_; }
    size_t pos() const { return pos_; }

  private:
    bool room(size_t n)
    {
        if (!ok_ || size_ - pos_ < n)
            ok_ = false;
        return ok_;
    }
    uint8_t* p_;
    size_t size_;
    size_t pos_ = 0;
    bool ok_ = true;
};

class LeReader {
  public:
    LeReader(const uint8_t* buf, size_t size) : p_(buf), size_(size) {}

    bool u8(uint8_t& v)
    {
        if (!room(1))
            return false;
        v = p_[pos_++];
        return true;
    }
    bool u16(uint16_t& v)
    {
        if (!room(2))
            return false;
        v = static_cast<uint16_t>(p_[pos_] | (p_[pos_ + 1] << 8));
        pos_ += 2;
        return true;
    }
    bool u24(uint32_t& v)
    {
        if (!room(3))
            return false;
        v = p_[pos_] | (p_[pos_ + 1] << 8) | (static_cast<uint32_t>(p_[pos_ + 2]) << 16);
        pos_ += 3;
        return true;
    }
    bool u32(uint32_t& v)
    {
        if (!room(4))
            return false;
        v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<uint32_t>(p_[pos_ + i]) << (8 * i);
        pos_ += 4;
        return true;
    }
    bool u64(uint64_t& v)
    {
        if (!room(8))
            return false;
        v = 0;
        for (int i = 0; i < 8; ++i)
            v |= static_cast<uint64_t>(p_[pos_ + i]) << (8 * i);
        pos_ += 8;
        return true;
    }
    // n bytes in place; out points into the reader's buffer.
    bool bytes(size_t n, const uint8_t*& out)
    {
        if (!room(n))
            return false;
        out = p_ + pos_;
        pos_ += n;
        return true;
    }
    // n bytes skipped (fields the reader has no use for).
    bool skip(size_t n)
    {
        const uint8_t* ignored = nullptr;
        return bytes(n, ignored);
    }
    // A 16-bit length followed by that many bytes.
    bool string16(std::string_view& out)
    {
        uint16_t n = 0;
        const uint8_t* s = nullptr;
        if (!u16(n) || !bytes(n, s))
            return false;
        out = std::string_view(reinterpret_cast<const char*>(s), n);
        return true;
    }

    size_t pos() const { return pos_; }
    size_t remaining() const { return size_ - pos_; }
    const uint8_t* here() const { return p_ + pos_; }

  private:
    bool room(size_t n) const { return size_ - pos_ >= n; }
    const uint8_t* p_;
    size_t size_;
    size_t pos_ = 0;
};

} // namespace vt::legacy
