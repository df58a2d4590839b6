// The bounds of the tests' waits. A wait ends as soon as what it waits for happens; its bound only
// says when to give up and fail with a message saying what did not happen. The bounds written in
// the tests are those of an unsanitized build on an idle machine, and every wait of the harness
// scales them here: by the build (VANTREL_TEST_BUILD_SCALE, set by tests/CMakeLists.txt: 3 with
// AddressSanitizer, 5 with ThreadSanitizer, ten times that under emulation) and by the
// environment's VANTREL_TEST_TIMEOUT_SCALE (a slow or loaded machine; ctest's own time-outs
// follow it too). Time-outs that are a test's subject (a client closed after its 1 s) are not
// scaled.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

namespace vt::harness {

// The build's factor times VANTREL_TEST_TIMEOUT_SCALE (a positive number; 1 when unset).
double timeout_scale();

// base times timeout_scale().
std::chrono::milliseconds scaled(std::chrono::milliseconds base);

// How long a daemon may take from its start to READY=1 (before scaling).
inline constexpr std::chrono::milliseconds kStartupBound = std::chrono::seconds(20);

// Success as soon as done() holds; failure "WHAT did not happen within N ms" once scaled(bound)
// has passed. done() is asked again after pauses that grow from 1 ms to 20 ms.
::testing::AssertionResult wait_until(const std::function<bool()>& done,
                                      std::chrono::milliseconds bound, const std::string& what);

} // namespace vt::harness
