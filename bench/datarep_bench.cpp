// Data trees: encoding and decoding a 200-entry hash of mixed custom scalars against GVariant
// building and walking the same content as a{ss}; and the cost of walking a whole hash or list
// at 10,000 entries against 1,000 (linear walks: about 10 times).
#include "common/bench.h"

#include <vantrel/datarep.h>

#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// key -> (custom type, text): the 200 entries of the encode/decode rows.
std::vector<std::pair<std::string, std::pair<const char*, std::string>>> mixed_entries()
{
    // Pairs of custom type name and text. Callers keep the pointer to the type name rather than a
    // copy, which holds because string literals live for the whole run; the text is copied into a
    // std::string.
    static const char* const kTypes[][2] = {
        {"string", "Camera entrance north"},
        {"int", "-120345"},
        {"ip", "192.168.100.21"},
        {"eth_addr", "00:1a:2b:3c:4d:5e"},
        {"cenum_on_off", "on"},
        {"compression", "very high"},
        {"weekdays", "Thu"},
        {"yes_no", "yes"},
        {"resolution", "320x240"},
        {"ipaddr", "2001:db8::42"},
    };
    std::vector<std::pair<std::string, std::pair<const char*, std::string>>> out;
    // The remainder cycles through the ten types, so each occurs 20 times under distinct keys:
    // entry 13 takes row 3 and becomes Param13, an eth_addr.
    for (int i = 0; i < 200; ++i) {
        const auto& t = kTypes[i % 10];
        out.push_back({"Param" + std::to_string(i), {t[0], t[1]}});
    }
    return out;
}

using Entries = std::vector<std::pair<std::string, std::pair<const char*, std::string>>>;

// Without an argument the entries are made afresh on each call, so a benchmark that times this
// function passes in a list prepared beforehand. The caller releases the returned tree with
// legacy_drep_recursiveClearData.
Data* mixed_hash(const Entries& entries = mixed_entries())
{
    Data* h = legacy_drep_createData();
    legacy_drep_initializeHash(h);
    for (const auto& [key, value] : entries) {
        Data* v = legacy_drep_createData();
        // The type is set before the text, since the text is assigned to a value that already has
        // its custom type. The value then goes into the hash, and callers clear only the root.
        legacy_drep_initializeScalar(v, SCALAR_CUSTOM, value.first);
        legacy_drep_assignStringToCustom(v, value.second.c_str(), nullptr);
        legacy_drep_setHashValue(h, v, key.c_str());
    }
    return h;
}

// The tree is built once, outside the loop, so an iteration covers only the encoding and the free
// of the buffer it returned.
void BM_DrepEncode(benchmark::State& state)
{
    Data* h = mixed_hash();
    for (auto _ : state) {
        uint32_t length = 0;
        unsigned char* bytes = legacy_drep_getBytesFromData(h, &length);
        benchmark::DoNotOptimize(bytes);
        std::free(bytes);
    }
    legacy_drep_recursiveClearData(h);
}
BENCHMARK(BM_DrepEncode)->Unit(benchmark::kMicrosecond);

// The same work as BM_GVariantBuild: the tree made from the entries, then its bytes.
void BM_DrepBuildEncode(benchmark::State& state)
{
    // Made before the loop so that formatting 200 key names is not timed; BM_GVariantBuild does
    // the same.
    const Entries entries = mixed_entries();
    for (auto _ : state) {
        Data* h = mixed_hash(entries);
        uint32_t length = 0;
        unsigned char* bytes = legacy_drep_getBytesFromData(h, &length);
        benchmark::DoNotOptimize(bytes);
        std::free(bytes);
        // Releasing the tree is part of the timed work, as g_variant_unref is on the GVariant
        // side.
        legacy_drep_recursiveClearData(h);
    }
}
BENCHMARK(BM_DrepBuildEncode)->Unit(benchmark::kMicrosecond);

