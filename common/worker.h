#pragma once
// One job at a time on a second thread, so that a loop can prepare the next
// piece while the worker handles the last one. With one core to run on (or
// when asked) the jobs run at once on the calling thread.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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
    // The number of cores this process may run on (at least 1).
    static unsigned cores();

private:
    void run();

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::function<void()> m_job;
    bool m_bBusy = false;
    bool m_bStop = false;
    std::thread m_thread;
};

// A ring of pieces that pass two stages after the caller has filled them:
// the first stage on one or more threads of its own (pieces in any order),
// the second on another thread, in the order the pieces were handed over.
// So while the caller fills one piece, the first stage works on the pieces
// before and the second stage on the ones before those, as far as the ring
// holds them. Pieces are the slots 0 .. slots - 1 of the caller's ring, taken
// in turn; a slot comes back to the caller once its second stage is done.
// With one core to run on (or when asked) both stages run at once on the
// calling thread, inside submit().
//
// A stage that returns false fails the pipeline: that piece and the pieces
// handed over after it pass no further stage, and finish() returns false.
class CPipeline {
public:
    using Stage = std::function<bool(size_t slot)>;
    CPipeline(size_t slots, Stage first, Stage second, unsigned firstThreads = 1,
              bool threaded = CWorker::parallel());
    // Waits for the pieces handed over, then stops the threads.
    ~CPipeline();
    CPipeline(const CPipeline&) = delete;
    CPipeline& operator=(const CPipeline&) = delete;

    // The slot to fill next; waits until its last piece has passed both stages.
    size_t acquire();
    // Hands the slot of the last acquire() to the stages.
    void submit();
    // Waits until every piece handed over has passed both stages; false once
    // a stage has failed.
    bool finish();
    bool failed() const { return m_failedAt.load() != kNone; }

private:
    void run_first();
    void run_second();
    // Waits on cv until ready() holds, spinning a few microseconds first.
    template <typename Ready>
    void wait_for(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Ready ready);
    // Runs a stage on piece unless a piece before it failed; records a failure.
    bool run_stage(int stage, uint64_t piece);

    const size_t m_slots;
    Stage m_stages[2];
    std::mutex m_mutex;
    std::condition_variable m_ready[2];  // work for stage 0 / 1
    std::condition_variable m_free;      // a slot passed stage 1
    // Changed under m_mutex; read without it while a thread spins.
    std::atomic<uint64_t> m_submitted{0};
    std::atomic<uint64_t> m_taken{0};    // pieces a first-stage thread took
    std::atomic<uint64_t> m_done[2]{{0}, {0}};  // leading pieces through stage 0 / 1
    std::vector<char> m_firstDone;       // per slot: stage 0 done, not yet counted
    // The first piece (in handing order) that a stage failed.
    static constexpr uint64_t kNone = UINT64_MAX;
    std::atomic<uint64_t> m_failedAt{kNone};
    std::atomic<bool> m_bStop{false};
    std::vector<std::thread> m_threads;
};
