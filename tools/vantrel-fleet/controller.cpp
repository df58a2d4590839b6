// vantrel-fleet-controller: the fleet's side of the desired and reported documents, for
// ./run fleet, its test and its benchmark. It publishes one desired document to every device
// named in a file (retained, QoS 1) and waits until each device's reported document tells of
// that version (applied, refused or rolled back), counting the reported messages each device
// sent meanwhile. The connection is made again whenever the broker goes away, so a broker
// restarted in the middle of a push is waited out.
//
//   vantrel-fleet-controller --host H [--port P] [--prefix T] --ids FILE --version V
//       [--set NAME=VALUE]... [--only ID]... [--no-publish] [--timeout SECONDS]
//       [--user NAME --password-file FILE] [--after-publish COMMAND] [--expect-value N=V]...
//       [--expect-ignored] [--expect-waiting] [--raw DOCUMENT] [--ca-file FILE]
//
// --ca-file connects over TLS (port 8883 unless --port says otherwise), the broker's
// certificate and its name checked against the CA in FILE.
//
// A device is done when its reported document tells of the version (its "last") handled, not
// waiting; with --expect-waiting, when it reports that version waiting; with
// --expect-ignored, when it reports that version ignored as stale; with --raw (DOCUMENT sent as
// it is in place of the one made of --version and --set), when it reports a malformed document
// refused. With --expect-value
// (and --no-publish) a device is done once its reported values hold every NAME=VALUE given:
// the device's own changes reach the fleet.
//
// --after-publish runs COMMAND (with the shell) once the broker has acknowledged every desired
// document, while the devices apply them: the fleet's test restarts the broker there.
//
// Prints one line per device, "ID RESULT LAST-VERSION APPLIED-VERSION MESSAGES REASON", then
// "converged N of M in T ms, MESSAGES reported messages per device"; exit status 0 when every
// device told of the version, 1 when the time ran out, 2 for a bad argument.
#include "common/json.h"

#include <mosquitto.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

struct Device {
    std::string result;
    long long last = 0;
    long long applied = 0;
    std::string reason;
    int messages = 0;
    long long ignored = 0;
    std::map<std::string, std::string> values;
    bool done = false;
};

struct Run {
    std::string prefix = "vantrel";
    long long version = 0;
    std::vector<std::pair<std::string, std::string>> want_values; // --expect-value
    bool expect_ignored = false;                                  // --expect-ignored
    bool expect_waiting = false;                                  // --expect-waiting
    bool expect_malformed = false;                                // --raw
    std::map<std::string, Device> devices;
    size_t done = 0;
    bool connected = false;
    bool subscribed = false;
    size_t acked = 0;
};

void on_connect(mosquitto* m, void* p, int rc)
{
    auto* run = static_cast<Run*>(p);
    if (rc != 0)
        return;
    run->connected = true;
    mosquitto_subscribe(m, nullptr, (run->prefix + "/+/reported").c_str(), 1);
}

void on_subscribe(mosquitto*, void* p, int, int, const int*)
{
    static_cast<Run*>(p)->subscribed = true;
}

void on_disconnect(mosquitto*, void* p, int)
{
    static_cast<Run*>(p)->connected = false;
}

void on_publish(mosquitto*, void* p, int)
{
    ++static_cast<Run*>(p)->acked;
}

long long number_of(const vt::tools::JsonValue* v)
{
    return v && v->type == vt::tools::JsonValue::Type::Number ? std::atoll(v->text.c_str()) : 0;
}

