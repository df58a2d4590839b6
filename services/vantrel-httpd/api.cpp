// Routing and request bodies of the HTTP API (api.h).
#include "api.h"

#include "common/json.h"

#include <vantrel/changeset.h>

namespace vt::httpd {

namespace {

constexpr size_t kMaxName = 2000;
// Counts the entries of create, set and delete together. The error text in parse_changeset spells
// the number out, so the two change together.
constexpr size_t kMaxEntries = 1024;
const vt::tools::JsonLimits kLimits{kMaxBody, 8};

bool starts_with(std::string_view s, std::string_view p)
{
    // substr clamps the length, so an s shorter than p compares unequal instead of reading past
    // its end.
    return s.substr(0, p.size()) == p;
}

Route with(Call c, std::string_view target = {})
{
    // The copy keeps the Route usable after the request's path is gone.
    return Route{c, std::string(target)};
}

bool parse_object(std::string_view body, vt::tools::JsonValue& doc, std::string& error)
{
    if (!vt::tools::parse_json(body, doc, error, kLimits))
        return false;
    if (!doc.is_object()) {
        error = "the body is not a JSON object";
        return false;
    }
    return true;
}

// A missing member and one of another type give the same error. out changes only on success, but a
// caller that reads several members may have the earlier ones filled when a later one fails.
bool string_member(const vt::tools::JsonValue& doc, std::string_view key, std::string& out,
                   std::string& error)
{
    const auto* v = doc.find(key);
    if (!v || !v->is_string()) {
        error = std::string("\"") + std::string(key) + "\" must be a string";
        return false;
    }
    out = v->text;
    return true;
}

bool checked_name(const std::string& name, std::string& error)
{
    if (valid_name(name))
        return true;
    error = "not a parameter name: " + name;
    return false;
}

} // namespace

bool valid_name(std::string_view name)
{
    if (name.empty() || name.size() > kMaxName)
        return false;
    // Leaves the bytes '!' to '~'. A slash passes, so a name in a request path may have several
    // parts. Bytes from 0x80 up fail the second test, which rules out UTF-8.
    for (unsigned char c : name)
        if (c <= ' ' || c >= 0x7F)
            return false;
    return true;
}

bool valid_static_path(std::string_view path)
{
    if (path.empty() || path.size() > 255 || path.front() == '/')
        return false;
    size_t start = 0;
    // The test is <= so that a trailing slash still yields a last, empty part: in "css/" the part
    // "css" moves start to 4, which is the size, and the empty part there is refused. In
    // "css/a.js" start ends at 9, past the size of 8.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(start, end - start);
        // Refusing a leading dot covers ".", ".." and hidden files in one test. An empty part
        // comes from a double or trailing slash.
        if (part.empty() || part.front() == '.')
            return false;
        for (unsigned char c : part)
            if (c <= ' ' || c >= 0x7F || c == '\\')
                return false;
        start = end + 1;
    }
    return true;
}

// The path is settled before the method: an unknown path or a malformed target gives NotFound
// whatever the method, and BadMethod is left for a path that exists. HEAD is routed as GET.
Route route(std::string_view method, std::string_view path)
{
    const bool get = method == "GET" || method == "HEAD";
    const bool post = method == "POST";
    if (!starts_with(path, kApiPrefix)) {
        if (path == "/" || path == "/index.html")
            return get ? with(Call::Static, "index.html") : with(Call::BadMethod);
        if (starts_with(path, "/static/")) {
            const std::string_view file = path.substr(8);
            if (!valid_static_path(file))
                return with(Call::NotFound);
            return get ? with(Call::Static, file) : with(Call::BadMethod);
        }
        return with(Call::NotFound);
    }
    const std::string_view rest = path.substr(kApiPrefix.size());
    if (rest == "login")
        return post ? with(Call::Login) : with(Call::BadMethod);
    if (rest == "logout")
        return post ? with(Call::Logout) : with(Call::BadMethod);
    if (rest == "events")
        return get ? with(Call::Events) : with(Call::BadMethod);
    if (rest == "changesets")
        return post ? with(Call::PostChangeSet) : with(Call::BadMethod);
    if (starts_with(rest, "changesets/")) {
        const std::string_view tail = rest.substr(11);
        const size_t slash = tail.find('/');
        // slash is also the id's length, so an id has 1 to 16 hex digits, as many as 64 bits can
        // need. "changesets/1f/confirm" leaves the tail "1f/confirm", slash 2, id "1f" and verb
        // "confirm". Anything after the verb makes it NotFound.
        if (slash == std::string_view::npos || slash == 0 || slash > 16)
            return with(Call::NotFound);
        const std::string_view id = tail.substr(0, slash), verb = tail.substr(slash + 1);
        for (char c : id)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
                return with(Call::NotFound);
        if (verb != "confirm" && verb != "cancel")
            return with(Call::NotFound);
        if (!post)
            return with(Call::BadMethod);
        return with(verb == "confirm" ? Call::Confirm : Call::Cancel, id);
    }
    if (starts_with(rest, "values/")) {
        // The whole rest is the name, so slashes do not split it. A bare "values/" gives an empty
        // name and so NotFound.
        const std::string_view name = rest.substr(7);
        if (!valid_name(name))
            return with(Call::NotFound);
        if (get)
            return with(Call::GetValues, name);
        return method == "PUT" ? with(Call::PutValue, name) : with(Call::BadMethod);
    }
    if (starts_with(rest, "schema/")) {
        const std::string_view name = rest.substr(7);
        if (!valid_name(name))
            return with(Call::NotFound);
        return get ? with(Call::Schema, name) : with(Call::BadMethod);
    }
    return with(Call::NotFound);
}

