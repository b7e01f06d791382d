#include "common/worker.h"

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
