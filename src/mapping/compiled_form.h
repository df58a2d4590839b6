// The compiled form of a mapping directory: what reading its mapping files gives (the finished
// tree and the warnings the reader logged on the way), kept in one GVariant file inside the
// directory, so that a process maps one file instead of parsing every mapping file. Written by
// vantrel-compile-mappings (root only), read by the registry. Header only: both ends include it.
//
// A form is bound to the files it was made from by their signature: for every entry of the
// directory whose name ends in ".xml", in the order the directory yields them, its name, device,
// inode, size, mode, modification and change times (nanoseconds) and what it is (a regular file,
// something else, or nothing a stat reaches). A process that scans the directory and finds any
// difference parses the files as before. The change time moves with every chmod, chown and ACL
// change, so the "restricted" mark below stays true of the file as long as the form is fresh.
//
// Which files a process may open is part of what it loads. A file that is not readable by
// everyone (no read bit for others, or an access ACL) is "restricted". A form holds the tree of
// every file ("all") and, when a restricted file exists, the tree of the unrestricted files only
// ("public"); a loading process tries to open each restricted file: all of them open -> "all",
// none -> "public", some -> neither (it parses). So a file that a process could not open never
// reaches it through the form.
//
// The writable directory's form holds the tree of both directories read in order (what it adds
// depends on what the system directory holds) and the signature of the system directory it was
// made over; the system directory's form holds that directory alone.
//
// The layout is GVariant's serialisation in the byte order of the machine that wrote it (the
// compiler runs on the device); a form of the other byte order fails the magic check. Every
// table is an array of fixed-size tuples of integers, read in place with
// g_variant_get_fixed_array; texts are NUL-terminated runs in one byte array, named by index.
// Nothing in a form is trusted: FormView::open checks every index and range before the tree is
// built, and GVariant itself never reads outside the mapped bytes.
#pragma once

#include <vantrel/mapping.h>

#include <glib.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vt::mapping::form {

// The file name of the form inside its directory (not ".xml", so the reader never takes it).
inline constexpr const char* kFileName = "legacymappings.compiled";
inline constexpr uint32_t kMagic = 0x314d5456; // "VTM1" in the writer's byte order
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kNone = 0xffffffffu;

// Value type codes of mappings and properties: the three constant types, then bool type k as
// kTypeBool + k.
inline constexpr uint32_t kTypeInt = 0;
inline constexpr uint32_t kTypeString = 1;
inline constexpr uint32_t kTypeStringUtf8 = 2;
inline constexpr uint32_t kTypeBool = 3;

// What a directory entry is.
inline constexpr uint32_t kEntryMissing = 0; // the stat failed (a dangling link, a race)
inline constexpr uint32_t kEntryRegular = 1;
inline constexpr uint32_t kEntryOther = 2; // read by nobody: directories, FIFOs, ...
// Flags of an entry.
inline constexpr uint32_t kFlagRestricted = 1;

// One entry of a directory's signature. The name is a text index of the form's signature texts.
struct SigEntry {
    uint32_t name;
    uint32_t kind;
    uint32_t mode;
    uint32_t flags;
    uint64_t dev;
    uint64_t ino;
    uint64_t size;
    int64_t mtime_ns;
    int64_t ctime_ns;
};
static_assert(sizeof(SigEntry) == 56, "SigEntry is the tuple (uuuutttxx)");

struct DbusRec {
    uint32_t name, object, interface; // text indexes or kNone
};
struct BoolRec {
    uint32_t truevalue, falsevalue;
};
struct MethodRec {
    uint32_t dbus_info; // index into the DbusInfo table
    uint32_t name;      // text index or kNone
};
// The six methods in the order of kMethodSlots below.
inline constexpr int kMethodSlots = 6;
struct NodeRec {
    uint32_t parent; // kNone for the root (entry 0); otherwise an earlier entry
    uint32_t name;
    uint32_t methods[kMethodSlots]; // create, delete, get, set, list, sync: method index or kNone
    uint32_t option_count;
    uint32_t mapping_count;
};
struct MappingRec {
    uint32_t name;
    uint32_t legacy_name;   // or kNone
    uint32_t type;          // type code or kNone
    uint32_t property_type; // type code, kNone when the mapping has no property
    uint32_t property_dbus;
    uint32_t property_name; // or kNone
    uint32_t cacheable;
    uint32_t sync_method; // method index or kNone
    uint32_t option_count;
};
struct OptionRec {
    uint32_t name, value;
};
struct MessageRec {
    uint32_t level; // G_LOG_LEVEL_WARNING: the reader logs nothing else
    uint32_t text;
};
static_assert(sizeof(NodeRec) == 40 && sizeof(MappingRec) == 36, "records are tuples of u");

