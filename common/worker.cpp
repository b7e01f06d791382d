#include "common/worker.h"

#include <sched.h>

#include <algorithm>

CWorker::CWorker(bool threaded)
{
    if (threaded)
        m_thread = std::thread([this] { run(); });
}

CWorker::~CWorker()
{
    if (!m_thread.joinable())
        return;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [this] { return !m_bBusy; });
        m_bStop = true;
    }
    m_cv.notify_all();
    m_thread.join();
}

bool CWorker::parallel()
{
    // The cores this process may run on (taskset, cgroups), not the machine's.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set) >= 2;
    return std::thread::hardware_concurrency() >= 2;
}

void CWorker::post(std::function<void()> job)
{
    if (!m_thread.joinable()) {
        job();
        return;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return !m_bBusy; });
    m_job = std::move(job);
    // Set before the lock is released, so a wait() right after post() cannot miss the job.
    m_bBusy = true;
    lock.unlock();
    m_cv.notify_all();
}

void CWorker::wait()
{
    if (!m_thread.joinable())
        return;
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cv.wait(lock, [this] { return !m_bBusy; });
}

void CWorker::run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [this] { return m_bBusy || m_bStop; });
        if (m_bBusy) {
            std::function<void()> job = std::move(m_job);
            // The job runs unlocked, so other threads can reach their waits meanwhile. It must not
            // call post() or wait() on this worker: the busy flag clears only after it returns.
            lock.unlock();
            job();
            lock.lock();
            m_bBusy = false;
            m_cv.notify_all();
        } else {
            return;
        }
    }
}

unsigned CWorker::cores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

CPipeline::CPipeline(size_t slots, Stage first, Stage second, unsigned firstThreads, bool threaded)
    : m_slots(slots > 0 ? slots : 1), m_stages{std::move(first), std::move(second)}, m_firstDone(m_slots, 0)
{
    if (!threaded)
        return;
    for (unsigned i = 0; i < std::max(1u, firstThreads); ++i)
        m_threads.emplace_back([this] { run_first(); });
    m_threads.emplace_back([this] { run_second(); });
}

CPipeline::~CPipeline()
{
    finish();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_ready[0].notify_all();
    m_ready[1].notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

template <typename Ready>
void CPipeline::wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ready ready)
{
    if (ready())
        return;
    lock.unlock();
    // A few microseconds, for a hand-off about to come. Longer spins buy
    // nothing: with the ring full or empty the wait is for a piece's write
    // or encode, and spinning threads only take cores from the working ones.
    for (int i = 0; i < 200 && !ready(); ++i)
        __builtin_ia32_pause();
    lock.lock();
    cv.wait(lock, ready);
}

size_t CPipeline::acquire()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    wait_for(lock, m_free, [this] { return m_submitted - m_done[1] < m_slots; });
    return static_cast<size_t>(m_submitted % m_slots);
}

void CPipeline::submit()
{
    if (m_threads.empty()) {
        const uint64_t piece = m_submitted;
        (void)(run_stage(0, piece) && run_stage(1, piece));
        m_submitted = m_taken = m_done[0] = m_done[1] = piece + 1;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_submitted;
    }
    m_ready[0].notify_one();
}

bool CPipeline::finish()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    wait_for(lock, m_free, [this] { return m_done[1] == m_submitted; });
    return !failed();
}

bool CPipeline::run_stage(int stage, uint64_t piece)
{
    if (piece >= m_failedAt.load())
        return false;
    if (m_stages[stage](static_cast<size_t>(piece % m_slots)))
        return true;
    // The earliest failed piece wins; stages of one piece run in turn.
    uint64_t seen = m_failedAt.load();
    while (piece < seen && !m_failedAt.compare_exchange_weak(seen, piece)) {
    }
    return false;
}

void CPipeline::run_first()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        wait_for(lock, m_ready[0], [this] { return m_taken < m_submitted || m_bStop; });
        if (m_taken == m_submitted)
            return;  // stopped, nothing left
        const uint64_t piece = m_taken++;
        lock.unlock();
        run_stage(0, piece);
        lock.lock();
        m_firstDone[piece % m_slots] = 1;
        const uint64_t before = m_done[0];
        while (m_done[0] < m_taken && m_firstDone[m_done[0] % m_slots]) {
            m_firstDone[m_done[0] % m_slots] = 0;
            ++m_done[0];
        }
        if (m_done[0] != before)
            m_ready[1].notify_one();
    }
}

void CPipeline::run_second()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        wait_for(lock, m_ready[1], [this] { return m_done[0] > m_done[1] || m_bStop; });
        if (m_done[0] == m_done[1])
            return;
        const uint64_t piece = m_done[1];
        lock.unlock();
        run_stage(1, piece);
        lock.lock();
        ++m_done[1];
        m_free.notify_all();
    }
}
