// Loading mapping files: 500 generated files of 20 parameters each (a static group with options,
// a dynamic group with its methods) read into one tree, against `xmllint --noout` merely parsing
// the same files in one process, measured in the same run. Also the heap that the loaded tree
// holds per mapping, and one file whose one group holds 20,000 parameters (each new parameter is
// checked against the group's keys) against `xmllint --noout` of that file.
#include <vantrel/mapping.h>

#include "common/bench.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr int kFiles = 500;
constexpr int kStaticParams = 14;
constexpr int kDynamicParams = 6;
constexpr int kParamsPerFile = kStaticParams + kDynamicParams;

constexpr int kBigGroupParams = 20000;

std::string dir;
std::vector<std::string> paths;
std::string big_group_path;

std::string generate(int i)
{
    std::string svc = "com.example.Service" + std::to_string(i);
    std::string obj = "/com/example/Service" + std::to_string(i);
    std::string iface = svc + ".Config";
    std::string g = "Service" + std::to_string(i);
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<legacymappings>\n";
    x += "  <group name=\"root." + g + "\">\n";
    for (int k = 0; k < kStaticParams; ++k) {
        std::string name = "Param" + std::to_string(k);
        const char* type = k % 3 == 0 ? "<type type=\"int\"/>"
                           : k % 3 == 1
                               ? "<type type=\"bool\" truevalue=\"yes\" falsevalue=\"no\"/>"
                               : "<type type=\"string\"/>";
        x += "    <parameter name=\"" + name + "\"" + (k % 4 == 0 ? " cacheable=\"false\"" : "") +
             ">\n";
        x += "      <property dbus=\"" + svc + "\" object=\"" + obj + "\" interface=\"" + iface +
             "\" name=\"" + name + "\">" + type + "</property>\n";
        if (k % 2 == 0)
            x += "      <legacyoptions><legacyoption name=\"accessControl\" "
                 "value=\"r:viewer;w:admin\"/>"
                 "<legacyoption name=\"type\" value=\"int:0-100\"/></legacyoptions>\n";
        x += "    </parameter>\n";
    }
    x += "  </group>\n  <dynamicgroup name=\"root." + g + ".Profile.I\">\n";
    for (const char* m : {"listmethod", "addmethod", "removemethod", "getmethod", "setmethod"})
        x += std::string("    <") + m + " dbus=\"" + svc + "\" object=\"" + obj + "/Profiles\"/>\n";
    x += "    <legacyoptions><legacyoption name=\"accessControl\" "
         "value=\"rw:admin\"/></legacyoptions>\n";
    for (int k = 0; k < kDynamicParams; ++k)
        x += "    <parameter name=\"Field" + std::to_string(k) + "\"><type type=\"" +
             (k % 2 ? "int" : "string_utf8") + "\"/></parameter>\n";
    x += "  </dynamicgroup>\n</legacymappings>\n";
    return x;
}

void make_files()
{
    char tmpl[] = "/tmp/vantrel-mapping-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        exit(1);
    }
    dir = tmpl;
    for (int i = 0; i < kFiles; ++i) {
        std::string path = dir + "/service" + std::to_string(i) + ".xml";
        FILE* f = fopen(path.c_str(), "w");
        std::string content = generate(i);
        if (!f || fwrite(content.data(), 1, content.size(), f) != content.size() ||
            fclose(f) != 0) {
            perror(path.c_str());
            exit(1);
        }
        paths.push_back(path);
    }
    std::string big = "<mappings><group name=\"root.Big\">";
    for (int i = 0; i < kBigGroupParams; ++i) {
        const std::string n = std::string("P").append(std::to_string(i));
        big.append("<parameter name=\"")
            .append(n)
            .append("\"><property dbus=\"com.example.Big\" object=\"/big\" "
                    "interface=\"com.example.Big.Config\" name=\"")
            .append(n)
            .append("\"><type type=\"string\"/></property></parameter>");
    }
    big += "</group></mappings>\n";
    big_group_path = dir + "/big-group.xml";
    FILE* f = fopen(big_group_path.c_str(), "w");
    if (!f || fwrite(big.data(), 1, big.size(), f) != big.size() || fclose(f) != 0) {
        perror(big_group_path.c_str());
        exit(1);
    }
}

void remove_files()
{
    for (auto& p : paths)
        unlink(p.c_str());
    unlink(big_group_path.c_str());
    rmdir(dir.c_str());
}

void quiet(const gchar*, GLogLevelFlags, const gchar* message, gpointer)
{
    fprintf(stderr, "unexpected warning while loading: %s\n", message);
    abort();
}

unsigned count_mappings(Node* n)
{
    unsigned total = g_slist_length(node_get_mappings(n));
    for (GSList* c = node_get_children(n); c; c = c->next)
        total += count_mappings(static_cast<Node*>(c->data));
    return total;
}

void load_all()
{
    Node* root = node_new("root", nullptr);
    MappingData* data = mappingdata_new(root);
    for (auto& p : paths)
        mapping_deserialize_xml_file(root, p.c_str());
    benchmark::DoNotOptimize(root->children);
    mappingdata_free(data);
}