bool parse_login(std::string_view body, std::string& user, std::string& password,
                 std::string& error)
{
    vt::tools::JsonValue doc;
    if (!parse_object(body, doc, error) || !string_member(doc, "user", user, error) ||
        !string_member(doc, "password", password, error))
        return false;
    // A user name is printable (it goes into the log), a password any text without NUL.
    bool printable = !user.empty() && user.size() <= 256;
    // Bytes from 0x80 up pass, unlike in valid_name, so a user name may be UTF-8.
    for (unsigned char c : user)
        printable = printable && c > ' ' && c != 0x7F;
    // An empty user name fails here, an empty password does not.
    if (!printable || password.size() > 4096 || password.find('\0') != std::string::npos) {
        error = "no such user name or password";
        return false;
    }
    return true;
}

// Members other than "value" are ignored, and the value may be empty. Only a JSON string is taken:
// "3" passes where a bare 3 fails.
bool parse_put(std::string_view body, std::string& value, std::string& error)
{
    vt::tools::JsonValue doc;
    if (!parse_object(body, doc, error) || !string_member(doc, "value", value, error))
        return false;
    if (value.find('\0') != std::string::npos) {
        error = "a value holds no NUL";
        return false;
    }
    return true;
}

// Flattens the body into one run of fields: "c" with group, template and instance, "s" with name
// and value, "d" with a name. No separator is needed, as an entry's first field tells how many
// follow. The order is create, set, delete, whatever the order in the body. On false the outputs
// may be partly filled and must not be used.
bool parse_changeset(std::string_view body, Message& entries, bool& confirmed, unsigned& seconds,
                     std::string& error)
{
    entries.clear();
    confirmed = false;
    seconds = 0;
    vt::tools::JsonValue doc;
    if (!parse_object(body, doc, error))
        return false;
    // A misspelt member is refused rather than skipped, or the request would be carried out in
    // part without notice.
    for (const auto& key : doc.keys)
        if (key != "set" && key != "create" && key != "delete" && key != "confirm_seconds") {
            error = "unknown member \"" + key + "\"";
            return false;
        }
    size_t count = 0;
    if (const auto* create = doc.find("create")) {
        if (!create->is_array()) {
            error = "\"create\" must be an array";
            return false;
        }
        for (const auto& c : create->items) {
            std::string group, templ, instance;
            if (!c.is_object()) {
                error = "\"create\" holds objects";
                return false;
            }
            if (!string_member(c, "group", group, error) ||
                !string_member(c, "template", templ, error) || !checked_name(group, error))
                return false;
            // An absent or null instance stays an empty string, which still goes out as a field so
            // that a "c" entry has four.
            if (const auto* inst = c.find("instance")) {
                if (inst->type == vt::tools::JsonValue::Type::Number ||
                    inst->type == vt::tools::JsonValue::Type::String)
                    instance = inst->text;
                else if (inst->type != vt::tools::JsonValue::Type::Null) {
                    error = "\"instance\" must be a number";
                    return false;
                }
            }
            // "I3" as the listings write it, or 3.
            if (!instance.empty() && (instance[0] == 'I' || instance[0] == 'i'))
                instance.erase(0, 1);
            // At most five digits. The text of a JSON number is tested too, so a sign, a point or
            // an exponent is refused.
            for (char ch : instance)
                if (ch < '0' || ch > '9' || instance.size() > 5) {
                    error = "\"instance\" must be a number";
                    return false;
                }
            entries.insert(entries.end(), {"c", group, templ, instance});
            ++count;
        }
    }
    if (const auto* set = doc.find("set")) {
        if (!set->is_object()) {
            error = "\"set\" must be an object";
            return false;
        }
        for (size_t i = 0; i < set->keys.size(); ++i) {
            if (!checked_name(set->keys[i], error))
                return false;
            if (!set->items[i].is_string() || set->items[i].text.find('\0') != std::string::npos) {
                error = "the value of " + set->keys[i] + " must be a string";
                return false;
            }
            entries.insert(entries.end(), {"s", set->keys[i], set->items[i].text});
            ++count;
        }
    }
    if (const auto* del = doc.find("delete")) {
        if (!del->is_array()) {
            error = "\"delete\" must be an array";
            return false;
        }
        for (const auto& d : del->items) {
            if (!d.is_string() || !checked_name(d.text, error)) {
                if (error.empty())
                    error = "\"delete\" holds names";
                return false;
            }
            entries.insert(entries.end(), {"d", d.text});
            ++count;
        }
    }
    // A body with only confirm_seconds, or with empty containers, ends here.
    if (count == 0) {
        error = "the change set is empty";
        return false;
    }
    if (count > kMaxEntries) {
        error = "more than 1024 entries";
        return false;
    }
    if (const auto* cs = doc.find("confirm_seconds")) {
        const std::string& t = cs->text;
        unsigned long v = 0;
        // At most six characters, all tested as digits before std::stoul runs, so the conversion
        // cannot throw or overflow.
        bool ok = cs->type == vt::tools::JsonValue::Type::Number && !t.empty() && t.size() <= 6;
        for (char ch : t)
            ok = ok && ch >= '0' && ch <= '9';
        if (ok)
            v = std::stoul(t);
        if (!ok || v > VANTREL_CHANGESET_CONFIRM_MAX) {
            error = "\"confirm_seconds\" must be a number from 0 to 86400";
            return false;
        }
        // Set for 0 as well, so the caller can tell a given 0 from a body without the member; both
        // leave seconds at 0.
        confirmed = true;
        seconds = static_cast<unsigned>(v);
    }
    return true;
}

} // namespace vt::httpd
