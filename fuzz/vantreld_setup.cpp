// The set-up of the vantreld fuzz targets (see vantreld_setup.h).
#include "vantreld_setup.h"

#include "dlog.h"
#include "values.h"

#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace vtfuzz {

bool setup_log()
{
    // Only the variable's presence counts, so FUZZ_VERBOSE=0 also turns the full log on.
    const bool verbose = getenv("FUZZ_VERBOSE") != nullptr;
    vtd::log_setup(vtd::LogTarget::Stderr, verbose ? LOG_DEBUG : LOG_CRIT);
    return verbose;
}

const std::string& state_dir()
{
    static const std::string dir = [] {
        const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string tmpl = std::string(base) + "/vantreld-fuzz-XXXXXX";
        // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
        if (!mkdtemp(tmpl.data())) {
            perror("mkdtemp");
            abort();
        }
        return tmpl;
    }();
    // Registered after dir is constructed, so the handler runs before dir is destroyed. rmdir
    // takes only an empty directory, hence the unlinks first.
    static const bool cleanup = [] {
        std::atexit([] {
            unlink((dir + "/state").c_str());
            unlink((dir + "/state.tmp").c_str());
            rmdir(dir.c_str());
        });
        return true;
    }();
    (void)cleanup;
    return dir;
}

const vtd::Store& pristine()
{
    // Never deleted: the static pointer keeps it reachable, so a leak check does not report it.
    static const vtd::Store* store = [] {
        auto* s = new vtd::Store;
        std::vector<vtd::LoadError> errors;
        // An empty store would let the per-parameter checks pass without checking anything.
        if (!s->load_definitions(VANTREL_SOURCE_DIR "/examples/device.defs", &errors) ||
            s->param_count() == 0)
            finding("examples/device.defs does not load");
        return s;
    }();
    return *store;
}

InputFile::InputFile(const char* name)
{
    fd_ = memfd_create(name, MFD_CLOEXEC);
    if (fd_ < 0) {
        perror("memfd_create");
        abort();
    }
    // Opening this path gives a reader its own file offset, starting at 0; fd_ must stay open for
    // it to resolve.
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

void InputFile::write(const uint8_t* data, size_t size)
{
    // Truncating first drops the old tail: 10 bytes written after a 50-byte input leave 10, not
    // 50.
    if (ftruncate(fd_, 0) != 0 || pwrite(fd_, data, size, 0) != ssize_t(size))
        abort();
}

void finding(const char* what, const std::string& detail)
{
    fprintf(stderr, "finding: %s %s\n", what, detail.c_str());
    // The abort is what makes the fuzzer record the input as a crash.
    abort();
}

std::map<std::string, std::string> checked_values(vtd::Store& store)
{
    std::map<std::string, std::string> out;
    const auto* all = store.params_of("root");
    // finding does not return, so all is non-null below.
    if (!all || all->size() != store.param_count())
        finding("parameters missing from the listing of root");
    for (const vtd::Param* p : *all) {
        std::string type, text;
        if (!vtd::decode_scalar(reinterpret_cast<const unsigned char*>(p->encoded.data()),
                                p->encoded.size(), &type, &text) ||
            type != p->type || text != p->value)
            finding("a parameter's encoded value is not its value", p->name);
        std::string normal, why;
        // The stored text must already be in normal form. When normalizing fails, obeys is skipped
        // and why stays empty.
        if (!vtd::normalize_value(p->type, p->value, &normal) || normal != p->value ||
            !vtd::obeys(p->constraint, p->value, &why))
            finding("a parameter holds a value its definition refuses", p->name + ": " + why);
        // Keyed by name, so two stores compare equal whatever their listing order.
        out[p->name] = p->value;
    }
    return out;
}

} // namespace vtfuzz
