/*
 * Collects GLib messages by installing a static function as the default log handler, with the
 * object as its data pointer. The entries are guarded by mu_, as messages can come from several
 * threads.
 */
#include "harness/glib_log_capture.h"

namespace vt::harness {

GlibLogCapture::GlibLogCapture()
{
    previous_ = g_log_set_default_handler(&GlibLogCapture::handler, this);
    previous_data_ = nullptr;
}

GlibLogCapture::~GlibLogCapture()
{
    g_log_set_default_handler(previous_, previous_data_);
}

void GlibLogCapture::handler(const gchar* domain, GLogLevelFlags level, const gchar* message,
                             gpointer self)
{
    auto* c = static_cast<GlibLogCapture*>(self);
    std::lock_guard lock(c->mu_);
    // With the flags masked off, a fatal warning compares equal to a plain one. Null strings
    // become empty because std::string cannot be built from null.
    c->entries_.push_back(
        {static_cast<unsigned>(level) & ~unsigned(G_LOG_FLAG_RECURSION | G_LOG_FLAG_FATAL),
         domain ? domain : "", message ? message : ""});
}

std::vector<GlibLogEntry> GlibLogCapture::entries() const
{
    std::lock_guard lock(mu_);
    return entries_;
}

size_t GlibLogCapture::count(unsigned level, const std::string& message) const
{
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (auto& e : entries_)
        if (e.level == level && e.message == message)
            ++n;
    return n;
}

// count() locks mu_, which is not recursive, so it must not be held here.
bool GlibLogCapture::contains(unsigned level, const std::string& message) const
{
    return count(level, message) > 0;
}

void GlibLogCapture::clear()
{
    std::lock_guard lock(mu_);
    entries_.clear();
}

} // namespace vt::harness
