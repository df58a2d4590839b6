// The settings file of vantrel-twin: a GLib key file with the groups [broker] and [fleet]
// (docs/fleet.md lists every key). Only the settings file says where the broker is and how to
// log in; the fleet changes them only through the parameters named by broker-parameters, and
// only where fleet-may-set-broker allows it.
#include "twin.h"

#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace vt::twin {
namespace {

struct KeyFileFree {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};

// Accepts exactly one level of an MQTT topic: '/', '+' and '#' are outside the permitted set, so a
// device-id can neither add levels nor act as a wildcard. connect_now() also uses the device-id as
// the MQTT client id.
bool valid_topic_level(const std::string& s)
{
    if (s.empty() || s.size() > 128)
        return false;
    for (char c : s)
        if (!g_ascii_isalnum(c) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

// Accepts "root" itself or a name that starts with "root.", and refuses a trailing dot or an empty
// level: "root.A.B" passes, "rootA", "root." and "root..A" do not. The characters inside a level
// are not checked here.
bool valid_prefix(const std::string& p)
{
    if (p != "root" && p.rfind("root.", 0) != 0)
        return false;
    return p.back() != '.' && p.find("..") == std::string::npos;
}

// Reads typed values and remembers the first failure in the caller's error string. Once that is
// set every later call returns at once, so config_load() can list its keys without a check after
// each one and still report the first fault. It keeps references to path and error, so both must
// outlive it.
class Reader {
  public:
    Reader(GKeyFile* kf, const std::string& path, std::string& error)
        : kf_(kf), path_(path), error_(error)
    {
    }
    bool ok() const { return error_.empty(); }

    void text(const char* group, const char* key, std::string& out)
    {
        // A key that is absent leaves out untouched, which is how the defaults already in Config
        // survive.
        if (!ok() || !g_key_file_has_key(kf_, group, key, nullptr))
            return;
        GError* e = nullptr;
        char* v = g_key_file_get_string(kf_, group, key, &e);
        if (!v)
            return fail(group, key, e);
        // g_strstrip works in place and returns the same pointer, so v is still the block to free.
        out = g_strstrip(v);
        g_free(v);
    }
    // Goes through text(), so an absent or blank value keeps the default. With the range 1 to
    // 65535, "8883" is stored, while "70000" and "88x" are errors: the first is above hi, the
    // second leaves *end at 'x'.
    void number(const char* group, const char* key, long long lo, long long hi, int& out)
    {
        std::string t;
        text(group, key, t);
        if (!ok() || t.empty())
            return;
        char* end = nullptr;
        errno = 0;
        long long v = g_ascii_strtoll(t.c_str(), &end, 10);
        if (errno || *end || v < lo || v > hi) {
            error_ = path_ + ": [" + group + "] " + key + ": not a number from " +
                     std::to_string(lo) + " to " + std::to_string(hi);
            return;
        }
        out = static_cast<int>(v);
    }
    void flag(const char* group, const char* key, bool& out)
    {
        if (!ok() || !g_key_file_has_key(kf_, group, key, nullptr))
            return;
        GError* e = nullptr;
        gboolean v = g_key_file_get_boolean(kf_, group, key, &e);
        // A failed read also returns FALSE, so only the error tells it from a real "false".
        if (e)
            return fail(group, key, e);
        out = v;
    }
    // Appends to out what it finds between semicolons, commas and spaces. "root.A; root.B" splits
    // into "root.A", "" and "root.B", and the empty piece is skipped. The first bad name ends the
    // loop, but parts is still freed below.
    void prefixes(const char* group, const char* key, std::vector<std::string>& out)
    {
        std::string t;
        text(group, key, t);
        if (!ok())
            return;
        char** parts = g_strsplit_set(t.c_str(), ";, ", -1);
        for (char** p = parts; *p; ++p) {
            if (!**p)
                continue;
            if (!valid_prefix(*p)) {
                error_ = path_ + ": [" + group + "] " + key + ": \"" + *p +
                         "\" is not a dotted name below root";
                break;
            }
            out.emplace_back(*p);
        }
        g_strfreev(parts);
    }

  private:
    // Takes ownership of e, which may be null.
    void fail(const char* group, const char* key, GError* e)
    {
        error_ = path_ + ": [" + group + "] " + key + ": " + (e ? e->message : "unreadable");
        if (e)
            g_error_free(e);
    }
    GKeyFile* kf_;
    const std::string& path_;
    std::string& error_;
};

} // namespace

// Matches whole levels: "root.A.B" and "root.A" are under "root.A", but "root.AB" is not, because
// the character after the prefix is 'B'. The index is in range, since a name shorter than the
// prefix has already failed the comparison.
bool name_under(const std::string& name, const std::string& prefix)
{
    if (name.compare(0, prefix.size(), prefix) != 0)
        return false;
    return name.size() == prefix.size() || name[prefix.size()] == '.';
}

// Fills c over its defaults, then checks the values against each other. On false, c may be partly
// changed and error says why.
bool config_load(const std::string& path, Config& c, std::string& error)
{
    std::unique_ptr<GKeyFile, KeyFileFree> kf(g_key_file_new());
    GError* e = nullptr;
    if (!g_key_file_load_from_file(kf.get(), path.c_str(), G_KEY_FILE_NONE, &e)) {
        error = path + ": " + e->message;
        g_error_free(e);
        return false;
    }
    error.clear();
    Reader r(kf.get(), path, error);
    r.text("broker", "host", c.host);
    r.number("broker", "port", 1, 65535, c.port);
    r.flag("broker", "tls", c.tls);
    r.text("broker", "ca-file", c.ca_file);
    r.text("broker", "ca-path", c.ca_path);
    r.text("broker", "cert-file", c.cert_file);
    r.text("broker", "key-file", c.key_file);
    r.text("broker", "username", c.username);
    r.text("broker", "password-file", c.password_file);
    r.number("broker", "keepalive", 5, 3600, c.keepalive);
    r.number("broker", "connect-timeout-ms", 100, 600000, c.connect_timeout_ms);
    r.number("broker", "reconnect-max-ms", 100, 600000, c.reconnect_max_ms);
    r.text("fleet", "device-id", c.device_id);
    r.text("fleet", "topic-prefix", c.topic_prefix);
    r.prefixes("fleet", "allow", c.allow);
    r.prefixes("fleet", "report", c.report);
    r.text("fleet", "broker-parameters", c.broker_parameters);
    r.flag("fleet", "fleet-may-set-broker", c.fleet_may_set_broker);
    // number() writes an int, so the unsigned field passes through a local one; the lower limit of
    // 1 keeps the cast back from meeting a negative value.
    int confirm = static_cast<int>(c.confirm_seconds);
    r.number("fleet", "confirm-seconds", 1, 86400, confirm);
    c.confirm_seconds = static_cast<unsigned>(confirm);
    r.number("fleet", "report-delay-ms", 0, 60000, c.report_delay_ms);
    r.text("fleet", "state-file", c.state_file);
    if (!r.ok())
        return false;

    // Returns false so that each check below can set its message and leave in one statement.
    auto bad = [&](const std::string& what) {
        error = path + ": " + what;
        return false;
    };
    if (c.host.empty())
        return bad("[broker] host is required");
    if (!valid_topic_level(c.device_id))
        return bad("[fleet] device-id is required: 1 to 128 letters, digits, '-', '_' or '.'");
    if (c.topic_prefix.empty() || c.topic_prefix.find_first_of("+#") != std::string::npos ||
        c.topic_prefix.front() == '/' || c.topic_prefix.back() == '/')
        return bad("[fleet] topic-prefix: a topic without wildcards or outer '/'");
    if (!c.broker_parameters.empty() && !valid_prefix(c.broker_parameters))
        return bad("[fleet] broker-parameters: not a dotted name below root");
    if (c.key_file.empty() != c.cert_file.empty())
        return bad("[broker] cert-file and key-file go together");
    // connect_now() looks at the certificate settings only when tls is on, so without this check
    // they would be ignored without a word.
    if (!c.tls && (!c.cert_file.empty() || !c.ca_file.empty() || !c.ca_path.empty()))
        return bad("[broker] certificates are given but tls is off");
    // mosquitto_tls_set needs a CA file or a CA directory.
    if (c.tls && c.ca_file.empty() && c.ca_path.empty())
        c.ca_path = "/etc/ssl/certs";
    // number() refuses 0 in the file, so 0 here means that no port was given.
    if (c.port == 0)
        c.port = c.tls ? 8883 : 1883;
    if (c.state_file.empty())
        return bad("[fleet] state-file must not be empty");
    // Files handed over by the service manager (LoadCredential=) are named relative to it.
    const char* creds = g_getenv("CREDENTIALS_DIRECTORY");
    // With CREDENTIALS_DIRECTORY=/run/creds, "pw" becomes "/run/creds/pw". Absolute paths stay as
    // they are, as do relative ones when the variable is unset.
    for (std::string* f : {&c.password_file, &c.key_file, &c.cert_file})
        if (creds && !f->empty() && (*f)[0] != '/')
            *f = std::string(creds) + "/" + *f;
    return true;
}

// No password file is a success with an empty password, but a file whose first line is empty is an
// error.
bool config_read_password(const Config& c, std::string& password, std::string& error)
{
    password.clear();
    if (c.password_file.empty())
        return true;
    struct stat st {};
    if (stat(c.password_file.c_str(), &st) != 0) {
        error = c.password_file + ": " + std::strerror(errno);
        return false;
    }
    if (st.st_mode & S_IROTH) {
        error = c.password_file + ": readable by every user; refused (chmod o-r)";
        return false;
    }
    char* text = nullptr;
    gsize len = 0;
    GError* e = nullptr;
    if (!g_file_get_contents(c.password_file.c_str(), &text, &len, &e)) {
        error = e->message;
        g_error_free(e);
        return false;
    }
    std::string all(text, len);
    explicit_bzero(text, len);
    g_free(text);
    // Only the first line counts, so "abc\n" gives "abc". Without a line end nl is npos, and
    // substr takes the whole text.
    size_t nl = all.find_first_of("\r\n");
    password = all.substr(0, nl);
    explicit_bzero(all.data(), all.size());
    if (password.empty()) {
        error = c.password_file + ": empty";
        return false;
    }
    return true;
}

} // namespace vt::twin
