// vantreld for the benches: started in the sandbox on the library's fixed socket with one
// definitions path and a state file, logging warnings only, and waited for until it answers.
#pragma once

#include "harness/process.h"
#include "harness/sandbox.h"
#include "harness/vantreld_daemon.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace vt::bench {

// The running daemon, or nullptr (said on stderr) when it did not answer within wait.
inline std::unique_ptr<vt::harness::Process>
start_vantreld(const std::string& definitions, const std::string& state,
               std::chrono::milliseconds wait = std::chrono::seconds(10))
{
    auto daemon = vt::harness::Process::start({vt::harness::binary_path("vantreld"), "--log-level",
                                               "warning", "--state", state, definitions});
    if (!daemon || !vt::harness::wait_for_socket(vt::harness::kLegacySocket, wait)) {
        std::fprintf(stderr, "vantreld did not start with %s\n", definitions.c_str());
        return nullptr;
    }
    return daemon;
}

} // namespace vt::bench
