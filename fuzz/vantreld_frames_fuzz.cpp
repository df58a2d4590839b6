// Arbitrary bytes as one client's stream to vantreld, against a store loaded from
// examples/device.defs: every whole frame is handled as the event loop handles it, without a
// socket. The first byte chooses the client (odd: root, who may speak for any uid and gid; even:
// uid 1000, with the groups the host's account files give it), the rest is the stream. Any
// crash, sanitizer report or leak is a finding, and so is an answer stream that is not a
// sequence of well-formed answer frames, a store left with a parameter whose get answer is not
// its value, or a group listing (command 16) afterwards that differs from what the steps and
// option requests of the same group answer.
#include "server.h"
#include "vantreld_setup.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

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

// The frames below are written from docs/legacy-protocol.md, not through the shared codec.
std::string le(uint64_t v, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += char((v >> (8 * i)) & 0xFF);
    return out;
}

std::string str16(const std::string& s)
{
    return le(s.size(), 2) + s;
}

std::string request(uint8_t command, const std::string& fields)
{
    return le(3 + fields.size(), 2) + char(command) + fields;
}

// The payloads (status first) of the answers in out.
std::vector<std::string> payloads(const std::string& out)
{
    std::vector<std::string> v;
    for (size_t off = 0; off + 4 <= out.size();) {
        auto* p = reinterpret_cast<const unsigned char*>(out.data() + off);
        const size_t len = p[0] | (p[1] << 8) | (size_t(p[2]) << 16);
        v.push_back(out.substr(off + 3, len - 3));
        off += len;
    }
    return v;
}

struct Cursor {
    const std::string& s;
    size_t at = 1; // after the status
    bool ok = true;
    uint64_t num(int bytes)
    {
        uint64_t v = 0;
        if (s.size() - at < size_t(bytes))
            ok = false;
        for (int i = 0; ok && i < bytes; ++i)
            v |= uint64_t(uint8_t(s[at + i])) << (8 * i);
        at += ok ? size_t(bytes) : 0;
        return v;
    }
    std::string text()
    {
        const size_t n = size_t(num(2));
        if (!ok || s.size() - at < n) {
            ok = false;
            return "";
        }
        at += n;
        return s.substr(at - n, n);
    }
};

// The listing of group with "type" options, once by command 16 (page by page) and once by
// steps (command 3) and option requests (command 4), each entry as "name|short|extra|option"
// (option "-" when there is none). Both empty when the group is not there.
void compare_listings(vtd::Server& server, unsigned uid, unsigned gid, const std::string& group)
{
    std::vector<std::string> listed, stepped;
    for (uint32_t first = 0;;) {
        std::string out;
        server.serve_stream(request(16, le(0, 1) + le(1, 1) + le(first, 4) + str16(group)), uid,
                            gid, &out);
        const auto answers = payloads(out);
        if (answers.size() != 1)
            finding("a group listing request got other than one answer");
        if (answers[0][0] == 16)
            break;
        if (answers[0][0] != 0)
            finding("a group listing failed", group);
        Cursor c{answers[0]};
        const uint64_t total = c.num(4), n = c.num(4);
        for (uint64_t i = 0; i < n && c.ok; ++i) {
            std::string e = c.text() + "|";
            e += c.text() + "|";
            e += c.text() + "|";
            const uint64_t has = c.num(1);
            const std::string option = c.text();
            e += has ? option : "-";
            listed.push_back(e);
        }
        if (!c.ok || c.at != answers[0].size() || (n == 0 && first < total))
            finding("a group listing answer that does not add up", group);
        first += uint32_t(n);
        if (first >= total)
            break;
    }
    std::string steps;
    for (size_t i = 0; i <= listed.size() && i < 0x10000; ++i)
        steps += request(3, le(0, 1) + str16(group) + le(i, 2));
    std::string out;
    server.serve_stream(steps, uid, gid, &out);
    std::vector<std::string> names;
    for (const auto& a : payloads(out)) {
        if (a[0] != 0)
            break;
        Cursor c{a};
        std::string e = c.text();
        names.push_back(e);
        e += "|" + c.text();
        e += "|" + c.text();
        stepped.push_back(e + "|");
    }
    std::string options;
    for (const auto& name : names)
        options += request(4, le(0, 1) + str16(name) + le(0, 1) + str16("type") + le(0, 1));
    out.clear();
    server.serve_stream(options, uid, gid, &out);
    const auto answers = payloads(out);
    for (size_t i = 0; i < stepped.size() && i < answers.size(); ++i) {
        Cursor c{answers[i]};
        stepped[i] += answers[i][0] == 0 ? c.text() : "-";
    }
    if (listed != stepped)
        finding("a group listing differs from its steps and option requests", group);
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
    for (const char* group : {"root", "root.Network", "root.Image"})
        compare_listings(server, root ? 0 : 1000, root ? 0 : 100, group);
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
