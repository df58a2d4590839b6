// The watch's messages on the cache socket, both ways. Byte 0 chooses: even, the rest is what
// valstashd sends a subscriber (messages back to back), each read as the library reads it; odd,
// the rest is a subscribe request as valstashd reads it. Findings besides crashes and leaks: an
// event accepted with a sequence range that runs backwards or a kind of the library's own, a
// set without the changes it stands for, an origin or an old value taken without its flag; a
// subscribe request accepted that, written again from what was read, is not the same bytes.
#include "cache/wire.h"
#include "watch/watch_internal.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void finding(const char* what)
{
    std::fprintf(stderr, "finding: %s\n", what);
    std::abort();
}

void events(std::string_view stream)
{
    while (stream.size() >= vt::cache::kLengthSize) {
        const size_t n = vt::cache::get_u32(stream, 0);
        if (n < vt::cache::kHeaderSize || n > stream.size())
            return;
        vt::watch::LegacyFrame f;
        if (vt::watch::decode_cache_frame(stream.substr(0, n), &f)) {
            const vt::watch::Event& e = f.event;
            if (f.first > f.last + 1)
                finding("a sequence range that runs backwards");
            if (f.kind >= VANTREL_WATCH_EPOCH)
                finding("a kind of the library's own taken from the wire");
            if (f.kind == vt::cache::kWatchSet && e.merged == 0)
                finding("a set that stands for no change");
            if (!(e.flags & VANTREL_WATCH_HAS_ORIGIN) && (e.uid || e.pid || e.tag))
                finding("an origin taken without its flag");
            if (!(e.flags & VANTREL_WATCH_OLD_KNOWN) && !e.old.empty())
                finding("an old value taken without its flag");
            if (e.backend != VANTREL_WATCH_CACHE)
                finding("an event of another back end");
        }
        stream.remove_prefix(n);
    }
}

void request(std::string_view bytes)
{
    vt::cache::WatchRequest q;
    if (!vt::cache::decode_watch_request(bytes, &q))
        return;
    if (q.prefixes.size() > vt::cache::kWatchMaxPrefixes)
        finding("more prefixes than a request may carry");
    if (vt::cache::encode_watch_request(q) != bytes)
        finding("a request read differently from its bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0)
        events(rest);
    else
        request(rest);
    return 0;
}