// Options and mappings are stored in one canonical order, which also gives each record exactly
// one owner: node by node (preorder, children in list order), the node's options, then each of
// its mappings in list order followed by that mapping's options.

// GVariant types. A tree: texts (bytes), text offsets, DbusInfos, bool types, methods, nodes,
// mappings, options, messages.
#define VT_FORM_TREE "(ayaua(uuu)a(uu)a(uu)a(uuuuuuuuuu)a(uuuuuuuuu)a(uu)a(uu))"
// The form: magic, version, which directory (0 system, 1 writable over the system one), the
// system directory's state (0 missing, 1 present), signature texts and offsets, the system
// directory's signature, the writable directory's (empty in a system form), the tree of all
// files, the tree of the unrestricted files when some file is restricted.
#define VT_FORM_TYPE "(uuuuayaua(uuuutttxx)a(uuuutttxx)" VT_FORM_TREE "m" VT_FORM_TREE ")"
inline constexpr const char* kTreeType = VT_FORM_TREE;
inline constexpr const char* kFormType = VT_FORM_TYPE;
#undef VT_FORM_TREE
#undef VT_FORM_TYPE

inline constexpr uint32_t kSystemForm = 0;
inline constexpr uint32_t kWritableForm = 1;

inline bool is_mapping_file_name(const char* name)
{
    const size_t n = std::strlen(name);
    return n >= 4 && std::memcmp(name + n - 4, ".xml", 4) == 0;
}

