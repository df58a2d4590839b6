// What every C++ source of the library needs: owners for GLib and malloc memory and data trees,
// the caller's error slot, the one warning call, the text of a GError and the "LegacyError"
// error domain.
//
// Header only, GLib only: the daemons and the client include it too without linking a module.
#pragma once

#include <glib-object.h>
#include <glib.h>

#include <cstdarg>
#include <cstdlib>
#include <memory>

// The data tree of <vantrel/datarep.h>; named here only for its owner below.
struct Data;

namespace vt {

// Owners. GFree takes any block of g_malloc; Free any block of malloc.
struct GFree {
    void operator()(void* p) const { g_free(p); }
};
struct Free {
    void operator()(void* p) const { std::free(p); }
};
struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct StringFree {
    void operator()(GString* s) const { g_string_free(s, TRUE); }
};
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};

// A data tree and everything in it. The release is found where the owner is used, so a source
// that holds a DataPtr includes <vantrel/datarep.h>; this header names no module.
struct DataFree {
    template <typename T> void operator()(T* d) const { legacy_drep_recursiveClearData(d); }
};

using CharPtr = std::unique_ptr<char, GFree>;
template <typename T> using GPtr = std::unique_ptr<T, GFree>;
template <typename T> using MallocPtr = std::unique_ptr<T, Free>;
template <typename T> using ObjectPtr = std::unique_ptr<T, ObjectUnref>;
using GStringPtr = std::unique_ptr<GString, StringFree>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
using DataPtr = std::unique_ptr<Data, DataFree>;

// The caller's int error out-parameter, or a scratch int of its own when the caller passed none,
// so that the calls below can always store into it.
class ErrSlot {
  public:
    explicit ErrSlot(int* err) : p_(err ? err : &scratch_) {}
    ErrSlot(const ErrSlot&) = delete;
    ErrSlot& operator=(const ErrSlot&) = delete;
    ErrSlot& operator=(int v)
    {
        *p_ = v;
        return *this;
    }
    int get() const { return *p_; }
    int* ptr() const { return p_; }
    operator int*() const { return p_; }

  private:
    int scratch_ = 0;
    int* p_;
};

// A GLib log message without a domain, at the given level.
G_GNUC_PRINTF(2, 3) inline void log_at(GLogLevelFlags level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    g_logv(nullptr, level, fmt, ap);
    va_end(ap);
}

// The library's warnings: GLib's log, no domain, level WARNING.
G_GNUC_PRINTF(1, 2) inline void warn(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    g_logv(nullptr, G_LOG_LEVEL_WARNING, fmt, ap);
    va_end(ap);
}

// The message of an error for a diagnostic: absent when there is no error or it has no message
// (each layer names its own: the registry "", the mapping layer "No error returned").
inline const char* error_text(const GError* error, const char* absent)
{
    return error && error->message ? error->message : absent;
}

// The name of the error domain of every GError the library reports.
inline constexpr const char* kErrorDomainName = "LegacyError";

// The "LegacyError" quark (registered on first use; GLib makes this safe from any thread).
inline GQuark legacy_error_quark()
{
    return g_quark_from_static_string(kErrorDomainName);
}

} // namespace vt
