// Packs the sector requests of an image being written on a thread of its
// own, so that packing one request overlaps reading the next and writing the
// one before. Requests are packed and handed back strictly in the order they
// came; nothing else is shared with the packing thread (the packer is a pure
// function of its input).
//
// The owner (the image stream) writes what comes back; the pipeline itself
// never touches a file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

class CPackingPipeline
{
public:
    // Requests queued at most (packed or not) before Submit waits.
    static constexpr size_t kDepth = 3;

    struct Packed
    {
        uint64_t firstSector = 0;
        uint32_t sectors = 0;
        std::vector<uint8_t> records;
        // Bytes of the records; 0 when the request could not be packed.
        uint32_t total = 0;
    };

    CPackingPipeline();
    // Stops the thread; requests still queued are dropped.
    ~CPackingPipeline();
    CPackingPipeline(const CPackingPipeline&) = delete;
    CPackingPipeline& operator=(const CPackingPipeline&) = delete;

    // Queues a copy of `bytes` bytes of sectors from `firstSector` on.
    void Submit(uint64_t firstSector, uint32_t sectors, const uint8_t* data, uint32_t bytes);
    // The oldest request, packed (waits for its packing): false when none
    // is queued.
    bool TakeOldest(Packed& out);
    // Requests queued, packed or not.
    size_t Queued() const;

private:
    struct Job
    {
        Packed packed;
        std::vector<uint8_t> data;
        bool done = false;
    };

    void Work();

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<Job> m_jobs;
    bool m_stop = false;
    std::thread m_thread;
};
