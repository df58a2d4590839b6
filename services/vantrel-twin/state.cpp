// The versions a device has handled, kept across restarts: without them a retained or
// redelivered desired document would be applied a second time after every reconnect. A key
// file, replaced whole and durably (GLib writes a temporary file, fsyncs and renames it).
#include "twin.h"

#include <glib.h>

#include <memory>

namespace vt::twin {
namespace {

struct KeyFileFree {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};

// An absent key is no fault: out keeps what the caller put there. state_load resets the whole
// state first, so a missing key reads as 0. A key that is there but holds no unsigned number gives
// false and "KEY: reason", to which state_load adds the path in front.
bool get_u64(GKeyFile* kf, const char* key, uint64_t& out, std::string& error)
{
    if (!g_key_file_has_key(kf, "versions", key, nullptr))
        return true;
    GError* e = nullptr;
    guint64 v = g_key_file_get_uint64(kf, "versions", key, &e);
    if (e) {
        error = std::string(key) + ": " + e->message;
        g_error_free(e);
        return false;
    }
    out = v;
    return true;
}

} // namespace

bool state_load(const std::string& path, State& s, std::string& error)
{
    s = State{};
    if (!g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
        return true;
    std::unique_ptr<GKeyFile, KeyFileFree> kf(g_key_file_new());
    GError* e = nullptr;
    if (!g_key_file_load_from_file(kf.get(), path.c_str(), G_KEY_FILE_NONE, &e)) {
        error = path + ": " + e->message;
        g_error_free(e);
        return false;
    }
    if (!get_u64(kf.get(), "seen", s.seen, error) ||
        !get_u64(kf.get(), "applied", s.applied, error) ||
        !get_u64(kf.get(), "pending-version", s.pending_version, error) ||
        !get_u64(kf.get(), "pending-id", s.pending_id, error) ||
        !get_u64(kf.get(), "last-version", s.last.version, error)) {
        error = path + ": " + error;
        return false;
    }
    // The two texts are read leniently: a null from GLib leaves the empty default in place and
    // sets no error. The string returned belongs to this code, and g_free takes null too.
    for (auto [key, out] :
         {std::pair{"last-result", &s.last.result}, std::pair{"last-reason", &s.last.reason}}) {
        char* v = g_key_file_get_string(kf.get(), "versions", key, nullptr);
        if (v)
            *out = v;
        g_free(v);
    }
    // Neither version may be above the highest one seen; equal is allowed. With seen 7, applied 7
    // and pending 0 pass, while applied 8 is refused. The state has been filled by then, so a
    // caller must not use it after false.
    if (s.applied > s.seen || s.pending_version > s.seen) {
        error = path + ": versions out of order";
        return false;
    }
    return true;
}

// The refused list of the last outcome is not written: after a restart the outcome has its
// version, result and reason, and no refusals.
bool state_save(const std::string& path, const State& s, std::string& error)
{
    std::unique_ptr<GKeyFile, KeyFileFree> kf(g_key_file_new());
    g_key_file_set_uint64(kf.get(), "versions", "seen", s.seen);
    g_key_file_set_uint64(kf.get(), "versions", "applied", s.applied);
    g_key_file_set_uint64(kf.get(), "versions", "pending-version", s.pending_version);
    g_key_file_set_uint64(kf.get(), "versions", "pending-id", s.pending_id);
    g_key_file_set_uint64(kf.get(), "versions", "last-version", s.last.version);
    g_key_file_set_string(kf.get(), "versions", "last-result", s.last.result.c_str());
    g_key_file_set_string(kf.get(), "versions", "last-reason", s.last.reason.c_str());
    gsize len = 0;
    gchar* text = g_key_file_to_data(kf.get(), &len, nullptr);
    GError* e = nullptr;
    gboolean ok =
        g_file_set_contents_full(path.c_str(), text, static_cast<gssize>(len),
                                 static_cast<GFileSetContentsFlags>(G_FILE_SET_CONTENTS_CONSISTENT |
                                                                    G_FILE_SET_CONTENTS_DURABLE),
                                 0600, &e);
    g_free(text);
    if (!ok) {
        error = e->message;
        g_error_free(e);
        return false;
    }
    return true;
}

} // namespace vt::twin
