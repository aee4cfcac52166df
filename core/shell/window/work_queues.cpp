/*
 * Keeps two job queues, each created on first use. One is served by a single thread, so its jobs
 * run in the order they were pushed. The other is served by four threads, with no order between
 * its jobs. The threads are detached and the queue objects are never freed, so the workers can
 * outlive main.
 */
#include "shell/window/work_queues.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tess {
namespace {

constexpr int TASK_THREADS = 4;

// Worker threads fed from one queue. Never destroyed: a worker may still be
// blocked on a dialog when the program ends.
class WorkQueue {
  public:
    explicit WorkQueue(int threads) {
        // Each thread captures this, which is why the queue must never be destroyed.
        for (int i = 0; i < threads; ++i) std::thread([this] { work(); }).detach();
    }
    void push(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        ready_.notify_one();
    }

  private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                // The predicate guards against spurious wake-ups. The lock is released before the
                // job runs, so a push never waits on a running job.
                ready_.wait(lock, [this] { return !jobs_.empty(); });
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
};

WorkQueue& delivery_thread() {
    // Function-local static initialisation is thread safe, so concurrent first calls create only
    // one queue.
    static auto* queue = new WorkQueue(1);
    return *queue;
}
WorkQueue& task_pool() {
    static auto* pool = new WorkQueue(TASK_THREADS);
    return *pool;
}

}  // namespace

void deliver_in_order(std::function<void()> job) {
    delivery_thread().push(std::move(job));
}

void run_on_pool(std::function<void()> job) {
    task_pool().push(std::move(job));
}

}  // namespace tess