double cpu_ms(const struct rusage& ru)
{
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// One run of xmllint --noout over files; false when it cannot run or reports a fault. The CPU
// time (user and system) of the run is stored in *cpu when given.
bool xmllint(std::vector<std::string>& files, double* cpu = nullptr)
{
    std::vector<char*> argv = {const_cast<char*>("xmllint"), const_cast<char*>("--noout")};
    for (auto& p : files)
        argv.push_back(p.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawnp(&pid, "xmllint", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    struct rusage ru {};
    if (wait4(pid, &status, 0, &ru) != pid)
        return false;
    if (cpu)
        *cpu = cpu_ms(ru);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool xmllint_all(double* cpu = nullptr)
{
    return xmllint(paths, cpu);
}

void BM_LoadMappingFiles(benchmark::State& state)
{
    for (auto _ : state)
        load_all();
}
BENCHMARK(BM_LoadMappingFiles)->Unit(benchmark::kMillisecond);

void BM_XmllintNoout(benchmark::State& state)
{
    for (auto _ : state)
        if (!xmllint_all()) {
            state.SkipWithError("xmllint failed or is missing");
            break;
        }
}
BENCHMARK(BM_XmllintNoout)->Unit(benchmark::kMillisecond);

double elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double lowest(const std::vector<double>& v)
{
    return *std::min_element(v.begin(), v.end());
}

double self_cpu_ms()
{
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return cpu_ms(ru);
}

// The ratio rows: the two sides alternate round by round, so that load on this shared machine
// falls on both alike. Compared are the lowest CPU time (user and system; the process start of
// xmllint included, time spent waiting for a CPU not), which other work on the machine disturbs
// least, and the median elapsed time.
struct Medians {
    double ours_wall, anchor_wall, ours_cpu, anchor_cpu;
};

bool interleaved(int rounds, Medians* m)
{
    std::vector<double> ow, aw, oc, ac;
    for (int i = 0; i < rounds; ++i) {
        double c0 = self_cpu_ms();
        auto t = std::chrono::steady_clock::now();
        load_all();
        ow.push_back(elapsed_ms(t));
        oc.push_back(self_cpu_ms() - c0);
        double cpu = 0;
        t = std::chrono::steady_clock::now();
        if (!xmllint_all(&cpu))
            return false;
        aw.push_back(elapsed_ms(t));
        ac.push_back(cpu);
    }
    *m = {median(ow), median(aw), lowest(oc), lowest(ac)};
    return true;
}

// The file of one big group: our load (in process) and xmllint (a whole process), alternating,
// elapsed nanoseconds of each round. The group must come out whole.
bool big_group_rounds(int rounds, std::vector<double>* ours, std::vector<double>* anchor)
{
    std::vector<std::string> file{big_group_path};
    for (int i = 0; i < rounds; ++i) {
        Node* root = node_new("root", nullptr);
        MappingData* data = mappingdata_new(root);
        auto t = std::chrono::steady_clock::now();
        mapping_deserialize_xml_file(root, big_group_path.c_str());
        ours->push_back(elapsed_ms(t) * 1e6);
        const unsigned got = count_mappings(root);
        mappingdata_free(data);
        if (got != unsigned(kBigGroupParams)) {
            fprintf(stderr, "the big group gave %u mappings, expected %d\n", got, kBigGroupParams);
            return false;
        }
        t = std::chrono::steady_clock::now();
        if (!xmllint(file))
            return false;
        anchor->push_back(elapsed_ms(t) * 1e6);
    }
    return true;
}

size_t heap_in_use()
{
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// Heap held by one loaded tree (records, interned texts, shared destinations and types), per
// mapping.
double heap_bytes_per_mapping(unsigned* mappings)
{
    malloc_trim(0);
    Node* root = node_new("root", nullptr);
    MappingData* data = mappingdata_new(root);
    size_t before = heap_in_use();
    for (auto& p : paths)
        mapping_deserialize_xml_file(root, p.c_str());
    size_t after = heap_in_use();
    *mappings = count_mappings(root);
    mappingdata_free(data);
    return double(after - before) / *mappings;
}

} // namespace

int main(int argc, char** argv)
{
    g_log_set_default_handler(quiet, nullptr);
    make_files();
    unsigned mappings = 0;
    double per_mapping = heap_bytes_per_mapping(&mappings);
    if (mappings != unsigned(kFiles * kParamsPerFile)) {
        fprintf(stderr, "generated files gave %u mappings, expected %d\n", mappings,
                kFiles * kParamsPerFile);
        return 1;
    }
    vt::bench::run_benchmarks(argc, argv);
    Medians m{};
    if (!interleaved(31, &m)) {
        fprintf(stderr, "xmllint --noout failed or is missing\n");
        remove_files();
        return 1;
    }
    std::vector<double> big_ours, big_anchor;
    const bool big_ok = big_group_rounds(11, &big_ours, &big_anchor);
    remove_files();
    // The console reporter may leave a colour reset at the start of the line: rows start afresh.
    printf("\n");
    vt::bench::emit_row(
        "load 500 mapping files x 20 params into one tree vs xmllint --noout, CPU (lowest of 31)",
        m.ours_cpu, m.anchor_cpu, "ms", "<= 1.0");
    vt::bench::emit_row("load 500 mapping files x 20 params into one tree vs xmllint --noout, "
                        "elapsed (median of 31)",
                        m.ours_wall, m.anchor_wall, "ms", "<= 1.0");
    vt::bench::emit_row("heap bytes per mapping after loading 500 files (10000 mappings)",
                        per_mapping, 0, "B");
    vt::bench::emit_rounds_row("load one file of one group with 20000 parameters (in process) vs "
                               "xmllint --noout of it (whole process), elapsed",
                               big_ok ? big_ours : std::vector<double>{},
                               big_ok ? big_anchor : std::vector<double>{}, 1e6, "ms", "<= 1.0");
    return big_ok ? 0 : 1;
}