void on_message(mosquitto*, void* p, const mosquitto_message* msg)
{
    auto* run = static_cast<Run*>(p);
    std::string topic = msg->topic;
    size_t a = run->prefix.size() + 1;
    size_t b = topic.rfind('/');
    if (b == std::string::npos || b <= a)
        return;
    auto it = run->devices.find(topic.substr(a, b - a));
    if (it == run->devices.end())
        return;
    Device& d = it->second;
    if (!msg->retain)
        ++d.messages;
    vt::tools::JsonValue doc;
    std::string error;
    std::string text(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    if (!vt::tools::parse_json(text, doc, error) || !doc.is_object())
        return;
    d.applied = number_of(doc.find("version"));
    if (const vt::tools::JsonValue* last = doc.find("last"); last && last->is_object()) {
        d.last = number_of(last->find("version"));
        const vt::tools::JsonValue* r = last->find("result");
        d.result = r && r->is_string() ? r->text : "";
        const vt::tools::JsonValue* why = last->find("reason");
        d.reason = why && why->is_string() ? why->text : "";
        if (const vt::tools::JsonValue* refused = last->find("refused");
            refused && refused->is_array())
            for (const auto& f : refused->items) {
                const vt::tools::JsonValue* n = f.find("name");
                const vt::tools::JsonValue* w = f.find("reason");
                d.reason += std::string("; ") + (n ? n->text : "") + ": " + (w ? w->text : "");
            }
    }
    if (const vt::tools::JsonValue* ig = doc.find("ignored"); ig && ig->is_object())
        d.ignored = number_of(ig->find("version"));
    d.values.clear();
    if (const vt::tools::JsonValue* vals = doc.find("values"); vals && vals->is_object())
        for (size_t i = 0; i < vals->keys.size(); ++i)
            d.values[vals->keys[i]] = vals->items[i].text;
    bool done;
    if (!run->want_values.empty()) {
        done = true;
        for (const auto& [n, v] : run->want_values) {
            auto f = d.values.find(n);
            done = done && f != d.values.end() && f->second == v;
        }
        if (done)
            d.result = "values";
    } else if (run->expect_malformed) {
        done = d.result == "refused" && d.last == 0 && d.reason.rfind("malformed document", 0) == 0;
        if (done)
            d.result = "malformed";
    } else if (run->expect_ignored) {
        done = d.ignored == run->version;
        if (done)
            d.result = "ignored";
    } else if (run->expect_waiting) {
        done = d.last == run->version && d.result == "waiting";
    } else {
        done = d.last >= run->version && !d.result.empty() && d.result != "waiting";
    }
    if (done && !d.done)
        ++run->done;
    d.done = done;
}

int usage()
{
    std::fputs("usage: vantrel-fleet-controller --host H [--port P] [--prefix T] --ids FILE "
               "--version V [--set NAME=VALUE]... [--only ID]... [--no-publish] "
               "[--timeout SECONDS] [--user NAME --password-file FILE] [--after-publish COMMAND] "
               "[--expect-value NAME=VALUE]... [--expect-ignored] [--expect-waiting] "
               "[--raw DOCUMENT] "
               "[--ca-file FILE]\n",
               stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    Run run;
    std::string host, ids_file, user, password_file, after_publish, raw, ca_file;
    int port = 0;
    double timeout_s = 60;
    bool publish = true;
    std::vector<std::pair<std::string, std::string>> sets;
    std::set<std::string> only;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        auto take = [&]() {
            ++i;
            return std::string(v);
        };
        if (a == "--no-publish") {
            publish = false;
            continue;
        }
        if (a == "--expect-waiting") {
            run.expect_waiting = true;
            continue;
        }
        if (a == "--expect-ignored") {
            run.expect_ignored = true;
            continue;
        }
        if (!v)
            return usage();
        if (a == "--host")
            host = take();
        else if (a == "--port")
            port = std::atoi(take().c_str());
        else if (a == "--prefix")
            run.prefix = take();
        else if (a == "--ids")
            ids_file = take();
        else if (a == "--version")
            run.version = std::atoll(take().c_str());
        else if (a == "--timeout")
            timeout_s = std::atof(take().c_str());
        else if (a == "--only")
            only.insert(take());
        else if (a == "--raw") {
            raw = take();
            run.expect_malformed = true;
        } else if (a == "--expect-value") {
            std::string s = take();
            size_t eq = s.find('=');
            if (eq == std::string::npos)
                return usage();
            run.want_values.emplace_back(s.substr(0, eq), s.substr(eq + 1));
        } else if (a == "--user")
            user = take();
        else if (a == "--after-publish")
            after_publish = take();
        else if (a == "--password-file")
            password_file = take();
        else if (a == "--ca-file")
            ca_file = take();
        else if (a == "--set") {
            std::string s = take();
            size_t eq = s.find('=');
            if (eq == std::string::npos)
                return usage();
            sets.emplace_back(s.substr(0, eq), s.substr(eq + 1));
        } else
            return usage();
    }
    if (host.empty() || ids_file.empty() || run.version < 1)
        return usage();
    if (port == 0)
        port = ca_file.empty() ? 1883 : 8883;
    std::ifstream ids(ids_file);
    for (std::string id; std::getline(ids, id);)
        if (!id.empty() && (only.empty() || only.count(id)))
            run.devices[id];
    if (run.devices.empty())
        return usage();

    vt::tools::JsonWriter w(false);
    w.begin_object();
    w.key("version");
    w.number(run.version);
    w.key("parameters");
    w.begin_object();
    for (const auto& [n, val] : sets)
        w.member(n, val);
    w.end_object();
    w.end_object();
    std::string doc = raw.empty() ? w.str() : raw;

    mosquitto_lib_init();
    mosquitto* m = mosquitto_new(nullptr, true, &run);
    mosquitto_connect_callback_set(m, on_connect);
    mosquitto_subscribe_callback_set(m, on_subscribe);
    mosquitto_disconnect_callback_set(m, on_disconnect);
    mosquitto_message_callback_set(m, on_message);
    mosquitto_publish_callback_set(m, on_publish);
    if (!ca_file.empty()) {
        // The broker's certificate and its name are checked; nothing here turns that off.
        int rc = mosquitto_tls_set(m, ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_opts_set(m, 1, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS)
            rc = mosquitto_tls_insecure_set(m, false);
        if (rc != MOSQ_ERR_SUCCESS) {
            std::fprintf(stderr, "vantrel-fleet-controller: TLS settings refused: %s\n",
                         mosquitto_strerror(rc));
            return 2;
        }
    }
    if (!user.empty()) {
        std::ifstream pf(password_file);
        std::string password;
        std::getline(pf, password);
        mosquitto_username_pw_set(m, user.c_str(), password.c_str());
    }
    int64_t start = now_ms();
    int64_t deadline = start + static_cast<int64_t>(timeout_s * 1000);
    bool published = !publish;
    int64_t publish_start = start;
    int64_t retry_at = 0;
    bool have_socket = false;
    while (run.done < run.devices.size() && now_ms() < deadline) {
        if (!have_socket && now_ms() >= retry_at) {
            have_socket = mosquitto_connect(m, host.c_str(), port, 30) == MOSQ_ERR_SUCCESS;
            if (!have_socket)
                retry_at = now_ms() + 100;
        }
        if (!have_socket) {
            timespec ts{0, 20 * 1000 * 1000};
            nanosleep(&ts, nullptr);
            continue;
        }
        if (run.subscribed && !published) {
            // The retained reported documents arrive first; the clock starts at the publish.
            publish_start = now_ms();
            for (const auto& [id, _] : run.devices)
                mosquitto_publish(m, nullptr, (run.prefix + "/" + id + "/desired").c_str(),
                                  static_cast<int>(doc.size()), doc.data(), 1, true);
            published = true;
        }
        if (published && !after_publish.empty() && run.acked >= run.devices.size()) {
            // The broker holds every desired document: now the step in the middle of the push.
            if (std::system(after_publish.c_str()) != 0)
                std::fprintf(stderr, "vantrel-fleet-controller: %s failed\n",
                             after_publish.c_str());
            after_publish.clear();
        }
        if (mosquitto_loop(m, 50, 1) != MOSQ_ERR_SUCCESS) {
            have_socket = false;
            run.connected = false;
            run.subscribed = false;
            mosquitto_disconnect(m);
            retry_at = now_ms() + 100;
        }
    }
    int64_t took = now_ms() - publish_start;
    long total = 0;
    for (const auto& [id, d] : run.devices) {
        std::printf("%s %s %lld %lld %d %s\n", id.c_str(), d.done ? d.result.c_str() : "missing",
                    d.last, d.applied, d.messages, d.reason.c_str());
        total += d.messages;
    }
    std::printf("converged %zu of %zu in %lld ms, %.2f reported messages per device\n", run.done,
                run.devices.size(), static_cast<long long>(took),
                static_cast<double>(total) / static_cast<double>(run.devices.size()));
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    return run.done == run.devices.size() ? 0 : 1;
}