inline int64_t ns_of(const struct timespec& t)
{
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The signature fields of one entry (name and flags aside), stat'ed through the link as the
// reader's regular-file test does, relative to the directory (no walk of its path). statx asks
// for just these fields; where the file system cannot give one of them, fstatat gives them all.
// Both give the same values, so a form written through either matches a scan through either.
inline SigEntry stat_entry(int dirfd, const char* name)
{
    SigEntry e{};
    constexpr unsigned kWanted =
        STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_MTIME | STATX_CTIME;
    struct statx sx;
    if (statx(dirfd, name, 0, kWanted, &sx) == 0 && (sx.stx_mask & kWanted) == kWanted) {
        e.kind = S_ISREG(sx.stx_mode) ? kEntryRegular : kEntryOther;
        e.mode = sx.stx_mode;
        e.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
        e.ino = sx.stx_ino;
        e.size = sx.stx_size;
        e.mtime_ns = int64_t(sx.stx_mtime.tv_sec) * 1000000000 + sx.stx_mtime.tv_nsec;
        e.ctime_ns = int64_t(sx.stx_ctime.tv_sec) * 1000000000 + sx.stx_ctime.tv_nsec;
        return e;
    }
    struct stat st;
    if (fstatat(dirfd, name, &st, 0) != 0)
        return e; // kEntryMissing, all zero
    e.kind = S_ISREG(st.st_mode) ? kEntryRegular : kEntryOther;
    e.mode = st.st_mode;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.size = uint64_t(st.st_size);
    e.mtime_ns = ns_of(st.st_mtim);
    e.ctime_ns = ns_of(st.st_ctim);
    return e;
}

inline bool same_signature(const SigEntry& a, const SigEntry& b)
{
    return a.kind == b.kind && a.mode == b.mode && a.dev == b.dev && a.ino == b.ino &&
           a.size == b.size && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

// Calls f(name, entry) for every mapping file name of the open directory dirfd, in the order
// the directory yields them; false when the directory cannot be read. f returns false to stop
// (the result is then false too).
template <typename F> bool for_each_entry(int dirfd, F&& f)
{
    const int fd = dup(dirfd);
    if (fd < 0)
        return false;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    rewinddir(dir);
    bool ok = true;
    errno = 0;
    while (struct dirent* d = readdir(dir)) {
        if (!is_mapping_file_name(d->d_name))
            continue;
        if (!f(static_cast<const char*>(d->d_name), stat_entry(dirfd, d->d_name))) {
            ok = false;
            break;
        }
        errno = 0;
    }
    if (ok && errno != 0)
        ok = false;
    closedir(dir);
    return ok;
}

// Whether everyone may read the file: a read bit for others and no access ACL narrowing it.
inline bool readable_by_everyone(int dirfd, const char* name, const SigEntry& e)
{
    if (!(e.mode & S_IROTH))
        return false;
    const int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    const ssize_t n = fgetxattr(fd, "system.posix_acl_access", nullptr, 0);
    const bool no_acl = n < 0 && (errno == ENODATA || errno == ENOTSUP);
    ::close(fd);
    return no_acl;
}

// A form file or its directory that anyone but root could have written is not taken.
inline bool written_by_root_only(const struct stat& st)
{
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A read-only view of a form in memory, with every index checked.
template <typename T> struct Table {
    const T* at = nullptr;
    size_t count = 0;
    const T& operator[](size_t i) const { return at[i]; }
};

struct TreeView {
    const char* texts = nullptr;
    size_t texts_size = 0;
    Table<uint32_t> offsets;
    Table<DbusRec> dbus;
    Table<BoolRec> bools;
    Table<MethodRec> methods;
    Table<NodeRec> nodes;
    Table<MappingRec> mappings;
    Table<OptionRec> options;
    Table<MessageRec> messages;

    const char* text(uint32_t index) const
    {
        return index == kNone ? nullptr : texts + offsets[index];
    }
};

struct FormView {
    uint32_t which = 0;
    uint32_t system_present = 0;
    const char* sig_texts = nullptr;
    size_t sig_texts_size = 0;
    Table<uint32_t> sig_offsets;
    Table<SigEntry> system_sig;
    Table<SigEntry> writable_sig;
    TreeView all;
    bool has_public = false;
    TreeView public_files;
    std::vector<GVariant*> held; // the form's variant and the children the tables point into

    const char* sig_name(uint32_t index) const { return sig_texts + sig_offsets[index]; }
};

namespace detail {

template <typename T> bool fixed(GVariant* v, Table<T>& out)
{
    gsize n = 0;
    const void* p = g_variant_get_fixed_array(v, &n, sizeof(T));
    out.at = static_cast<const T*>(p);
    out.count = n;
    // An array whose size is no multiple of its element is read as empty by GVariant; an
    // empty table is valid, so the caller's counts decide.
    return true;
}

inline bool bytes(GVariant* v, const char** out, size_t* size)
{
    gsize n = 0;
    const void* p = g_variant_get_fixed_array(v, &n, 1);
    *out = static_cast<const char*>(p);
    *size = n;
    return true;
}

// Texts: a byte run that ends in NUL, offsets inside it.
inline bool texts_ok(const char* texts, size_t size, const Table<uint32_t>& offsets)
{
    if (offsets.count == 0)
        return true;
    if (size == 0 || texts[size - 1] != '\0')
        return false;
    for (size_t i = 0; i < offsets.count; ++i)
        if (offsets[i] >= size)
            return false;
    return true;
}

inline bool text_ok(const TreeView& t, uint32_t index, bool may_be_absent)
{
    return index == kNone ? may_be_absent : index < t.offsets.count;
}

inline bool type_ok(const TreeView& t, uint32_t code, bool may_be_absent)
{
    if (code == kNone)
        return may_be_absent;
    return code < kTypeBool || code - kTypeBool < t.bools.count;
}

inline bool method_ok(const TreeView& t, uint32_t index)
{
    return index == kNone || index < t.methods.count;
}

inline GVariant* child(GVariant* v, size_t i)
{
    return g_variant_get_child_value(v, i);
}

inline bool read_tree(GVariant* tree, TreeView& t, std::vector<GVariant*>& held)
{
    GVariant* parts[9];
    for (size_t i = 0; i < 9; ++i)
        held.push_back(parts[i] = child(tree, i));
    bytes(parts[0], &t.texts, &t.texts_size);
    fixed(parts[1], t.offsets);
    fixed(parts[2], t.dbus);
    fixed(parts[3], t.bools);
    fixed(parts[4], t.methods);
    fixed(parts[5], t.nodes);
    fixed(parts[6], t.mappings);
    fixed(parts[7], t.options);
    fixed(parts[8], t.messages);
    // The tables point into these children (into the form's bytes, or into a default value
    // GVariant made for a malformed child): they are held as long as the view.

    if (!texts_ok(t.texts, t.texts_size, t.offsets))
        return false;
    for (size_t i = 0; i < t.dbus.count; ++i)
        if (!text_ok(t, t.dbus[i].name, true) || !text_ok(t, t.dbus[i].object, true) ||
            !text_ok(t, t.dbus[i].interface, true))
            return false;
    for (size_t i = 0; i < t.bools.count; ++i)
        if (!text_ok(t, t.bools[i].truevalue, false) || !text_ok(t, t.bools[i].falsevalue, false))
            return false;
    for (size_t i = 0; i < t.methods.count; ++i)
        if (t.methods[i].dbus_info >= t.dbus.count || !text_ok(t, t.methods[i].name, true))
            return false;
    if (t.nodes.count == 0 || t.nodes[0].parent != kNone)
        return false;
    // The canonical order of options and mappings (see above): each is used exactly once.
    size_t next_option = 0, next_mapping = 0;
    auto take_options = [&](uint32_t count) {
        if (count > t.options.count - next_option)
            return false;
        for (size_t k = next_option; k < next_option + count; ++k)
            if (!text_ok(t, t.options[k].name, false) || !text_ok(t, t.options[k].value, false))
                return false;
        next_option += count;
        return true;
    };
    for (size_t i = 0; i < t.nodes.count; ++i) {
        const NodeRec& n = t.nodes[i];
        if ((i > 0 && n.parent >= i) || !text_ok(t, n.name, false))
            return false;
        for (uint32_t m : n.methods)
            if (!method_ok(t, m))
                return false;
        if (!take_options(n.option_count))
            return false;
        if (n.mapping_count > t.mappings.count - next_mapping)
            return false;
        for (size_t k = next_mapping; k < next_mapping + n.mapping_count; ++k) {
            const MappingRec& m = t.mappings[k];
            if (!text_ok(t, m.name, false) || !text_ok(t, m.legacy_name, true) ||
                !type_ok(t, m.type, true) || !method_ok(t, m.sync_method) || m.cacheable > 1)
                return false;
            if (m.property_type != kNone &&
                (!type_ok(t, m.property_type, false) || m.property_dbus >= t.dbus.count ||
                 !text_ok(t, m.property_name, true)))
                return false;
            if (!take_options(m.option_count))
                return false;
        }
        next_mapping += n.mapping_count;
    }
    if (next_option != t.options.count || next_mapping != t.mappings.count)
        return false;
    for (size_t i = 0; i < t.messages.count; ++i)
        if (t.messages[i].level != G_LOG_LEVEL_WARNING || !text_ok(t, t.messages[i].text, false))
            return false;
    return true;
}

inline bool sig_ok(const FormView& f, const Table<SigEntry>& sig)
{
    for (size_t i = 0; i < sig.count; ++i)
        if (sig[i].name >= f.sig_offsets.count)
            return false;
    return true;
}

} // namespace detail

inline void close(FormView& f)
{
    for (GVariant* v : f.held)
        g_variant_unref(v);
    f = FormView{};
}

// Reads the form in `form` (which it keeps a reference to while the view lives; release with
// close). False, with nothing kept, when it is not a well-formed form of this version.
inline bool open(GVariant* form, FormView& f)
{
    close(f);
    if (!form || !g_variant_is_of_type(form, G_VARIANT_TYPE(kFormType)))
        return false;
    uint32_t magic = 0, version = 0;
    f.held.push_back(g_variant_ref(form));
    GVariant* parts[10];
    for (size_t i = 0; i < 10; ++i)
        f.held.push_back(parts[i] = detail::child(form, i));
    magic = g_variant_get_uint32(parts[0]);
    version = g_variant_get_uint32(parts[1]);
    f.which = g_variant_get_uint32(parts[2]);
    f.system_present = g_variant_get_uint32(parts[3]);
    detail::bytes(parts[4], &f.sig_texts, &f.sig_texts_size);
    detail::fixed(parts[5], f.sig_offsets);
    detail::fixed(parts[6], f.system_sig);
    detail::fixed(parts[7], f.writable_sig);
    bool ok = magic == kMagic && version == kVersion && f.which <= kWritableForm &&
              f.system_present <= 1 &&
              detail::texts_ok(f.sig_texts, f.sig_texts_size, f.sig_offsets) &&
              detail::sig_ok(f, f.system_sig) && detail::sig_ok(f, f.writable_sig);
    ok = ok && detail::read_tree(parts[8], f.all, f.held);
    if (ok) {
        if (GVariant* inner = g_variant_get_maybe(parts[9])) {
            f.held.push_back(inner);
            f.has_public = true;
            ok = detail::read_tree(inner, f.public_files, f.held);
        }
    }
    if (!ok) {
        close(f);
        return false;
    }
    return true;
}

// The result of comparing a directory with the signature a form holds for it.
enum class Match {
    stale,       // some entry differs: parse
    all,         // fresh; every restricted file opens (or there is none): the tree of all files
    public_only, // fresh; no restricted file opens: the tree of the unrestricted files
    mixed,       // fresh, but some restricted files open and others not: parse
};

// Compares the open directory dirfd with sig, in order, and tries the restricted files.
inline Match match_directory(const FormView& f, const Table<SigEntry>& sig, int dirfd)
{
    size_t i = 0;
    size_t restricted = 0, opened = 0;
    const bool read = for_each_entry(dirfd, [&](const char* name, const SigEntry& now) {
        if (i >= sig.count)
            return false;
        const SigEntry& then = sig[i++];
        if (std::strcmp(name, f.sig_name(then.name)) != 0 || !same_signature(then, now))
            return false;
        if ((then.flags & kFlagRestricted) && then.kind == kEntryRegular) {
            ++restricted;
            const int fd = openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
            if (fd >= 0) {
                ++opened;
                ::close(fd);
            }
        }
        return true;
    });
    if (!read || i != sig.count)
        return Match::stale;
    if (opened == restricted)
        return Match::all;
    return opened == 0 ? Match::public_only : Match::mixed;
}

// Opens the form of the open directory dirfd when it and the directory may only have been
// written by root; the variant over its mapped bytes, or nullptr.
inline GVariant* map_form(int dirfd)
{
    struct stat dir_st;
    if (fstat(dirfd, &dir_st) != 0 || !written_by_root_only(dir_st))
        return nullptr;
    const int fd = openat(dirfd, kFileName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return nullptr;
    struct stat st;
    GVariant* v = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && written_by_root_only(st) && st.st_size > 0) {
        if (GMappedFile* mapped = g_mapped_file_new_from_fd(fd, FALSE, nullptr)) {
            GBytes* bytes = g_mapped_file_get_bytes(mapped);
            g_mapped_file_unref(mapped);
            v = g_variant_ref_sink(
                g_variant_new_from_bytes(G_VARIANT_TYPE(kFormType), bytes, FALSE));
            g_bytes_unref(bytes);
        }
    }
    ::close(fd);
    return v;
}

// Writing a form (the compiler; tests). A TreeWriter takes one finished tree and the warnings
// its reading logged; a FormWriter puts signatures and trees together.
class TreeWriter {
  public:
    void add_message(uint32_t level, const char* text) { messages_.push_back({level, str(text)}); }

    // Every record of the tree below root, in the canonical order.
    void add_tree(Node* root)
    {
        std::vector<std::pair<Node*, uint32_t>> pending{{root, kNone}};
        while (!pending.empty()) {
            auto [n, parent] = pending.back();
            pending.pop_back();
            const uint32_t self = uint32_t(nodes_.size());
            NodeRec rec{};
            rec.parent = parent;
            rec.name = str(n->name);
            Method* slots[kMethodSlots] = {n->create_method, n->delete_method, n->get_method,
                                           n->set_method,    n->list_method,   n->sync_method};
            for (int i = 0; i < kMethodSlots; ++i)
                rec.methods[i] = method(slots[i]);
            rec.option_count = add_options(n->legacy_options);
            for (GSList* l = n->mappings; l; l = l->next) {
                auto* m = static_cast<Mapping*>(l->data);
                MappingRec mr{};
                mr.name = str(m->name);
                mr.legacy_name = str(m->legacy_name);
                mr.type = type(m->type);
                mr.property_type = kNone;
                mr.property_dbus = kNone;
                mr.property_name = kNone;
                if (Property* p = m->property) {
                    mr.property_type = type(p->type);
                    mr.property_dbus = dbus(p->dbus_info);
                    mr.property_name = str(p->name);
                    mr.cacheable = p->cacheable ? 1 : 0;
                }
                mr.sync_method = method(m->sync_method);
                mappings_.push_back(mr);
                const size_t at = mappings_.size() - 1;
                mappings_[at].option_count = add_options(m->legacy_options);
                ++rec.mapping_count;
            }
            nodes_.push_back(rec);
            std::vector<Node*> children;
            for (GSList* c = n->children; c; c = c->next)
                children.push_back(static_cast<Node*>(c->data));
            for (auto it = children.rbegin(); it != children.rend(); ++it)
                pending.push_back({*it, self});
        }
    }

    GVariant* finish() const
    {
        GVariant* parts[] = {
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, texts_.data(), texts_.size(), 1),
            array("u", offsets_),
            array("(uuu)", dbus_),
            array("(uu)", bools_),
            array("(uu)", methods_),
            array("(uuuuuuuuuu)", nodes_),
            array("(uuuuuuuuu)", mappings_),
            array("(uu)", options_),
            array("(uu)", messages_),
        };
        return g_variant_new_tuple(parts, G_N_ELEMENTS(parts));
    }

  private:
    template <typename T> static GVariant* array(const char* element, const std::vector<T>& v)
    {
        return g_variant_new_fixed_array(G_VARIANT_TYPE(element), v.data(), v.size(), sizeof(T));
    }

    uint32_t str(const char* s)
    {
        if (!s)
            return kNone;
        auto it = index_.find(s);
        if (it != index_.end())
            return it->second;
        const uint32_t id = uint32_t(offsets_.size());
        offsets_.push_back(uint32_t(texts_.size()));
        texts_.append(s);
        texts_.push_back('\0');
        index_.emplace(s, id);
        return id;
    }

    uint32_t dbus(const DbusInfo* d)
    {
        DbusRec r{str(d->name), str(d->object), str(d->interface)};
        const std::string key(reinterpret_cast<const char*>(&r), sizeof r);
        auto it = dbus_index_.find(key);
        if (it != dbus_index_.end())
            return it->second;
        dbus_.push_back(r);
        dbus_index_.emplace(key, uint32_t(dbus_.size() - 1));
        return uint32_t(dbus_.size() - 1);
    }

    uint32_t method(const Method* m)
    {
        if (!m)
            return kNone;
        MethodRec r{dbus(m->dbus_info), str(m->name)};
        auto key = (uint64_t(r.dbus_info) << 32) | r.name;
        auto it = method_index_.find(key);
        if (it != method_index_.end())
            return it->second;
        methods_.push_back(r);
        method_index_.emplace(key, uint32_t(methods_.size() - 1));
        return uint32_t(methods_.size() - 1);
    }

    uint32_t type(const ValueType* t)
    {
        if (!t)
            return kNone;
        switch (t->kind) {
        case TYPE_INT:
            return kTypeInt;
        case TYPE_STRING:
            return kTypeString;
        case TYPE_STRING_UTF8:
            return kTypeStringUtf8;
        case TYPE_BOOL:
            break;
        }
        BoolRec r{str(t->truevalue), str(t->falsevalue)};
        for (size_t i = 0; i < bools_.size(); ++i)
            if (bools_[i].truevalue == r.truevalue && bools_[i].falsevalue == r.falsevalue)
                return kTypeBool + uint32_t(i);
        bools_.push_back(r);
        return kTypeBool + uint32_t(bools_.size() - 1);
    }

    uint32_t add_options(GSList* list)
    {
        uint32_t count = 0;
        for (GSList* l = list; l; l = l->next, ++count) {
            auto* o = static_cast<Option*>(l->data);
            options_.push_back({str(o->name), str(o->value)});
        }
        return count;
    }

    std::string texts_;
    std::vector<uint32_t> offsets_;
    std::unordered_map<std::string, uint32_t> index_;
    std::vector<DbusRec> dbus_;
    std::unordered_map<std::string, uint32_t> dbus_index_;
    std::vector<BoolRec> bools_;
    std::vector<MethodRec> methods_;
    std::unordered_map<uint64_t, uint32_t> method_index_;
    std::vector<NodeRec> nodes_;
    std::vector<MappingRec> mappings_;
    std::vector<OptionRec> options_;
    std::vector<MessageRec> messages_;
};

// One directory's entries as a signature: name, stat fields and the restricted mark.
struct ScannedEntry {
    std::string name;
    SigEntry sig;
};

// The mapping file entries of the open directory dirfd, in its order; false when it cannot be
// read.
inline bool scan_directory(int dirfd, std::vector<ScannedEntry>& out)
{
    out.clear();
    return for_each_entry(dirfd, [&](const char* name, const SigEntry& e) {
        ScannedEntry s{name, e};
        if (e.kind == kEntryRegular && !readable_by_everyone(dirfd, name, e))
            s.sig.flags |= kFlagRestricted;
        out.push_back(std::move(s));
        return true;
    });
}

inline bool same_scan(const std::vector<ScannedEntry>& a, const std::vector<ScannedEntry>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || !same_signature(a[i].sig, b[i].sig) ||
            a[i].sig.flags != b[i].sig.flags)
            return false;
    return true;
}

class FormWriter {
  public:
    // The form of a system directory (writable == nullptr) or of the writable one over it.
    static GVariant* build(uint32_t which, bool system_present,
                           const std::vector<ScannedEntry>& system,
                           const std::vector<ScannedEntry>* writable, GVariant* all_tree,
                           GVariant* public_tree)
    {
        std::string texts;
        std::vector<uint32_t> offsets;
        auto sig = [&](const std::vector<ScannedEntry>& entries) {
            std::vector<SigEntry> out;
            for (const auto& e : entries) {
                SigEntry s = e.sig;
                s.name = uint32_t(offsets.size());
                offsets.push_back(uint32_t(texts.size()));
                texts += e.name;
                texts.push_back('\0');
                out.push_back(s);
            }
            return out;
        };
        const std::vector<SigEntry> sys = sig(system);
        const std::vector<SigEntry> rw = writable ? sig(*writable) : std::vector<SigEntry>{};
        GVariant* parts[] = {
            g_variant_new_uint32(kMagic),
            g_variant_new_uint32(kVersion),
            g_variant_new_uint32(which),
            g_variant_new_uint32(system_present ? 1 : 0),
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, texts.data(), texts.size(), 1),
            g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, offsets.data(), offsets.size(),
                                      sizeof(uint32_t)),
            g_variant_new_fixed_array(G_VARIANT_TYPE("(uuuutttxx)"), sys.data(), sys.size(),
                                      sizeof(SigEntry)),
            g_variant_new_fixed_array(G_VARIANT_TYPE("(uuuutttxx)"), rw.data(), rw.size(),
                                      sizeof(SigEntry)),
            all_tree,
            g_variant_new_maybe(G_VARIANT_TYPE(kTreeType), public_tree),
        };
        return g_variant_ref_sink(g_variant_new_tuple(parts, G_N_ELEMENTS(parts)));
    }
};

