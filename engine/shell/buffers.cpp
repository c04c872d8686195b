// CByteBuffer: an owned heap buffer of whole words.
#include "engine/shell/buffers.h"

#include <cstring>
#include <new>

int CByteBuffer::Alloc(uint32_t size) {
    Free();
    if (size == 0) {
        return 0;
    }
    // The sum is formed in 64 bits: 5 bytes give 2 words, and 0xFFFFFFFF bytes give 0x40000000
    // words where a 32-bit sum would wrap to 0.
    const auto words = static_cast<uint32_t>((uint64_t{size} + 3) / 4);
    // nothrow: an allocation failure is a result here, not an exception.
    m_data.reset(new (std::nothrow) uint32_t[words]);
    if (!m_data) {
        return 1;
    }
    m_requested = size;
    m_capacityWords = words;
    m_size = size;
    Bytes()[0] = 0;
    return 0;
}

void CByteBuffer::Free() {
    m_data.reset();
    m_size = 0;
    m_capacityWords = 0;
    m_requested = 0;
}

unsigned char* CByteBuffer::Ptr(uint32_t offset) const {
    // The bound is the rounded capacity, not m_size; for the largest sizes it is 2^32 bytes, which
    // needs 64 bits.
    if (!m_data || offset > uint64_t{m_capacityWords} * 4) {
        return nullptr;
    }
    return Bytes() + offset;
}

void CByteBuffer::ZeroAll() {
    if (m_data) {
        std::memset(m_data.get(), 0, std::size_t{m_capacityWords} * 4);
    }
}

void CByteBuffer::Fill(unsigned char value, uint32_t offset, uint32_t count) {
    if (offset >= m_size) {
        return;
    }
    // offset is below m_size here, so the subtraction cannot wrap, whereas offset + count could.
    const uint32_t room = m_size - offset;
    std::memset(Bytes() + offset, value, count < room ? count : room);
}
