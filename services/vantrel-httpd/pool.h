// The front's side of the root workers: a request goes to a free worker, and its answer is
// awaited for at most the request's bound. A worker whose answer is late is set aside until it
// comes (its answer is dropped), so the next request goes to another worker and one slow back
// end never holds up the others.
#pragma once

#include "frames.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

namespace vt::httpd {

class WorkerPool {
  public:
    // fds: one connected socket per worker, owned by the pool from now on.
    WorkerPool(std::vector<int> fds, std::chrono::milliseconds bound);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The worker's answer; nothing when no worker was free within the bound, the answer did
    // not come within it, or the worker is gone.
    std::optional<Message> call(const Message& request);
    // Workers still alive (a worker that ended is dropped).
    size_t alive() const;

  private:
    void late(int fd);
    mutable std::mutex mutex_;
    std::condition_variable free_cv_;
    std::vector<int> free_;
    size_t alive_;
    size_t late_threads_ = 0;
    std::condition_variable late_cv_;
    std::chrono::milliseconds bound_;
};

} // namespace vt::httpd
