// Arbitrary bytes as one client's stream to vantreld, against a store loaded from
// examples/device.defs: every whole frame is handled as the event loop handles it, without a
// socket. The first byte chooses the client (odd: root, who may speak for any uid and gid; even:
// uid 1000, with the groups the host's account files give it), the rest is the stream. Any
// crash, sanitizer report or leak is a finding, and so is an answer stream that is not a
// sequence of well-formed answer frames or a store left with a parameter whose get answer is
// not its value.
#include "server.h"
#include "vantreld_setup.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace {

using vtfuzz::finding;

bool verbose = false; // FUZZ_VERBOSE=1: the daemon's log and the answers on standard error

// A root client's group-file request names a path to read, and a path such as /dev/zero never
// ends: such streams are left out.
bool reads_a_file(const uint8_t* p, size_t n)
{
    size_t off = 0;
    while (n - off >= 3) {
        const size_t len = p[off] | (p[off + 1] << 8);
        if (len < 3 || n - off < len)
            return false;
        if (p[off + 2] == 8)
            return true;
        off += len;
    }
    return false;
}

// Answers are [3-byte length][status][body], back to back, each at least 4 bytes long.
bool well_framed(const std::string& out)
{
    size_t off = 0;
    while (off < out.size()) {
        if (out.size() - off < 4)
            return false;
        auto* p = reinterpret_cast<const unsigned char*>(out.data() + off);
        const size_t len = p[0] | (p[1] << 8) | (size_t(p[2]) << 16);
        if (len < 4 || out.size() - off < len)
            return false;
        off += len;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    verbose = vtfuzz::setup_log();
    // Synced changes write a state file: into the run's own directory.
    vtfuzz::state_dir();
    vtfuzz::pristine();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool root = data[0] & 1;
    const uint8_t* stream = data + 1;
    const size_t n = size - 1;
    if (root && reads_a_file(stream, n))
        return -1;

    vtd::Config config;
    config.state_path = vtfuzz::state_dir() + "/state";
    vtd::Server server(std::move(config), vtfuzz::pristine());

    std::string out;
    server.serve_stream(std::string(reinterpret_cast<const char*>(stream), n), root ? 0 : 1000,
                        root ? 0 : 100, &out);
    if (!well_framed(out))
        finding("answers that are not well-formed frames");
    // Whatever the requests did, the store stays whole: every parameter is listed under root and
    // its encoded element, the get answer, decodes to its type and current value.
    vtfuzz::checked_values(server.store());
    if (verbose) {
        // The statuses of the answers, for reading what a reproducer does.
        for (size_t off = 0; off < out.size();) {
            auto* p = reinterpret_cast<const unsigned char*>(out.data() + off);
            const size_t len = p[0] | (p[1] << 8) | (size_t(p[2]) << 16);
            fprintf(stderr, "answer: status %u, %zu bytes\n", p[3], len - 4);
            off += len;
        }
    }
    return 0;
}
