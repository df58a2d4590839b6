// Capture of GLib log messages (g_log): installs itself as GLib's default handler for its
// lifetime and records the level (flags removed; 256 is the first user level) and the message.
#pragma once

#include <glib.h>

#include <mutex>
#include <string>
#include <vector>

namespace vt::harness {

inline constexpr unsigned kLogLevelUser = 1u << G_LOG_LEVEL_USER_SHIFT; // 256

struct GlibLogEntry {
    unsigned level = 0;
    std::string domain; // empty for no domain
    std::string message;
};

class GlibLogCapture {
  public:
    GlibLogCapture();
    ~GlibLogCapture();
    GlibLogCapture(const GlibLogCapture&) = delete;
    GlibLogCapture& operator=(const GlibLogCapture&) = delete;

    std::vector<GlibLogEntry> entries() const;
    bool contains(unsigned level, const std::string& message) const;
    size_t count(unsigned level, const std::string& message) const;
    void clear();

  private:
    static void handler(const gchar* domain, GLogLevelFlags level, const gchar* message,
                        gpointer self);
    mutable std::mutex mu_;
    std::vector<GlibLogEntry> entries_;
    GLogFunc previous_ = nullptr;
    gpointer previous_data_ = nullptr;
};

} // namespace vt::harness
