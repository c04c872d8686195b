/*
 * Packs runs of sectors into image records on a worker thread and hands them back in submission
 * order. Submit queues a copy of the data, Work packs the oldest unpacked request, and TakeOldest
 * waits for the front one and removes it. One mutex guards the queue and the stop flag, and one
 * condition variable serves all the waits.
 */
#include "engine/imaging/packing_pipeline.h"

#include "engine/imaging/image_stream.h"

// Work() may run before this constructor ends, so the members it uses must be declared ahead of
// m_thread.
CPackingPipeline::CPackingPipeline() : m_thread([this] { Work(); }) {}

CPackingPipeline::~CPackingPipeline()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void CPackingPipeline::Submit(uint64_t firstSector, uint32_t sectors, const uint8_t* data, uint32_t bytes)
{
    Job job;
    job.packed.firstSector = firstSector;
    job.packed.sectors = sectors;
    job.data.assign(data, data + bytes);
    std::unique_lock<std::mutex> lock(m_mutex);
    // A full queue blocks here until TakeOldest removes a request, even a packed one; a thread
    // that does both must take first.
    m_changed.wait(lock, [this] { return m_jobs.size() < kDepth; });
    m_jobs.push_back(std::move(job));
    lock.unlock();
    m_changed.notify_all();
}

bool CPackingPipeline::TakeOldest(Packed& out)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_jobs.empty())
        return false;
    m_changed.wait(lock, [this] { return m_jobs.front().done; });
    out = std::move(m_jobs.front().packed);
    m_jobs.pop_front();
    lock.unlock();
    m_changed.notify_all();
    return true;
}

size_t CPackingPipeline::Queued() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jobs.size();
}

void CPackingPipeline::Work()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;)
    {
        // The oldest request not packed yet; the deque's elements stay where
        // they are while others are added behind them.
        Job* next = nullptr;
        m_changed.wait(lock, [&] {
            // Stop is tested before the queue, so destruction drops requests still unpacked.
            if (m_stop)
                return true;
            for (Job& job : m_jobs)
                if (!job.done)
                {
                    next = &job;
                    return true;
                }
            return false;
        });
        if (m_stop)
            return;
        const std::vector<uint8_t> data = std::move(next->data);
        const uint64_t first = next->packed.firstSector;
        // Packing runs unlocked so that Submit and TakeOldest can go on meanwhile.
        lock.unlock();
        std::vector<uint8_t> records;
        const uint32_t total = AppendImageRecords(records, first, data.data(), static_cast<uint32_t>(data.size()));
        lock.lock();
        // Only this thread marks jobs done, and the owner takes only done
        // ones, so `next` is still the same request.
        next->packed.records = std::move(records);
        next->packed.total = total;
        next->done = true;
        m_changed.notify_all();
    }
}
