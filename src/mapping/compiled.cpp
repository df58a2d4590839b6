// The compiled forms of the mapping directories, read into a tree. A form holds the finished
// tree of its directory's files (and, for the writable directory, of both directories) and the
// warnings their reading logged; building the records from it costs no XML parsing and the
// same records and messages result. Which form is usable, and which of its trees, is decided by
// comparing each directory with the signature the form holds and by trying the restricted files
// (compiled_form.h); anything in doubt falls back to the files themselves.
//
// The records are made with the same allocations and the same interning as the reader makes, so
// that the rest of the library sees an ordinary tree: either all at once, or the groups at once
// and the parameters of each group (nearly all of a tree's records) when a lookup, a listing or
// the reader (parsing the writable directory on top, during the load) first reaches the group.
// After the load a made group is never changed again, so what was handed out stays valid as
// long as the tree.
#include "mapping/compiled.h"

#include "mapping/internal.h"
#include "support/support.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace vt::mapping {

namespace {

using namespace form;

std::atomic<unsigned> builds{0};

// The interned texts, DbusInfos and types of one tree, made on first use.
class Interned {
  public:
    explicit Interned(const TreeView& t)
        : t_(t), texts_(t.offsets.count, nullptr), dbus_(t.dbus.count, nullptr),
          bools_(t.bools.count, nullptr)
    {
    }

    const char* text(uint32_t i)
    {
        if (i == kNone)
            return nullptr;
        if (!texts_[i])
            texts_[i] = strcache_dup(t_.text(i));
        return texts_[i];
    }

    DbusInfo* dbus(uint32_t i)
    {
        if (!dbus_[i]) {
            const DbusRec& r = t_.dbus[i];
            dbus_[i] = dbus_info_new(text(r.name), text(r.object), text(r.interface));
        }
        return dbus_[i];
    }

    ValueType* type(uint32_t code)
    {
        switch (code) {
        case kNone:
            return nullptr;
        case kTypeInt:
            return int_type_new();
        case kTypeString:
            return string_type_new();
        case kTypeStringUtf8:
            return string_utf8_type_new();
        default:
            break;
        }
        const uint32_t k = code - kTypeBool;
        if (!bools_[k])
            bools_[k] = bool_type_new(text(t_.bools[k].truevalue), text(t_.bools[k].falsevalue));
        return bools_[k];
    }

    Method* method(uint32_t i)
    {
        if (i == kNone)
            return nullptr;
        auto* m = g_new(Method, 1);
        m->dbus_info = dbus(t_.methods[i].dbus_info);
        m->name = text(t_.methods[i].name);
        return m;
    }

  private:
    const TreeView& t_;
    std::vector<const char*> texts_;
    std::vector<DbusInfo*> dbus_;
    std::vector<ValueType*> bools_;
};

// A list in the stored order, from the records of [first, first + count).
template <typename Make> GSList* list_of(size_t first, uint32_t count, Make&& make)
{
    GSList* list = nullptr;
    for (size_t k = first + count; k > first; --k)
        list = g_slist_prepend(list, make(k - 1));
    return list;
}

} // namespace

unsigned form_builds()
{
    return builds.load();
}

// The records of one tree: every group made at once with its methods, options and children;
// the parameters of a group (its mappings with their properties, sync methods and options) when
// build() first reaches it. What is made is what the eager build made, record for record, so a
// group built late equals one built at once.
class GroupBuilder {
  public:
    GroupBuilder(Node* root, const TreeView& t) : t_(t), in_(t), starts_(t.nodes.count)
    {
        builds.fetch_add(1);
        std::vector<Node*>& nodes = nodes_;
        nodes.assign(t.nodes.count, nullptr);
        size_t next_option = 0, next_mapping = 0;
        pending_.reserve(t.nodes.count);
        for (size_t i = 0; i < t.nodes.count; ++i) {
            const NodeRec& r = t.nodes[i];
            Node* n = i == 0 ? root : node_new(t.text(r.name), nodes[r.parent]);
            nodes[i] = n;
            n->create_method = in_.method(r.methods[0]);
            n->delete_method = in_.method(r.methods[1]);
            n->get_method = in_.method(r.methods[2]);
            n->set_method = in_.method(r.methods[3]);
            n->list_method = in_.method(r.methods[4]);
            n->sync_method = in_.method(r.methods[5]);
            n->legacy_options = options(next_option, r.option_count);
            next_option += r.option_count;
            // Each mapping's options follow it in the form.
            starts_[i] = {uint32_t(next_mapping), uint32_t(next_option)};
            for (uint32_t j = 0; j < r.mapping_count; ++j)
                next_option += t.mappings[next_mapping++].option_count;
            if (r.mapping_count > 0)
                pending_.emplace(n, uint32_t(i));
        }
        // Children in the stored order: each node is put in front of its later siblings.
        for (size_t i = t.nodes.count; i > 1; --i) {
            Node* parent = nodes[t.nodes[i - 1].parent];
            parent->children = g_slist_prepend(parent->children, nodes[i - 1]);
        }
        for (size_t i = 0; i < t.messages.count; ++i)
            g_log(nullptr, GLogLevelFlags(t.messages[i].level), "%s", t.text(t.messages[i].text));
    }

