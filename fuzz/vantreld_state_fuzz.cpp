// Arbitrary bytes as vantreld's state file (a file the daemon writes itself, but one that a lost
// write or a full disk can leave as anything), restored into a store loaded from
// examples/device.defs. A refused file leaves the store as it was; a restored one leaves a store
// whose every parameter decodes to its value and whose state, saved again, restores to the same
// values. Any crash, sanitizer report or leak is a finding.
#include "dlog.h"
#include "store.h"
#include "values.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string defs_path = VANTREL_SOURCE_DIR "/examples/device.defs";
int input_fd = -1;
std::string input_path;
std::string state_dir;
// The store as loaded, copied for every input. It is never asked for a listing, so it holds no
// cached lists whose pointers a copy would share.
vtd::Store* pristine = nullptr;

[[noreturn]] void finding(const char* what, const std::string& detail = std::string())
{
    fprintf(stderr, "finding: %s %s\n", what, detail.c_str());
    abort();
}

// Every parameter's name and value; checks that each decodes to its value on the way.
std::map<std::string, std::string> values_of(vtd::Store& store)
{
    std::map<std::string, std::string> out;
    const auto* all = store.params_of("root");
    if (!all || all->size() != store.param_count())
        finding("parameters missing from the listing of root");
    for (const vtd::Param* p : *all) {
        std::string type, text;
        if (!vtd::decode_scalar(reinterpret_cast<const unsigned char*>(p->encoded.data()),
                                p->encoded.size(), &type, &text) ||
            type != p->type || text != p->value)
            finding("a parameter's encoded value is not its value", p->name);
        out[p->name] = p->value;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    vtd::log_setup(vtd::LogTarget::Stderr, getenv("FUZZ_VERBOSE") ? LOG_DEBUG : LOG_CRIT);
    input_fd = memfd_create("state", MFD_CLOEXEC);
    if (input_fd < 0) {
        perror("memfd_create");
        abort();
    }
    input_path = "/proc/self/fd/" + std::to_string(input_fd);
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = std::string(base) + "/vantreld-fuzz-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        perror("mkdtemp");
        abort();
    }
    state_dir = tmpl;
    std::atexit([] {
        unlink((state_dir + "/state").c_str());
        unlink((state_dir + "/state.tmp").c_str());
        rmdir(state_dir.c_str());
    });
    pristine = new vtd::Store;
    std::vector<vtd::LoadError> errors;
    if (!pristine->load_definitions(defs_path, &errors) || pristine->param_count() == 0)
        finding("examples/device.defs does not load");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (ftruncate(input_fd, 0) != 0 || pwrite(input_fd, data, size, 0) != ssize_t(size))
        abort();
    vtd::Store store = *pristine;
    const size_t before = store.param_count();
    std::string error;
    if (!store.load_state(input_path, &error)) {
        if (error.empty())
            finding("a refused state without a reason");
        if (store.param_count() != before)
            finding("a refused state changed the store");
        values_of(store);
        return 0;
    }
    const auto restored = values_of(store);

    // Saved and restored again, the state gives the same parameters and values.
    const std::string state = state_dir + "/state";
    if (!store.save_state(state, &error))
        finding("the state cannot be saved", error);
    vtd::Store again = *pristine;
    if (!again.load_state(state, &error))
        finding("the saved state does not read back", error);
    if (values_of(again) != restored)
        finding("the saved state reads back to other values");
    return 0;
}