// The bytes are encoded once; each iteration then decodes them into a new tree, reads all its
// values as text and clears it.
void BM_DrepDecode(benchmark::State& state)
{
    Data* h = mixed_hash();
    uint32_t length = 0;
    unsigned char* bytes = legacy_drep_getBytesFromData(h, &length);
    for (auto _ : state) {
        uint32_t consumed = 0;
        Data* t = legacy_drep_buildDataFromBytes(bytes, &consumed);
        // Read every value back, as a caller of the answer would.
        const char* key = nullptr;
        // A null previous value starts the walk, the value just returned moves it on, and a null
        // result ends it. The tree must therefore stay unchanged until the loop is done.
        for (Data* v = legacy_drep_getNextToInHash(t, nullptr, &key); v != nullptr;
             v = legacy_drep_getNextToInHash(t, v, &key)) {
            // The longest text put into the hash has 21 characters, so 64 bytes leave ample room.
            char buf[64];
            benchmark::DoNotOptimize(legacy_drep_getStringFromCustomToBuf(v, buf, sizeof buf));
        }
        legacy_drep_recursiveClearData(t);
    }
    std::free(bytes);
    legacy_drep_recursiveClearData(h);
}
BENCHMARK(BM_DrepDecode)->Unit(benchmark::kMicrosecond);

// The builder's result has a floating reference; sinking it gives the caller a full one to drop
// with g_variant_unref. Only the texts go in, without their custom type names.
GVariant* build_variant()
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    for (const auto& [key, value] : mixed_entries())
        g_variant_builder_add(&b, "{ss}", key.c_str(), value.second.c_str());
    return g_variant_ref_sink(g_variant_builder_end(&b));
}

void BM_GVariantBuild(benchmark::State& state)
{
    const auto entries = mixed_entries();
    for (auto _ : state) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
        for (const auto& [key, value] : entries)
            g_variant_builder_add(&b, "{ss}", key.c_str(), value.second.c_str());
        // The builder leaves a tree of child values that GLib serialises only on demand, so asking
        // for the data below is what brings the encoding into the measurement.
        GVariant* v = g_variant_ref_sink(g_variant_builder_end(&b));
        benchmark::DoNotOptimize(g_variant_get_data(v)); // serialised, like our bytes
        g_variant_unref(v);
    }
}
BENCHMARK(BM_GVariantBuild)->Unit(benchmark::kMicrosecond);

void BM_GVariantWalk(benchmark::State& state)
{
    GVariant* built = build_variant();
    GBytes* bytes = g_variant_get_data_as_bytes(built);
    for (auto _ : state) {
        // A new variant is made over the same bytes each time, so no iteration profits from state
        // left in an earlier one. FALSE tells GLib not to assume the bytes are in normal form.
        GVariant* v =
            g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("a{ss}"), bytes, FALSE));
        GVariantIter it;
        g_variant_iter_init(&it, v);
        const char* key = nullptr;
        const char* value = nullptr;
        // With &s the strings are borrowed from the variant, not copied: they need no g_free and
        // are valid only until the unref below.
        while (g_variant_iter_next(&it, "{&s&s}", &key, &value))
            benchmark::DoNotOptimize(value);
        g_variant_unref(v);
    }
    g_bytes_unref(bytes);
    g_variant_unref(built);
}
BENCHMARK(BM_GVariantWalk)->Unit(benchmark::kMicrosecond);

// Pushes the containers out of the core's own caches (L1, L2) by reading a larger buffer, so
// that both sizes start each walk from the same level of the memory hierarchy. Without it the
// 1,000-entry containers stay in L2 while the 10,000-entry ones do not, and the ratio measures
// the cache sizes as much as the walk.
void evict_core_caches()
{
    // 4 MiB, allocated and filled on the first call only. The nonzero fill writes to every page,
    // so later reads touch real memory.
    static std::vector<unsigned char> buffer(4u << 20, 1);
    unsigned sum = 0;
    // One read per 64 bytes, the usual cache line size, loads every line with 65,536 reads. Using
    // the sum afterwards keeps the loop from being optimised away.
    for (size_t i = 0; i < buffer.size(); i += 64)
        sum += buffer[i];
    benchmark::DoNotOptimize(sum);
}

// The values get a type but no text, since the walks only count them. Distinct keys k0, k1 and so
// on give exactly n entries.
Data* int_hash(int n)
{
    Data* h = legacy_drep_createData();
    legacy_drep_initializeHash(h);
    for (int i = 0; i < n; ++i) {
        Data* v = legacy_drep_createData();
        legacy_drep_initializeScalar(v, SCALAR_CUSTOM, "int");
        legacy_drep_setHashValue(h, v, ("k" + std::to_string(i)).c_str());
    }
    return h;
}

