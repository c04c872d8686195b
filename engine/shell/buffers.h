// Small records that describe a buffer.
//
// BlockRef and BlockRefEx hold native pointers: they live only in memory and
// are never written to a file or sent over the cable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

// A data pointer and a 16-bit length.
struct BlockRef {
    // The room the link and virtual-disk code keep at a buffer's end for
    // records and packing; UsableLength is what is left.
    static constexpr uint16_t kReservedBytes = 3072;

    unsigned char* data = nullptr;
    uint16_t length = 0;

    void Set(uint16_t newLength, void* pointer) {
        length = newLength;
        data = static_cast<unsigned char*>(pointer);
    }

    // 0 without a data pointer or when the length is not above 3,072 bytes,
    // else the length minus 3,072.
    uint16_t UsableLength() const {
        if (data == nullptr || length <= kReservedBytes) {
            return 0;
        }
        return static_cast<uint16_t>(length - kReservedBytes);
    }
};

// A BlockRef followed by a second data pointer.
struct BlockRefEx : BlockRef {
    unsigned char* second = nullptr;

    BlockRefEx() = default;
    BlockRefEx(uint16_t newLength, void* pointer, void* secondPointer)
        : second(static_cast<unsigned char*>(secondPointer)) {
        Set(newLength, pointer);
    }

    // Zeroes the data pointer and the length; the second pointer stays.
    void ClearHead() {
        data = nullptr;
        length = 0;
    }
};

// A heap buffer of whole 32-bit words that remembers the size asked for.
class CByteBuffer {
public:
    CByteBuffer() = default;
    explicit CByteBuffer(uint32_t size) { Alloc(size); }

    // Move-only; a moved-from buffer is empty.
    CByteBuffer(CByteBuffer&& other) noexcept { TakeFrom(other); }
    CByteBuffer& operator=(CByteBuffer&& other) noexcept {
        if (this != &other) {
            TakeFrom(other);
        }
        return *this;
    }
    CByteBuffer(const CByteBuffer&) = delete;
    CByteBuffer& operator=(const CByteBuffer&) = delete;

    // Releases any buffer held, then allocates room for size bytes, rounded up
    // to whole words, and sets its first byte to 0. Returns 0 on success. On
    // failure (1) the buffer is left empty: size, capacity and requested size
    // 0, no data. A size of 0 succeeds with no storage.
    int Alloc(uint32_t size);

    // Releases the storage; size, capacity and requested size become 0.
    void Free();

    uint32_t Size() const { return m_size; }
    uint32_t Requested() const { return m_requested; }
    uint32_t CapacityWords() const { return m_capacityWords; }

    // data + offset; null when there is no storage or the offset lies beyond
    // its end (the end itself is allowed).
    unsigned char* Ptr(uint32_t offset = 0) const;

    // The data pointer, or null when no size was requested.
    unsigned char* DataOrNull() const { return m_requested != 0 ? Bytes() : nullptr; }

    // Zeroes all capacity words.
    void ZeroAll();

    // Stores value into count bytes from offset, clipped at the size; an
    // offset at or beyond the size fills nothing.
    void Fill(unsigned char value, uint32_t offset, uint32_t count);

private:
    void TakeFrom(CByteBuffer& other) noexcept {
        m_data = std::move(other.m_data);
        m_size = other.m_size;
        m_capacityWords = other.m_capacityWords;
        m_requested = other.m_requested;
        other.m_size = 0;
        other.m_capacityWords = 0;
        other.m_requested = 0;
    }

    unsigned char* Bytes() const { return reinterpret_cast<unsigned char*>(m_data.get()); }

    uint32_t m_size = 0;
    std::unique_ptr<uint32_t[]> m_data;
    uint32_t m_capacityWords = 0;
    uint32_t m_requested = 0;
};