// Compiling: the forms of both directories from their files (vantrel-compile-mappings, tests).
// Each form is made by reading the files with the library's reader, in the order the directory
// yields them, once with every file and, when some file is not readable by everyone, once with
// the others only; the warnings the reader logs are kept with each tree. The files are scanned
// before and after; when anything changed meanwhile, or a file's times are not yet older than
// the start of the run (so a later change in the same clock tick could go unseen), the run
// starts again.
namespace compiler {

inline constexpr int kAttempts = 100;

// What a run reports: the forms written, the faults that stopped it.
struct Report {
    std::vector<std::string> written;
    std::string error;
};

inline void fail(Report& r, const std::string& what)
{
    if (r.error.empty())
        r.error = what;
}

// One directory: its descriptor and its scanned entries.
struct Dir {
    explicit Dir(const char* p) : path(p) {}
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    const char* path;
    int fd = -1;
    std::vector<ScannedEntry> entries;
    ~Dir()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

struct Capture {
    TreeWriter* writer;
    bool other_level = false;
};

inline void capture(const gchar*, GLogLevelFlags level, const gchar* message, gpointer data)
{
    auto* c = static_cast<Capture*>(data);
    const auto bare = GLogLevelFlags(level & G_LOG_LEVEL_MASK);
    if (bare != G_LOG_LEVEL_WARNING)
        c->other_level = true;
    c->writer->add_message(uint32_t(bare), message);
}

// The tree that reading the regular files of dirs gives (only the unrestricted ones when
// public_only), with its warnings; nullptr when the reader logged something other than
// warnings.
inline GVariant* tree_of(const std::vector<const Dir*>& dirs, bool public_only)
{
    Node* root = node_new("root", nullptr);
    MappingData* data = mappingdata_new(root);
    TreeWriter writer;
    Capture c{&writer, false};
    const guint id = g_log_set_handler(
        nullptr, GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        capture, &c);
    for (const Dir* d : dirs)
        for (const auto& e : d->entries) {
            if (e.sig.kind != kEntryRegular)
                continue;
            if (public_only && (e.sig.flags & kFlagRestricted))
                continue;
            const std::string path = std::string(d->path) + "/" + e.name;
            mapping_deserialize_xml_file(root, path.c_str());
        }
    g_log_remove_handler(nullptr, id);
    writer.add_tree(root);
    GVariant* tree = writer.finish();
    mappingdata_free(data);
    if (c.other_level) {
        g_variant_unref(g_variant_ref_sink(tree));
        return nullptr;
    }
    return tree;
}

inline bool any_restricted(const std::vector<const Dir*>& dirs)
{
    for (const Dir* d : dirs)
        for (const auto& e : d->entries)
            if (e.sig.kind == kEntryRegular && (e.sig.flags & kFlagRestricted))
                return true;
    return false;
}

// Every regular file must open for the compiler, or "all" would not be all.
inline bool all_open(const Dir& d, Report& report)
{
    for (const auto& e : d.entries) {
        if (e.sig.kind != kEntryRegular)
            continue;
        const int fd = openat(d.fd, e.name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            fail(report,
                 "cannot read " + std::string(d.path) + "/" + e.name + ": " + std::strerror(errno));
            return false;
        }
        ::close(fd);
    }
    return true;
}

inline int64_t coarse_now_ns()
{
    struct timespec t;
    clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return ns_of(t);
}

inline bool settled(const Dir& d, int64_t start)
{
    for (const auto& e : d.entries)
        if (e.sig.mtime_ns >= start || e.sig.ctime_ns >= start)
            return false;
    return true;
}

// Writes the form into the directory: a temporary file beside it, then a rename.
inline bool write_form(const Dir& d, GVariant* v, Report& report)
{
    const std::string final_path = std::string(d.path) + "/" + kFileName;
    std::string tmp = std::string(d.path) + "/." + kFileName + ".XXXXXX";
    const int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        fail(report, "cannot write in " + std::string(d.path) + ": " + std::strerror(errno));
        return false;
    }
    const auto* p = static_cast<const char*>(g_variant_get_data(v));
    size_t left = g_variant_get_size(v);
    bool ok = fchmod(fd, 0644) == 0;
    while (ok && left > 0) {
        const ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok) {
            p += n;
            left -= size_t(n);
        }
    }
    ok = ok && fsync(fd) == 0;
    const int saved = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), final_path.c_str()) == 0) {
        fsync(d.fd);
        report.written.push_back(final_path);
        return true;
    }
    fail(report, "cannot write " + final_path + ": " + std::strerror(ok ? errno : saved));
    unlink(tmp.c_str());
    return false;
}