    size_t pending() const { return pending_.size(); }

    // Makes the mappings of n when they are still to be made; true when it made them.
    bool build(Node* n)
    {
        auto it = pending_.find(n);
        if (it == pending_.end())
            return false;
        const uint32_t i = it->second;
        pending_.erase(it);
        const NodeRec& r = t_.nodes[i];
        size_t next_mapping = starts_[i].mapping, next_option = starts_[i].option;
        std::vector<Mapping*> made;
        made.reserve(r.mapping_count);
        for (uint32_t j = 0; j < r.mapping_count; ++j) {
            const MappingRec& mr = t_.mappings[next_mapping++];
            auto* m = g_new0(Mapping, 1);
            m->parent = n;
            m->name = in_.text(mr.name);
            m->legacy_name = in_.text(mr.legacy_name);
            m->type = in_.type(mr.type);
            if (mr.property_type != kNone) {
                auto* p = g_new(Property, 1);
                p->type = in_.type(mr.property_type);
                p->dbus_info = in_.dbus(mr.property_dbus);
                p->name = in_.text(mr.property_name);
                p->cacheable = int(mr.cacheable);
                m->property = p;
            }
            m->sync_method = in_.method(mr.sync_method);
            m->legacy_options = options(next_option, mr.option_count);
            next_option += mr.option_count;
            made.push_back(m);
        }
        GSList* list = nullptr;
        for (auto m = made.rbegin(); m != made.rend(); ++m)
            list = g_slist_prepend(list, *m);
        n->mappings = list;
        return true;
    }

    // Makes every group still to be made, calling built(n) after each (when given).
    void build_all(void (*built)(Node*))
    {
        for (Node* n : nodes_)
            if (build(n) && built)
                built(n);
    }

  private:
    struct Start {
        uint32_t mapping; // the group's first mapping record
        uint32_t option;  // the first option record of its first mapping
    };

    GSList* options(size_t first, uint32_t count)
    {
        return list_of(first, count, [&](size_t k) {
            auto* o = g_new(Option, 1);
            o->name = in_.text(t_.options[k].name);
            o->value = in_.text(t_.options[k].value);
            return o;
        });
    }

    const TreeView& t_;
    Interned in_;
    std::vector<Start> starts_;
    std::vector<Node*> nodes_;                    // by node record
    std::unordered_map<Node*, uint32_t> pending_; // group -> its node record
};

namespace {

struct Form {
    FormView view;
    ~Form() { form::close(view); }
};

// The groups of the loaded tree that are still to be made, with the form they are made from
// (kept mapped until the tree is freed). At most one tree exists at a time (mapping.h); the
// registry lock guards this as it guards the tree.
struct Pending {
    Form form;
    std::unique_ptr<GroupBuilder> builder;
};
Pending* pending = nullptr;

} // namespace

void build_from_form(Node* root, const TreeView& t)
{
    GroupBuilder b(root, t);
    b.build_all(nullptr);
}

bool build_group(Node* node)
{
    if (!pending || !node)
        return false;
    const bool made = pending->builder->build(node);
    if (pending->builder->pending() == 0)
        forget_pending_groups();
    return made;
}

void build_all_groups(void (*built)(Node*))
{
    if (!pending)
        return;
    pending->builder->build_all(built);
    forget_pending_groups();
}

