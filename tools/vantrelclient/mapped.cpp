// Writes of mapped parameters, and the causes of failed mapped reads.
//
// The front reports most failures of the mapped path as VANTREL_ERR_FAILED, and an integer
// that the cache client moved into its range as VANTREL_ERR_VALUE, as if nothing had been
// written. The client therefore makes a mapped write itself, through the registry's cache
// requests (legacymapping_set_property, legacymapping_set_dyn_param), under the registry lock and
// with the same access check as the mapping layer: the GError they leave carries the cache
// service's own code, from which the cause gets the exit status that the same cause has on the
// legacy side. What the cache client refuses before anything is sent (a bool word, a number that
// does not parse, text that is not UTF-8) is checked here first, so that the message can say
// what would be accepted; the range of an integer is checked by the library's own
// legacy_drep_verifyIntSetting, which tells the correction the cache client is about to make.
#include "backends.h"
#include "client.h"

#include "cache/wire.h"

#include <vantrel/auth.h>
#include <vantrel/cache.h>
#include <vantrel/mapping.h>
#include <vantrel/registry.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vtc {
namespace {

struct RegistryLock {
    RegistryLock() { legacymapping_lock(); }
    ~RegistryLock() { legacymapping_unlock(); }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;
};

// A whole decimal number in the range of an int, as the cache client reads one (leading blanks
// and a sign accepted, the empty text is 0).
bool parse_int(const std::string& text, int& out)
{
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    out = static_cast<int>(v);
    return true;
}

// The instance number of a parameter of a dynamic group, as the mapping layer reads it: the
// digits right after the group's full name in the absolute name; -1 when there are none.
int instance_of(Mapping* m, const std::string& name)
{
    const std::string absolute =
        name == "root" || name.rfind("root.", 0) == 0 ? name : "root." + name;
    const size_t pos = vt::GStringPtr(node_get_full_group_name(mapping_get_parent_node(m)))->len;
    if (pos >= absolute.size() || !g_ascii_isdigit(absolute[pos]))
        return -1;
    long long n = 0;
    for (size_t i = pos; i < absolute.size() && g_ascii_isdigit(absolute[i]) && n <= INT_MAX; ++i)
        n = n * 10 + (absolute[i] - '0');
    return n <= INT_MAX ? static_cast<int>(n) : -1;
}

const char* option_text(Mapping* m, const char* option)
{
    return option_get_value(mapping_get_legacy_options(m), option);
}

bool may_write(unsigned uid, const char* access)
{
    if (uid == 0)
        return true;
    GList* groups = auth_get_grouplist_for_uid(uid);
    const bool ok = auth_verify_access(VANTREL_ACCESS_WRITE, access ? access : "", groups) != 0;
    g_list_free_full(groups, g_free);
    return ok;
}

// Whether an access-control text gives the write right to nobody: neither to everybody nor to
// any group it names. Each entry is asked of the library's own check.
bool nobody_may_write(const char* access)
{
    if (!access)
        return true;
    if (auth_verify_access(VANTREL_ACCESS_WRITE, access, nullptr))
        return false;
    struct StrvFree {
        void operator()(gchar** v) const { g_strfreev(v); }
    };
    const std::unique_ptr<gchar*, StrvFree> entries(g_strsplit(access, ";", -1));
    for (gchar** e = entries.get(); *e; ++e) {
        const char* colon = std::strchr(*e, ':');
        if (!colon || colon == *e)
            continue;
        std::string group(*e, static_cast<size_t>(colon - *e));
        GList one{};
        one.data = group.data();
        if (auth_verify_access(VANTREL_ACCESS_WRITE, access, &one))
            return false;
    }
    return true;
}

bool is_legacy_error(const GError* e, int code)
{
    return e && e->domain == vt::legacy_error_quark() && e->code == code;
}

} // namespace

std::string describe_correction(const std::string& bounds, int given, int written)
{
    // The allowed span, as the library's check itself places INT_MIN and INT_MAX.
    int lo = INT_MIN, hi = INT_MAX;
    const bool has_lo = legacy_drep_verifyIntSetting(bounds.c_str(), &lo) != 0;
    const bool has_hi = legacy_drep_verifyIntSetting(bounds.c_str(), &hi) != 0;
    const std::string g = std::to_string(given), w = std::to_string(written);
    std::string where;
    if (has_lo && has_hi && given < lo)
        where = "below " + std::to_string(lo) + ".." + std::to_string(hi);
    else if (has_lo && has_hi && given > hi)
        where = "above " + std::to_string(lo) + ".." + std::to_string(hi);
    else if (has_lo && given < lo)
        where = "below the minimum " + std::to_string(lo);
    else if (has_hi && given > hi)
        where = "above the maximum " + std::to_string(hi);
    else
        where = "outside " + bounds;
    return g + " is " + where + ": " + w + " was written";
}

