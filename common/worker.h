#pragma once
// One job at a time on a second thread, so that a loop can prepare the next
// piece while the worker handles the last one. With one core to run on (or
// when asked) the jobs run at once on the calling thread.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class CWorker {
public:
    explicit CWorker(bool threaded = parallel());
    ~CWorker();
    CWorker(const CWorker&) = delete;
    CWorker& operator=(const CWorker&) = delete;

    // Waits for the job before, then starts this one.
    void post(std::function<void()> job);
    // Returns when no job is running.
    void wait();

    // True when this process may run on two or more cores.
    static bool parallel();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::function<void()> m_job;
    bool m_bBusy = false;
    bool m_bStop = false;
    std::thread m_thread;
};