inline void remove_form(const Dir& d)
{
    if (d.fd >= 0)
        unlinkat(d.fd, kFileName, 0);
}

inline bool open_dir(Dir& d, bool& present, Report& report)
{
    d.fd = ::open(d.path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    present = d.fd >= 0;
    if (!present && errno != ENOENT) {
        fail(report, "cannot open " + std::string(d.path) + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

inline bool scan(Dir& d, Report& report)
{
    if (d.fd < 0) {
        d.entries.clear();
        return true;
    }
    if (!scan_directory(d.fd, d.entries)) {
        fail(report, "cannot read " + std::string(d.path) + ": " + std::strerror(errno));
        return false;
    }
    return true;
}

// The form of one directory (the system one, or the writable one over it).
inline GVariant* build_form(const Dir& sys, bool sys_present, const Dir* rw, Report& report)
{
    std::vector<const Dir*> dirs{&sys};
    if (rw)
        dirs.push_back(rw);
    GVariant* all = tree_of(dirs, false);
    GVariant* pub = nullptr;
    if (all && any_restricted(dirs)) {
        pub = tree_of(dirs, true);
        if (!pub) {
            g_variant_unref(g_variant_ref_sink(all));
            all = nullptr;
        }
    }
    if (!all) {
        fail(report, "the reader logged more than warnings; no form written");
        return nullptr;
    }
    return FormWriter::build(rw ? kWritableForm : kSystemForm, sys_present, sys.entries,
                             rw ? &rw->entries : nullptr, all, pub);
}

inline bool compile(const char* system_dir, const char* writable_dir, Report& report)
{
    Dir sys(system_dir), rw(writable_dir);
    bool sys_present = false, rw_present = false;
    if (!open_dir(sys, sys_present, report) || !open_dir(rw, rw_present, report))
        return false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int64_t start = coarse_now_ns();
        if (!scan(sys, report) || !scan(rw, report))
            return false;
        if (!settled(sys, start) || !settled(rw, start)) {
            // A file changed in this clock tick: wait for the next before reading.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (!all_open(sys, report) || !all_open(rw, report)) {
            remove_form(sys);
            remove_form(rw);
            return false;
        }
        GVariant* sys_form = sys_present ? build_form(sys, true, nullptr, report) : nullptr;
        GVariant* rw_form = rw_present ? build_form(sys, sys_present, &rw, report) : nullptr;
        std::vector<ScannedEntry> sys_before = sys.entries, rw_before = rw.entries;
        const bool scanned = scan(sys, report) && scan(rw, report);
        const bool same =
            scanned && same_scan(sys_before, sys.entries) && same_scan(rw_before, rw.entries);
        bool ok = scanned && (!sys_present || sys_form) && (!rw_present || rw_form);
        if (ok && same) {
            if (sys_form)
                ok = write_form(sys, sys_form, report) && ok;
            if (rw_form)
                ok = write_form(rw, rw_form, report) && ok;
        }
        if (sys_form)
            g_variant_unref(sys_form);
        if (rw_form)
            g_variant_unref(rw_form);
        if (!scanned)
            return false;
        if (!same)
            continue; // a file changed while it was read
        return ok;
    }
    fail(report, "the mapping files kept changing; no form written");
    return false;
}

} // namespace compiler

} // namespace vt::mapping::form
