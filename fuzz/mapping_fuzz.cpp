// Arbitrary bytes as a mapping file, read into a fresh tree which is then released whole. Any
// crash, sanitizer report or leak is a finding.
#include <vantrel/mapping.h>

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace {

int input_fd = -1;
char input_path[64];

void drop_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    g_log_set_default_handler(drop_message, nullptr);
    // The reader takes a path: one in-memory file, rewritten for every input.
    input_fd = memfd_create("mapping-input", MFD_CLOEXEC);
    if (input_fd < 0) {
        perror("memfd_create");
        abort();
    }
    snprintf(input_path, sizeof input_path, "/proc/self/fd/%d", input_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (ftruncate(input_fd, 0) != 0 || pwrite(input_fd, data, size, 0) != ssize_t(size))
        abort();
    Node* root = node_new("root", nullptr);
    MappingData* mappings = mappingdata_new(root);
    mapping_deserialize_xml_file(root, input_path);
    mappingdata_free(mappings);
    return 0;
}
