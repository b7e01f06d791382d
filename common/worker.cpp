/*
 * Hands jobs to a second thread through a single slot, guarded by one mutex and the busy flag.
 * Without that thread, post() runs the job itself and wait() has nothing to wait for.
 */
#include "common/worker.h"

#include <sched.h>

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