int set_mapped(Client& c, const std::string& name, const std::string& value)
{
    if (require_backend(c, Backend::Mapped) != kExitOk)
        return kExitNoDaemon;
    std::string refused; // why the value cannot be sent, in the words of its type
    std::string corrected;
    bool read_only = false;
    GError* error = nullptr;
    int ok = 0;
    {
        RegistryLock lock;
        Mapping* m = legacymapping_lookup(name.c_str());
        if (!m)
            return c.fail(VANTREL_ERR_NOT_FOUND, Subject::Parameter, name);
        const char* access = option_text(m, "accessControl");
        if (!may_write(c.options.uid, access))
            return c.fail(VANTREL_ERR_ACCESS, Subject::Parameter, name);
        read_only = nobody_may_write(access);
        Property* property = mapping_get_property(m);
        const int instance = property ? -1 : instance_of(m, name);
        if (!property && instance < 0) {
            c.error(error_message(VANTREL_ERR_NOT_FOUND, Subject::Parameter, name) +
                    " (a parameter of a dynamic group is named with its instance, e.g. " +
                    vt::GStringPtr(node_get_full_group_name(mapping_get_parent_node(m)))->str +
                    "0." + text_of(mapping_get_name(m)) + ")");
            return kExitNotFound;
        }
        ValueType* type = property ? property_get_type(property) : nullptr;
        if (!type)
            type = mapping_get_type(m);
        const char* bounds = option_text(m, "type");
        int number = 0;
        const bool text_kind =
            type && (type->kind == TYPE_STRING || type->kind == TYPE_STRING_UTF8);
        const bool numeric = type && (type->kind == TYPE_INT ||
                                      (text_kind && bounds && std::strstr(bounds, "int:")));
        if (type && type->kind == TYPE_BOOL) {
            vt::CharPtr yes(property ? property_get_truevalue(property) : mapping_get_truevalue(m));
            vt::CharPtr no(property ? property_get_falsevalue(property)
                                    : mapping_get_falsevalue(m));
            if (g_ascii_strcasecmp(value.c_str(), text_of(yes.get()).c_str()) != 0 &&
                g_ascii_strcasecmp(value.c_str(), text_of(no.get()).c_str()) != 0)
                refused = "accepted: " + text_of(yes.get()) + " or " + text_of(no.get());
        } else if (type && type->kind == TYPE_STRING_UTF8 &&
                   !g_utf8_validate(value.c_str(), -1, nullptr)) {
            refused = "not valid UTF-8";
        } else if (numeric && !parse_int(value, number)) {
            refused = "not a whole number";
        } else if (numeric && bounds) {
            int nearest = number;
            if (legacy_drep_verifyIntSetting(bounds, &nearest) != 0)
                corrected = describe_correction(bounds, number, nearest);
        }
        if (refused.empty())
            ok = property ? legacymapping_set_property(m, property, value.c_str(),
                                                       mapping_get_sync_method(m), &error)
                          : legacymapping_set_dyn_param(m, instance, value.c_str(), &error);
    }
    if (!refused.empty()) {
        c.error(error_message(VANTREL_ERR_VALUE, Subject::Parameter, name) + " (" + refused + ")");
        return kExitTypeRefused;
    }
    vt::ErrorPtr owned(error);
    if (ok)
        return kExitOk;
    if (is_legacy_error(error, vt::cache::kErrValue) && !corrected.empty()) {
        c.error(corrected);
        return kExitCorrected;
    }
    return fail_mapped(c, error, name, read_only, true);
}

int fail_mapped(Client& c, const GError* error, const std::string& name, bool read_only, bool tell)
{
    const std::string said = vt::error_text(error, "no error returned");
    int code = VANTREL_ERR_FAILED;
    if (error && error->domain == vt::legacy_error_quark()) {
        switch (error->code) {
        case vt::cache::kErrValue:
            code = VANTREL_ERR_VALUE;
            break;
        case vt::cache::kErrNotFound:
            code = VANTREL_ERR_NOT_FOUND;
            break;
        case vt::cache::kErrAccessDenied:
            code = VANTREL_ERR_ACCESS;
            break;
        case vt::cache::kErrValueRefused:
            // A service refuses any write of a parameter that its mapping lets nobody change.
            code = read_only ? VANTREL_ERR_SET_REFUSED : VANTREL_ERR_VALUE;
            break;
        case vt::cache::kErrCannotCreate:
            code = VANTREL_ERR_CANNOT_CREATE;
            break;
        default:
            break;
        }
    }
    const int status = c.fail(code, Subject::Parameter, name);
    if (tell)
        c.note("the configuration cache service said: " + said);
    return status;
}

std::string mapped_instance_prefix(const std::string& group)
{
    RegistryLock lock;
    Node* node = legacymapping_get_dyn_node_from_legacy_name(group.c_str());
    return node ? vt::GStringPtr(node_get_group_name(node))->str : "";
}

int explain_mapped_read(Client& c, const std::string& name)
{
    GError* error = nullptr;
    {
        RegistryLock lock;
        Mapping* m = legacymapping_lookup(name.c_str());
        if (!m)
            return c.fail(VANTREL_ERR_FAILED, Subject::Parameter, name);
        char* value = nullptr;
        int ok = 0;
        if (Property* p = mapping_get_property(m)) {
            ok = legacymapping_get_property(p, &value, &error);
        } else if (const int instance = instance_of(m, name); instance >= 0) {
            ok = legacymapping_get_dyn_param(m, instance, &value, &error);
        } else {
            return c.fail(VANTREL_ERR_NOT_FOUND, Subject::Parameter, name);
        }
        g_free(value);
        if (ok) // it answers now: whatever failed before has passed
            return c.fail(VANTREL_ERR_FAILED, Subject::Parameter, name);
    }
    // The library has said what the service answered; only the cause is left to tell.
    vt::ErrorPtr owned(error);
    return fail_mapped(c, error, name, false, false);
}

} // namespace vtc
