// vantrel-twin: the device's bridge to a fleet's MQTT broker. The pieces:
//
//   config.cpp     the settings file (broker, TLS, login, topics, what the fleet may set)
//   documents.cpp  the desired document read (strictly, bounded) and the reported one written
//   state.cpp      the versions kept durably (last seen, last applied, the commit awaiting its
//                  confirmation)
//   main.cpp       the loop: one broker connection, the watch of the reported subtrees, the
//                  change sets and their confirmation once a new connection has succeeded
//
// Nothing here speaks MQTT but main.cpp, which drives libmosquitto from its own poll loop.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vt::twin {

struct Config {
    // Broker.
    std::string host;
    int port = 0; // 0: 8883 with TLS, 1883 without
    bool tls = true;
    std::string ca_file;
    std::string ca_path; // default /etc/ssl/certs when neither is given
    std::string cert_file;
    std::string key_file;
    std::string username;
    std::string password_file;
    int keepalive = 30;
    int connect_timeout_ms = 10000;
    int reconnect_max_ms = 5000;
    // Fleet.
    std::string device_id;
    std::string topic_prefix = "vantrel";
    std::vector<std::string> allow;  // prefixes the fleet may set
    std::vector<std::string> report; // subtrees in the reported document
    std::string broker_parameters;   // prefix of Host and Port parameters, optional
    bool fleet_may_set_broker = false;
    unsigned confirm_seconds = 60;
    int report_delay_ms = 500;
    std::string state_file = "/var/lib/vantrel-twin/state";
    size_t max_document_bytes = 256 * 1024;
    size_t max_parameters = 1024;

    std::string desired_topic() const { return topic_prefix + "/" + device_id + "/desired"; }
    std::string reported_topic() const { return topic_prefix + "/" + device_id + "/reported"; }
};

// Reads the settings file; false with error set ("FILE: what") on any fault.
bool config_load(const std::string& path, Config& config, std::string& error);
// Reads the broker password from its file: the first line, without its newline. Refuses a file
// that others than its owner and group may read. The text goes nowhere but to the broker.
bool config_read_password(const Config& config, std::string& password, std::string& error);
// name is prefix itself or below it ("root.A" is below "root", "root.AB" not below "root.A").
bool name_under(const std::string& name, const std::string& prefix);

struct Desired {
    uint64_t version = 0;
    std::vector<std::pair<std::string, std::string>> parameters; // in document order
};

// Parses a desired document: {"version": N, "parameters": {"root.X": "v" | number | bool}}.
// false with error set for anything else (nothing of such a document is used).
bool desired_parse(const std::string& text, const Config& config, Desired& out, std::string& error);

struct Refusal {
    std::string name;
    std::string reason;
};

// What the reported document tells of the last desired document handled.
struct Outcome {
    uint64_t version = 0;
    std::string result; // applied, refused, rolled-back, malformed, interrupted
    std::string reason;
    std::vector<Refusal> refused;
};

struct Report {
    uint64_t applied = 0;
    Outcome last;
    uint64_t ignored_version = 0; // the last stale document, 0 when none
    std::string ignored_reason;
    std::map<std::string, std::string> values;
};

std::string report_json(const Config& config, const Report& report);

struct State {
    uint64_t seen = 0;    // highest version handled (applied, refused or rolled back)
    uint64_t applied = 0; // last version in force
    uint64_t pending_version = 0;
    uint64_t pending_id = 0; // change set awaiting confirmation, 0 when none (or not yet known)
    Outcome last;
};

// A missing file is the state of a new device. false with error for a file that cannot be read
// or is not one this program wrote.
bool state_load(const std::string& path, State& state, std::string& error);
// Write, fsync, rename: the file is whole at every moment.
bool state_save(const std::string& path, const State& state, std::string& error);

} // namespace vt::twin
