// The compiled forms of the mapping directories, read into a tree. A form holds the finished
// tree of its directory's files (and, for the writable directory, of both directories) and the
// warnings their reading logged; building the records from it costs no XML parsing and the
// same records and messages result. Which form is usable, and which of its trees, is decided by
// comparing each directory with the signature the form holds and by trying the restricted files
// (compiled_form.h); anything in doubt falls back to the files themselves.
//
// The records are built all at once, with the same allocations and the same interning as the
// reader makes, so that the rest of the library (and the reader, when the writable directory is
// parsed on top) sees an ordinary tree.
#include "mapping/compiled.h"

#include "mapping/internal.h"
#include "support/support.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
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

void build_from_form(Node* root, const TreeView& t)
{
    builds.fetch_add(1);
    Interned in(t);
    std::vector<Node*> nodes(t.nodes.count, nullptr);
    nodes[0] = root;
    size_t next_option = 0, next_mapping = 0;
    auto options = [&](uint32_t count) {
        GSList* list = list_of(next_option, count, [&](size_t k) {
            auto* o = g_new(Option, 1);
            o->name = in.text(t.options[k].name);
            o->value = in.text(t.options[k].value);
            return o;
        });
        next_option += count;
        return list;
    };
    for (size_t i = 0; i < t.nodes.count; ++i) {
        const NodeRec& r = t.nodes[i];
        Node* n = i == 0 ? root : node_new(t.text(r.name), nodes[r.parent]);
        nodes[i] = n;
        n->create_method = in.method(r.methods[0]);
        n->delete_method = in.method(r.methods[1]);
        n->get_method = in.method(r.methods[2]);
        n->set_method = in.method(r.methods[3]);
        n->list_method = in.method(r.methods[4]);
        n->sync_method = in.method(r.methods[5]);
        n->legacy_options = options(r.option_count);
        // Each mapping's options follow it in the form, so the mappings are made in order and
        // the list is put together afterwards.
        std::vector<Mapping*> made;
        made.reserve(r.mapping_count);
        for (uint32_t j = 0; j < r.mapping_count; ++j) {
            const MappingRec& mr = t.mappings[next_mapping++];
            auto* m = g_new0(Mapping, 1);
            m->parent = n;
            m->name = in.text(mr.name);
            m->legacy_name = in.text(mr.legacy_name);
            m->type = in.type(mr.type);
            if (mr.property_type != kNone) {
                auto* p = g_new(Property, 1);
                p->type = in.type(mr.property_type);
                p->dbus_info = in.dbus(mr.property_dbus);
                p->name = in.text(mr.property_name);
                p->cacheable = int(mr.cacheable);
                m->property = p;
            }
            m->sync_method = in.method(mr.sync_method);
            m->legacy_options = options(mr.option_count);
            made.push_back(m);
        }
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            n->mappings = g_slist_prepend(n->mappings, *it);
    }
    // Children in the stored order: each node is put in front of its later siblings.
    for (size_t i = t.nodes.count; i > 1; --i) {
        Node* parent = nodes[t.nodes[i - 1].parent];
        parent->children = g_slist_prepend(parent->children, nodes[i - 1]);
    }
    for (size_t i = 0; i < t.messages.count; ++i)
        g_log(nullptr, GLogLevelFlags(t.messages[i].level), "%s", t.text(t.messages[i].text));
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

struct Form {
    FormView view;
    ~Form() { form::close(view); }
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

Covered load_compiled(Node* root, const char* system_dir, const char* writable_dir,
                      bool read_writable)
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
        Form f;
        if (rw.fd >= 0 && open_form(rw.fd, kWritableForm, f) &&
            f.view.system_present == (system_present ? 1u : 0u)) {
            const DirMatch s = system_present ? compare(f.view, f.view.system_sig, sys.fd)
                               : f.view.system_sig.count == 0 ? missing
                                                              : DirMatch{};
            const DirMatch w = compare(f.view, f.view.writable_sig, rw.fd);
            if (const TreeView* t = choose(f.view, {s, w})) {
                build_from_form(root, *t);
                return Covered::both;
            }
        }
    }
    if (!system_present)
        return Covered::nothing;
    Form f;
    if (!open_form(sys.fd, kSystemForm, f) || f.view.system_present != 1 ||
        f.view.writable_sig.count != 0)
        return Covered::nothing;
    if (const TreeView* t = choose(f.view, {compare(f.view, f.view.system_sig, sys.fd)})) {
        build_from_form(root, *t);
        return Covered::system_dir;
    }
    return Covered::nothing;
}

} // namespace vt::mapping
