#include "harness/timeouts.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#ifndef VANTREL_TEST_BUILD_SCALE
#define VANTREL_TEST_BUILD_SCALE 1
#endif

namespace vt::harness {

double timeout_scale()
{
    static const double scale = [] {
        double factor = VANTREL_TEST_BUILD_SCALE;
        if (const char* env = std::getenv("VANTREL_TEST_TIMEOUT_SCALE"); env && *env) {
            char* end = nullptr;
            double v = std::strtod(env, &end);
            if (*end == '\0' && v > 0)
                factor *= v;
        }
        return factor;
    }();
    return scale;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds base)
{
    return std::chrono::milliseconds(
        static_cast<long long>(static_cast<double>(base.count()) * timeout_scale()));
}

::testing::AssertionResult wait_until(const std::function<bool()>& done,
                                      std::chrono::milliseconds bound, const std::string& what)
{
    const auto limit = scaled(bound);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        if (done())
            return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= deadline)
            return ::testing::AssertionFailure()
                   << what << " did not happen within " << limit.count() << " ms";
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

} // namespace vt::harness
