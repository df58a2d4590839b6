// The worker pool (pool.h).
#include "pool.h"

#include <algorithm>
#include <cerrno>
#include <thread>
#include <unistd.h>

namespace vt::httpd {

// free_ is declared before alive_ in the class and so is set first; alive_ therefore counts the
// descriptors already moved in.
WorkerPool::WorkerPool(std::vector<int> fds, std::chrono::milliseconds bound)
    : free_(std::move(fds)), alive_(free_.size()), bound_(bound)
{
}

WorkerPool::~WorkerPool()
{
    // The late threads use this object's members, so the destructor waits until the last has
    // finished.
    std::unique_lock lock(mutex_);
    late_cv_.wait(lock, [&] { return late_threads_ == 0; });
    for (int fd : free_)
        ::close(fd);
}

size_t WorkerPool::alive() const
{
    std::lock_guard lock(mutex_);
    return alive_;
}

void WorkerPool::late(int fd)
{
    // The answer still comes (the library bounds every request); until then the worker serves
    // no one else.
    std::lock_guard lock(mutex_);
    ++late_threads_;
    std::thread([this, fd] {
        Message dropped;
        // -1 asks for a wait without a bound, unlike the one in call.
        const bool ok = receive_message(fd, dropped, -1);
        std::lock_guard inner(mutex_);
        if (ok) {
            free_.push_back(fd);
            free_cv_.notify_one();
        } else {
            ::close(fd);
            --alive_;
        }
        --late_threads_;
        late_cv_.notify_all();
    }).detach();
}

std::optional<Message> WorkerPool::call(const Message& request)
{
    const auto deadline = std::chrono::steady_clock::now() + bound_;
    int fd = -1;
    {
        std::unique_lock lock(mutex_);
        if (!free_cv_.wait_until(lock, deadline, [&] { return !free_.empty() || alive_ == 0; }) ||
            free_.empty())
            return std::nullopt;
        // The socket belongs to this call until it is put back, so one worker has one request at a
        // time.
        fd = free_.back();
        free_.pop_back();
    }
    Message answer;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A deadline already passed would give a negative number, and late uses -1 for a wait without
    // end; so at least 1 ms goes down.
    if (send_message(fd, request) &&
        receive_message(fd, answer, static_cast<int>(std::max<long long>(1, left.count())))) {
        std::lock_guard lock(mutex_);
        free_.push_back(fd);
        free_cv_.notify_one();
        return answer;
    }
    if (errno == ETIMEDOUT) {
        late(fd);
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    ::close(fd);
    --alive_;
    // Wakes all waiters: with alive_ at 0 they give up at once.
    free_cv_.notify_all();
    return std::nullopt;
}

} // namespace vt::httpd
