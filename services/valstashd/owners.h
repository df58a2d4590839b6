// Owners of what the service holds beyond the GLib objects of src/support/support.h: descriptors,
// main-loop source ids, the main loop and introspection data. Each releases on every path.
#pragma once

#include "support/support.h"

#include <gio/gio.h>
#include <unistd.h>

#include <memory>
#include <utility>

namespace vsd {

// A descriptor, closed when its owner goes.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept
    {
        if (this != &o)
            reset(std::exchange(o.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// The id of a source in the default main context, removed when its owner goes. A source that
// removes itself (returns G_SOURCE_REMOVE) must release() its id first.
class SourceId {
  public:
    SourceId() = default;
    explicit SourceId(guint id) : id_(id) {}
    ~SourceId() { reset(); }
    SourceId(SourceId&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
    SourceId& operator=(SourceId&& o) noexcept
    {
        if (this != &o)
            reset(std::exchange(o.id_, 0));
        return *this;
    }
    SourceId(const SourceId&) = delete;
    SourceId& operator=(const SourceId&) = delete;

    explicit operator bool() const { return id_ != 0; }
    void reset(guint id = 0)
    {
        if (id_)
            g_source_remove(id_);
        id_ = id;
    }
    void release() { id_ = 0; }

  private:
    guint id_ = 0;
};

struct MainLoopUnref {
    void operator()(GMainLoop* l) const { g_main_loop_unref(l); }
};
using MainLoopPtr = std::unique_ptr<GMainLoop, MainLoopUnref>;

struct NodeInfoUnref {
    void operator()(GDBusNodeInfo* i) const { g_dbus_node_info_unref(i); }
};
using NodeInfoPtr = std::unique_ptr<GDBusNodeInfo, NodeInfoUnref>;

struct VariantIterFree {
    void operator()(GVariantIter* i) const { g_variant_iter_free(i); }
};
using VariantIterPtr = std::unique_ptr<GVariantIter, VariantIterFree>;

} // namespace vsd
