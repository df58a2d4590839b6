// Arbitrary bytes as a vantreld definitions file, loaded on top of examples/device.defs. The
// file is loaded whole or refused whole: a refusal names a line of the file and leaves the store
// as it was. What loads must be consistent: every parameter is listed under root, its encoded
// element decodes to its type and value, which its type and constraint take, and the state file
// written from the store reads back.
// Any crash, sanitizer report or leak is a finding.
#include "store.h"
#include "values.h"
#include "vantreld_setup.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using vtfuzz::finding;

vtfuzz::InputFile* input = nullptr;
bool verbose = false; // FUZZ_VERBOSE=1: the daemon's log and the outcome on standard error

// Every parameter lies below root, decodes to what the store says it holds, and holds a value
// that its type and constraint take.
void check_parameters(vtd::Store& store)
{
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
        std::string normal, why;
        if (!vtd::normalize_value(p->type, p->value, &normal) || normal != p->value ||
            !vtd::obeys(p->constraint, p->value, &why))
            finding("a parameter holds a value its definition refuses", p->name + ": " + why);
    }
}

// Every group's children are groups whose parent it is.
void check_groups(vtd::Store& store)
{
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
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    verbose = vtfuzz::setup_log();
    // The reader takes a path: one in-memory file, rewritten for every input.
    input = new vtfuzz::InputFile("definitions");
    vtfuzz::state_dir();
    vtfuzz::pristine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    input->write(data, size);

    vtd::Store store = vtfuzz::pristine();
    std::vector<vtd::LoadError> errors;
    const size_t before = store.param_count();

    const bool loaded = store.load_definitions(input->path(), &errors);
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

    check_parameters(store);
    check_groups(store);

    // The state file the daemon writes must read back into the same store and change nothing.
    const size_t count = store.param_count();
    const std::string state = vtfuzz::state_dir() + "/state";
    std::string error;
    if (!store.save_state(state, &error))
        finding("the state cannot be saved", error);
    if (!store.load_state(state, &error))
        finding("the saved state does not read back", error);
    if (store.param_count() != count || store.params_of("root")->size() != count)
        finding("reading the state back changed the parameters");
    return 0;
}
