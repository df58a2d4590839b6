// vantrel-compile-mappings: compiles the mapping files of the system and the writable mapping
// directory into the compiled form each directory holds (legacymappings.compiled), which the
// library then maps instead of parsing every file (src/mapping/compiled_form.h says how). Run as
// root whenever mapping files change: the package trigger on both directories runs it, and so
// should every tool that installs a mapping file. A form that is missing or stale only costs
// time: the library then parses the files as before.
#include "contract/paths.h"
#include "mapping/compiled_form.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

bool verbose = false;

const char* const kUsage =
    "Usage: vantrel-compile-mappings [-v|--verbose]\n"
    "Compile the mapping files of " VANTREL_SYSTEM_MAPPING_DIR " and\n" VANTREL_WRITABLE_MAPPING_DIR
    " into the compiled form\n"
    "each directory holds (legacymappings.compiled). Run as root after mapping files change;\n"
    "until then the library parses the files themselves.\n";

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "-v") || !std::strcmp(argv[i], "--verbose")) {
            verbose = true;
        } else if (!std::strcmp(argv[i], "--help")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!std::strcmp(argv[i], "--version")) {
            std::printf("vantrel-compile-mappings %s\n", VANTREL_VERSION);
            return 0;
        } else {
            std::fprintf(stderr, "vantrel-compile-mappings: unknown argument %s\n%s", argv[i],
                         kUsage);
            return 2;
        }
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "vantrel-compile-mappings: must be run as root: the library takes "
                             "only forms that root alone can have written\n");
        return 1;
    }
    vt::mapping::form::compiler::Report report;
    const bool ok = vt::mapping::form::compiler::compile(vt::contract::kSystemMappingDir,
                                                         vt::contract::kWritableMappingDir, report);
    if (verbose)
        for (const auto& path : report.written)
            std::printf("%s\n", path.c_str());
    if (!ok)
        std::fprintf(stderr, "vantrel-compile-mappings: %s\n", report.error.c_str());
    return ok ? 0 : 1;
}
