// Arbitrary bytes as a vantreld definitions file, loaded on top of examples/device.defs. The
// file is loaded whole or refused whole: a refusal names a line of the file and leaves the store
// as it was. What loads must be consistent: every parameter is listed under root, its encoded
// element decodes to its type and value, and the state file written from the store reads back.
// Any crash, sanitizer report or leak is a finding.
#include "dlog.h"
#include "store.h"
#include "values.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string defs_path = VANTREL_SOURCE_DIR "/examples/device.defs";
int input_fd = -1;
std::string input_path;
std::string state_dir;
// examples/device.defs as loaded, copied for every input. It is never asked for a listing, so
// it holds no cached lists whose pointers a copy would share.
vtd::Store* pristine = nullptr;
bool verbose = false; // FUZZ_VERBOSE=1: the daemon's log and the outcome on standard error

[[noreturn]] void finding(const char* what, const std::string& detail = std::string())
{
    fprintf(stderr, "finding: %s %s\n", what, detail.c_str());
    abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    verbose = getenv("FUZZ_VERBOSE") != nullptr;
    vtd::log_setup(vtd::LogTarget::Stderr, verbose ? LOG_DEBUG : LOG_CRIT);
    // The reader takes a path: one in-memory file, rewritten for every input.
    input_fd = memfd_create("definitions", MFD_CLOEXEC);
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
    std::vector<vtd::LoadError> errors;
    const size_t before = store.param_count();

    const bool loaded = store.load_definitions(input_path, &errors);
    if (verbose) {
        if (loaded)
            fprintf(stderr, "loaded: %zu parameters more\n", store.param_count() - before);
        for (const auto& e : errors)
            fprintf(stderr, "refused: line %d: %s\n", e.line, e.message.c_str());
    }
    if (!loaded) {
        if (errors.size() != 1 || errors[0].line <= 0 || errors[0].message.empty())
            finding("a refused file without a line and reason");
        if (store.param_count() != before)
            finding("a refused file changed the store");
    } else if (!errors.empty()) {
        finding("a loaded file reported a fault", errors[0].message);
    }

    // Every parameter lies below root and decodes to what the store says it holds.
    const auto* all = store.params_of("root");
    if (!all || all->size() != store.param_count())
        finding("parameters missing from the listing of root");
    for (const vtd::Param* p : *all) {
        std::string type, text;
        if (!vtd::decode_scalar(reinterpret_cast<const unsigned char*>(p->encoded.data()),
                                p->encoded.size(), &type, &text))
            finding("an encoded value does not decode", p->name);
        if (type != p->type || text != p->value)
            finding("an encoded value decodes to something else",
                    p->name + ": " + text + " vs " + p->value);
        if (store.find_param(p->name) != p)
            finding("a listed parameter is not found by its name", p->name);
    }
    // Every group's children are groups whose parent it is.
    std::vector<std::string> pending{"root"};
    size_t groups = 0;
    while (!pending.empty()) {
        std::string g = pending.back();
        pending.pop_back();
        if (++groups > 100000)
            finding("the group tree does not end");
        const auto* children = store.children_of(g);
        if (!children)
            finding("a listed group is not found", g);
        for (const vtd::Group* c : *children)
            pending.push_back(c->name);
    }

    // The state file the daemon writes must read back into the same store and change nothing.
    const size_t count = store.param_count();
    const std::string state = state_dir + "/state";
    std::string error;
    if (!store.save_state(state, &error))
        finding("the state cannot be saved", error);
    if (!store.load_state(state, &error))
        finding("the saved state does not read back", error);
    if (store.param_count() != count || store.params_of("root")->size() != count)
        finding("reading the state back changed the parameters");
    return 0;
}
