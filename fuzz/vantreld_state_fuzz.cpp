// Arbitrary bytes as vantreld's state file (a file the daemon writes itself, but one that a lost
// write or a full disk can leave as anything), restored into a store loaded from
// examples/device.defs. A refused file leaves the store as it was; a restored one leaves a store
// whose every parameter decodes to its value and whose state, saved again, restores to the same
// values. Any crash, sanitizer report or leak is a finding.
#include "vantreld_setup.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

using vtfuzz::checked_values;
using vtfuzz::finding;

vtfuzz::InputFile* input = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vtfuzz::setup_log();
    input = new vtfuzz::InputFile("state");
    vtfuzz::state_dir();
    vtfuzz::pristine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    input->write(data, size);
    vtd::Store store = vtfuzz::pristine();
    const size_t before = store.param_count();
    std::string error;
    if (!store.load_state(input->path(), &error)) {
        if (error.empty())
            finding("a refused state without a reason");
        if (store.param_count() != before)
            finding("a refused state changed the store");
        checked_values(store);
        return 0;
    }
    const auto restored = checked_values(store);

    // Saved and restored again, the state gives the same parameters and values.
    const std::string state = vtfuzz::state_dir() + "/state";
    if (!store.save_state(state, &error))
        finding("the state cannot be saved", error);
    vtd::Store again = vtfuzz::pristine();
    if (!again.load_state(state, &error))
        finding("the saved state does not read back", error);
    if (checked_values(again) != restored)
        finding("the saved state reads back to other values");
    return 0;
}
