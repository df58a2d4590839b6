// The watch's frames from both sides of the legacy socket. Byte 0 chooses: even, the rest is
// what a daemon sends a subscriber (answer frames back to back), each read as the library reads
// it; odd, the rest is a subscribe request as vantreld reads it. Findings besides crashes and
// leaks: a watch frame accepted with a sequence range that runs backwards or a kind of the
// library's own, a set without the changes it stands for, a create whose parameters and values
// differ in number; a subscribe request accepted that, written again from what was read, is
// not the same bytes.
#include "legacy/protocol.h"
#include "watch/watch_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void finding(const char* what)
{
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

void events(std::string_view stream)
{
    using namespace vt::legacy;
    while (stream.size() >= kAnswerLengthBytes) {
        const size_t n = answer_length(reinterpret_cast<const uint8_t*>(stream.data()));
        if (n < kMinAnswer || n > stream.size())
            return;
        vt::watch::LegacyFrame f;
        if (vt::watch::decode_legacy_frame(stream.substr(0, n), &f)) {
            if (f.first > f.last + 1)
                finding("a sequence range that runs backwards");
            if (f.kind >= kWatchEpoch)
                finding("a kind of the library's own taken from the wire");
            if (f.kind == kWatchSet && f.event.merged == 0)
                finding("a set that stands for no change");
            if (f.event.names.size() != f.event.values.size() && f.kind == kWatchCreate)
                finding("a create whose names and values differ in number");
        }
        // The polling path reads name/value texts out of the same frames.
        (void)vt::watch::split_name_values(stream.substr(kMinAnswer, n - kMinAnswer));
        stream.remove_prefix(n);
    }
}

void subscribe(std::string_view frame)
{
    using namespace vt::legacy;
    if (frame.size() < kMinRequest ||
        request_length(reinterpret_cast<const uint8_t*>(frame.data())) != frame.size() ||
        static_cast<uint8_t>(frame[2]) != kCmdSubscribe)
        return;
    SubscribeRequest req;
    LeReader body(reinterpret_cast<const uint8_t*>(frame.data()) + kMinRequest,
                  frame.size() - kMinRequest);
    if (!read_request(body, req) || req.version != kWatchVersion ||
        (req.flags & ~unsigned(kWatchResume)) != 0 ||
        (!(req.flags & kWatchResume) && (req.epoch != 0 || req.seq != 0)))
        return;
    std::vector<std::string> prefixes;
    for (unsigned i = 0; i < req.count; ++i)
        prefixes.emplace_back(req.prefix(i));
    const std::string again =
        subscribe_frame(req.uid, req.gid, req.flags & kWatchResume, req.epoch, req.seq, prefixes);
    if (again != frame)
        finding("a subscribe request that does not write back to its bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1)
        subscribe(rest);
    else
        events(rest);
    return 0;
}