size_t pending_groups()
{
    return pending ? pending->builder->pending() : 0;
}

void forget_pending_groups()
{
    delete pending;
    pending = nullptr;
}

namespace {
thread_local int reader_makes = 0;
} // namespace

ReaderMakesGroups::ReaderMakesGroups()
{
    ++reader_makes;
}

ReaderMakesGroups::~ReaderMakesGroups()
{
    --reader_makes;
}

bool reader_makes_groups()
{
    return reader_makes > 0;
}

namespace {

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Maps and checks the form of the open directory dirfd.
bool open_form(int dirfd, uint32_t which, Form& f)
{
    GVariant* v = map_form(dirfd);
    if (!v)
        return false;
    const bool ok = form::open(v, f.view) && f.view.which == which;
    g_variant_unref(v);
    return ok;
}

// A directory compared with its signature: which trees of the form it allows.
struct DirMatch {
    bool all = false;          // the tree of all files
    bool public_files = false; // the tree of the unrestricted files
};

DirMatch compare(const FormView& f, const Table<SigEntry>& sig, int dirfd)
{
    bool any_restricted = false;
    for (size_t i = 0; i < sig.count; ++i)
        any_restricted =
            any_restricted || ((sig[i].flags & kFlagRestricted) && sig[i].kind == kEntryRegular);
    switch (match_directory(f, sig, dirfd)) {
    case Match::all:
        return {true, !any_restricted};
    case Match::public_only:
        return {false, true};
    case Match::stale:
    case Match::mixed:
        break;
    }
    return {};
}

// The tree that every compared directory allows, or nullptr.
const TreeView* choose(const FormView& f, std::initializer_list<DirMatch> dirs)
{
    bool all = true, public_files = f.has_public;
    for (const DirMatch& d : dirs) {
        all = all && d.all;
        public_files = public_files && d.public_files;
    }
    if (all)
        return &f.all;
    return public_files ? &f.public_files : nullptr;
}

} // namespace

namespace {

// Builds root from tree t of the form in f: at once, or group by group as they are reached (the
// form then stays mapped, held by the pending state, until the tree is freed).
void build(Node* root, std::unique_ptr<Pending> f, const TreeView& t, Build how)
{
    forget_pending_groups();
    f->builder = std::make_unique<GroupBuilder>(root, t);
    if (how == Build::all_at_once || f->builder->pending() == 0) {
        f->builder->build_all(nullptr);
        return;
    }
    pending = f.release();
}

} // namespace

Covered load_compiled(Node* root, const char* system_dir, const char* writable_dir,
                      bool read_writable, Build how)
{
    Fd sys;
    sys.fd = ::open(system_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (sys.fd < 0 && errno != ENOENT)
        return Covered::nothing; // the reading of the files reports it
    const bool system_present = sys.fd >= 0;
    const DirMatch missing{true, true}; // an absent system directory holds nothing restricted

    if (read_writable) {
        Fd rw;
        rw.fd = ::open(writable_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        auto f = std::make_unique<Pending>();
        if (rw.fd >= 0 && open_form(rw.fd, kWritableForm, f->form) &&
            f->form.view.system_present == (system_present ? 1u : 0u)) {
            const FormView& v = f->form.view;
            const DirMatch s = system_present            ? compare(v, v.system_sig, sys.fd)
                               : v.system_sig.count == 0 ? missing
                                                         : DirMatch{};
            const DirMatch w = compare(v, v.writable_sig, rw.fd);
            if (const TreeView* t = choose(v, {s, w})) {
                build(root, std::move(f), *t, how);
                return Covered::both;
            }
        }
    }
    if (!system_present)
        return Covered::nothing;
    auto f = std::make_unique<Pending>();
    const FormView& v = f->form.view;
    if (!open_form(sys.fd, kSystemForm, f->form) || v.system_present != 1 ||
        v.writable_sig.count != 0)
        return Covered::nothing;
    if (const TreeView* t = choose(v, {compare(v, v.system_sig, sys.fd)})) {
        // The reader reads the writable directory on top; it makes a group before it adds to it.
        build(root, std::move(f), *t, how);
        return Covered::system_dir;
    }
    return Covered::nothing;
}

} // namespace vt::mapping