Data* int_list(int n)
{
    Data* l = legacy_drep_createData();
    legacy_drep_initializeList(l);
    for (int i = 0; i < n; ++i) {
        Data* v = legacy_drep_createData();
        legacy_drep_initializeScalar(v, SCALAR_CUSTOM, "int");
        legacy_drep_addToList(l, v);
    }
    return l;
}

// Each step hands back the previous value instead of an index. If finding the successor meant a
// search from the start, ten times the entries would cost about 100 times as much, not 10.
int walk_hash(Data* h)
{
    int count = 0;
    const char* key = nullptr;
    for (Data* v = legacy_drep_getNextToInHash(h, nullptr, &key); v != nullptr;
         v = legacy_drep_getNextToInHash(h, v, &key))
        ++count;
    return count;
}

int walk_list(Data* l)
{
    int count = 0;
    for (Data* v = legacy_drep_getNextToInList(l, nullptr); v != nullptr;
         v = legacy_drep_getNextToInList(l, v))
        ++count;
    return count;
}

// The container is built once per size and shared by all iterations; Hash picks its kind and Cold
// whether the caches are flushed before each walk.
template <bool Hash, bool Cold> void BM_Walk(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    Data* c = Hash ? int_hash(n) : int_list(n);
    for (auto _ : state) {
        if (Cold) {
            // The eviction reads far more memory than a walk does, so it must stay outside the
            // timed part.
            state.PauseTiming();
            evict_core_caches();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(Hash ? walk_hash(c) : walk_list(c));
    }
    legacy_drep_recursiveClearData(c);
}
// The name and the argument together form the key that main looks up, such as
// BM_HashWalkCold/10000, so a rename here has to be repeated there.
BENCHMARK_TEMPLATE(BM_Walk, true, true)
    ->Name("BM_HashWalkCold")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Walk, false, true)
    ->Name("BM_ListWalkCold")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Walk, true, false)
    ->Name("BM_HashWalk")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_Walk, false, false)
    ->Name("BM_ListWalk")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Results are looked up by benchmark name; dividing by 1000 turns nanoseconds into the
    // microseconds of the rows.
    auto r = vt::bench::run_benchmarks(argc, argv);
    vt::bench::emit_row("data tree build + encode, 200-entry mixed hash vs GVariant a{ss} build + "
                        "serialise of the same entries",
                        r["BM_DrepBuildEncode"] / 1000.0, r["BM_GVariantBuild"] / 1000.0, "us");
    vt::bench::emit_row("data tree encode of a prepared 200-entry mixed hash (no anchor)",
                        r["BM_DrepEncode"] / 1000.0, 0, "us");
    vt::bench::emit_row("data tree decode + read, 200-entry mixed hash vs GVariant a{ss} walk",
                        r["BM_DrepDecode"] / 1000.0, r["BM_GVariantWalk"] / 1000.0, "us");
    // The larger size comes first, so a linear walk gives a ratio near 10. The bound of 15 allows
    // for noise and still rules out quadratic growth, which would give about 100.
    vt::bench::emit_row("hash walk by previous value, 10,000 vs 1,000 entries (each from L3)",
                        r["BM_HashWalkCold/10000"] / 1000.0, r["BM_HashWalkCold/1000"] / 1000.0,
                        "us", "<= 15");
    vt::bench::emit_row("list walk by previous value, 10,000 vs 1,000 entries (each from L3)",
                        r["BM_ListWalkCold/10000"] / 1000.0, r["BM_ListWalkCold/1000"] / 1000.0,
                        "us", "<= 15");
    vt::bench::emit_row("hash walk, 10,000 vs 1,000 entries, warm (1,000 fit in L2; context)",
                        r["BM_HashWalk/10000"] / 1000.0, r["BM_HashWalk/1000"] / 1000.0, "us");
    vt::bench::emit_row("list walk, 10,000 vs 1,000 entries, warm (1,000 fit in L2; context)",
                        r["BM_ListWalk/10000"] / 1000.0, r["BM_ListWalk/1000"] / 1000.0, "us");
    return 0;
}
