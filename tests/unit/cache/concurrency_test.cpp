// Requests from several threads at once, with closes in between: each request still gets its
// own reply, because one exchange at a time holds the connection.
#include <vantrel/cache.h>

#include "harness/fake_cache_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using vt::harness::FakeCacheService;
using namespace vt::harness::cachewire;

namespace {

TEST(CacheConcurrency, ParallelRequestsAndClosesNeverShareAnExchange)
{
    FakeCacheService service;
    const std::string sync = unhex("08 00 00 00 08 00 00 00");
    service.answer_always(sync, sync);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                GError* error = nullptr;
                if (!valstash_call_syncmethod(&error)) {
                    ++failures;
                    g_clear_error(&error);
                }
            }
        });
    threads.emplace_back([] {
        for (int i = 0; i < 20; ++i) {
            valstash_close_socket();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(service.request_count(), 400u);
    EXPECT_TRUE(service.mismatches().empty());
    valstash_close_socket();
}

} // namespace
