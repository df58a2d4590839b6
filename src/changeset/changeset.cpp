// Change sets (include/vantrel/changeset.h): the entries are kept here as their request fields
// and sent to vantreld, one request per entry after a begin, whenever a validate or a commit
// asks; the frames are those of legacy/protocol.h (command 13).
#include <vantrel/changeset.h>

#include <vantrel/mappinglayer.h>

#include "contract/paths.h"
#include "legacy/protocol.h"
#include "legacy/wire.h"
#include "transport/transport.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

namespace lp = vt::legacy;
namespace tr = vt::transport;

constexpr unsigned kMaxWireId = 0xFFFF;
// The request's length field, command byte, operation and id, before an entry's fields.
constexpr size_t kHeadBytes = lp::kRequestLengthBytes + 1 + lp::ChangeSetHead::kSize;
// The fields of one entry: what is left of the 65,535 bytes of one request.
constexpr size_t kMaxFields = lp::kMaxRequest - kHeadBytes;

void put_u16(std::string& s, unsigned v)
{
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put_u32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& s, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
bool put_str16(std::string& s, std::string_view text)
{
    if (text.size() > 0xFFFF)
        return false;
    put_u16(s, static_cast<unsigned>(text.size()));
    s.append(text);
    return true;
}

// A whole request of command 13: length, command, operation, id, fields.
std::string frame(unsigned op, uint64_t id, std::string_view fields)
{
    std::string f;
    f.reserve(kHeadBytes + fields.size());
    put_u16(f, static_cast<unsigned>(kHeadBytes + fields.size()));
    f.push_back(static_cast<char>(lp::kCmdChangeSet));
    f.push_back(static_cast<char>(op));
    put_u64(f, id);
    f.append(fields);
    return f;
}

// The library's code of a status a single request (or a change-set step) answered.
int code_of(unsigned status)
{
    switch (status) {
    case lp::kStatusOk:
        return VANTREL_OK;
    case lp::kStatusRefused:
        return VANTREL_ERR_ACCESS;
    case lp::kStatusValueRefused:
        return VANTREL_ERR_VALUE;
    case lp::kStatusSetRefused:
        return VANTREL_ERR_SET_REFUSED;
    case lp::kStatusCreateRefused:
        return VANTREL_ERR_CANNOT_CREATE;
    case lp::kStatusFaults:
        return VANTREL_ERR_CHANGESET_FAULTS;
    case lp::kStatusConflict:
        return VANTREL_ERR_CHANGESET_CONFLICT;
    case lp::kStatusPending:
        return VANTREL_ERR_CHANGESET_PENDING;
    case lp::kStatusNotFound:
        return VANTREL_ERR_NOT_FOUND;
    case lp::kStatusUndoFailed:
        return VANTREL_ERR_CHANGESET_UNDO;
    default:
        return VANTREL_ERR_FAILED;
    }
}

// send_all's answer when the daemon does not speak change sets.
constexpr int kNoChangeSets = 1;

// One connection to vantreld for the length of one validate, commit, confirm or cancel.
class Link {
  public:
    Link() = default;
    ~Link()
    {
        if (fd_ != -1)
            ::close(fd_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool open()
    {
        fd_ = tr::stream_socket();
        if (fd_ == -1)
            return false;
        tr::bound_sends(fd_, tr::kReplyTimeoutMs);
        if (tr::connect_to(fd_, vt::contract::kLegacySocketPath) != 0) {
            ::close(fd_);
            fd_ = -1;
            return false;
        }
        return true;
    }

    // Sends one request and reads its answer: the status byte and what follows it, waiting up to
    // answer_ms for it. false when the exchange failed (the connection is of no more use then).
    bool call(const std::string& request, std::string* payload,
              int64_t answer_ms = tr::kReplyTimeoutMs)
    {
        size_t sent = 0;
        while (sent < request.size()) {
            const ssize_t n =
                ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        const int64_t deadline = tr::monotonic_ms() + answer_ms;
        std::string head;
        if (!read_exact(lp::kAnswerLengthBytes, deadline, &head))
            return false;
        const size_t total = lp::answer_length(reinterpret_cast<const uint8_t*>(head.data()));
        if (total < lp::kMinAnswer)
            return false;
        payload->clear();
        return read_exact(total - lp::kAnswerLengthBytes, deadline, payload);
    }

  private:
    bool read_exact(size_t want, int64_t deadline, std::string* out)
    {
        out->resize(want);
        size_t got = 0;
        while (got < want) {
            if (!tr::wait_readable(fd_, deadline))
                return false;
            const ssize_t n = ::recv(fd_, out->data() + got, want - got, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    }

    int fd_ = -1;
};

lp::LeReader body_of(const std::string& payload)
{
    return lp::LeReader(reinterpret_cast<const uint8_t*>(payload.data()) + 1, payload.size() - 1);
}

// The fault list after a status: u32 faults, u16 n, n faults. NULL when it does not parse.
VantrelChangeSetFaults* read_faults(const std::string& payload)
{
    lp::LeReader r = body_of(payload);
    uint32_t total = 0;
    uint16_t n = 0;
    if (!r.u32(total) || !r.u16(n))
        return nullptr;
    auto* list = g_new0(VantrelChangeSetFaults, 1);
    list->total = total;
    list->faults = g_new0(VantrelChangeSetFault, n ? n : 1);
    for (unsigned i = 0; i < n; ++i) {
        lp::ChangeSetFault f;
        if (!f.read(r)) {
            vantrel_changeset_faults_free(list);
            return nullptr;
        }
        VantrelChangeSetFault& out = list->faults[list->count++];
        out.index = f.entry;
        out.code =
            f.status == lp::kStatusConflict ? VANTREL_ERR_CHANGESET_CONFLICT : code_of(f.status);
        out.name = g_strndup(f.name.data(), f.name.size());
        out.message = g_strndup(f.message.data(), f.message.size());
    }
    return list;
}

} // namespace

struct VantrelChangeSet {
    unsigned uid = 0;
    unsigned gid = 0;
    struct Entry {
        unsigned op;
        std::string fields;
        std::string name;  // set: the parameter; create: the group; delete: the instance
        std::string value; // set: the value; create: the template
        int number = -1;   // create: the instance asked for
    };
    std::vector<Entry> entries;
    size_t bytes = 0;
    VantrelChangeSetFaults* refused = nullptr; // the faults of the last refused commit

    ~VantrelChangeSet() { vantrel_changeset_faults_free(refused); }

    // vantreld answers "not found" for a create of an unknown group or template, which a single
    // create reports as VANTREL_ERR_NO_SUCH_GROUP: a fault of a create entry says the same.
    VantrelChangeSetFaults* with_create_codes(VantrelChangeSetFaults* list) const
    {
        for (size_t i = 0; list && i < list->count; ++i) {
            VantrelChangeSetFault& f = list->faults[i];
            if (f.code == VANTREL_ERR_NOT_FOUND && f.index < entries.size() &&
                entries[f.index].op == lp::kCsCreate)
                f.code = VANTREL_ERR_NO_SUCH_GROUP;
        }
        return list;
    }

    int add(unsigned op, std::string fields, std::string name = std::string(),
            std::string value = std::string(), int number = -1)
    {
        if (fields.size() > kMaxFields || entries.size() >= lp::kChangeSetMaxEntries ||
            bytes + fields.size() > lp::kChangeSetMaxBytes)
            return VANTREL_ERR_FAILED;
        bytes += fields.size();
        entries.push_back({op, std::move(fields), std::move(name), std::move(value), number});
        return VANTREL_OK;
    }

    // Opens the change set on link, sends every entry and then the closing request: its
    // payload in *last. VANTREL_OK once the closing request was answered (whatever it said).
    int send_all(Link& link, unsigned op, const std::string& closing, std::string* last) const
    {
        if (!link.open())
            return VANTREL_ERR_FAILED;
        std::string begin_fields;
        put_u16(begin_fields, uid);
        put_u16(begin_fields, gid);
        std::string payload;
        // A daemon that does not speak change sets refuses the begin, or ends the connection.
        if (!link.call(frame(lp::kCsBegin, 0, begin_fields), &payload))
            return kNoChangeSets;
        uint64_t id = 0;
        lp::LeReader r = body_of(payload);
        if (payload[0] != lp::kStatusOk || !r.u64(id))
            return kNoChangeSets;
        for (const Entry& e : entries) {
            if (!link.call(frame(e.op, id, e.fields), &payload))
                return VANTREL_ERR_FAILED;
            // An entry is refused here only for the change set's limits; its checks come at
            // validate and commit.
            if (payload[0] != lp::kStatusOk)
                return code_of(static_cast<uint8_t>(payload[0]));
        }
        // vantreld reads (validate) and writes, and may take back, each mapped entry through
        // valstashd before it answers, each such request bounded as the library's own are.
        const int64_t answer_ms =
            int64_t(tr::kReplyTimeoutMs) * (2 * static_cast<int64_t>(entries.size()) + 1);
        if (!link.call(frame(op, id, closing), last, answer_ms))
            return VANTREL_ERR_FAILED;
        return VANTREL_OK;
    }
};

namespace {

// Against a legacy daemon that does not speak change sets (the device's own): the entries one by
// one through the mapping layer, legacy or mapped as each name is, with what takes each back.
class OneByOne {
  public:
    explicit OneByOne(const VantrelChangeSet& cs) : cs_(cs)
    {
        legacy_cli_resetOptions(&opt_);
        opt_.uid = cs.uid;
        opt_.gid = cs.gid;
        opt_.quiet = 1;
    }

    // What can be checked without writing: that each parameter set can be read, that nothing
    // asks for what only a change set gives. Returns the fault list (total 0: nothing found).
    VantrelChangeSetFaults* check(bool accept)
    {
        auto* list = g_new0(VantrelChangeSetFaults, 1);
        list->faults = g_new0(VantrelChangeSetFault, cs_.entries.size() + 1);
        for (size_t i = 0; i < cs_.entries.size(); ++i) {
            const auto& e = cs_.entries[i];
            if (e.op == lp::kCsSet) {
                std::string old;
                const int err = read(e.name, &old);
                if (err != VANTREL_OK)
                    add(list, i, err, e.name, "cannot be read");
            } else if (e.op == lp::kCsDelete && !accept) {
                add(list, i, VANTREL_ERR_SET_REFUSED, e.name,
                    "a delete cannot be taken back without change sets (accepted only as "
                    "irreversible)");
            } else if (e.op == lp::kCsExpect) {
                add(list, i, VANTREL_ERR_CHANGESET_CONFLICT, e.name,
                    "an expectation needs a daemon that speaks change sets");
            }
        }
        return list;
    }

    // Applies the entries in order; at the first that fails takes the done ones back, last
    // first. VANTREL_ERR_CHANGESET_FALLBACK when all are applied; else _FAULTS (or _UNDO when
    // something could not be taken back) with the faults in *faults.
    int apply(VantrelChangeSetFaults** faults)
    {
        struct Undo {
            unsigned op;
            std::string name, value;
        };
        std::vector<Undo> undo;
        auto* list = g_new0(VantrelChangeSetFaults, 1);
        list->faults = g_new0(VantrelChangeSetFault, cs_.entries.size() + 2);
        *faults = list;
        for (size_t i = 0; i < cs_.entries.size(); ++i) {
            const auto& e = cs_.entries[i];
            int err = VANTREL_OK;
            if (e.op == lp::kCsSet) {
                std::string old;
                err = read(e.name, &old);
                if (err == VANTREL_OK && old != e.value) {
                    err = write(e.name, e.value);
                    // A write refused by its value may have been corrected and written: it is
                    // taken back too.
                    undo.push_back({lp::kCsSet, e.name, old});
                }
            } else if (e.op == lp::kCsCreate) {
                char* made = nullptr;
                Options o = opt_;
                o.instance = e.number;
                mappinglayer_create_dynamic_group(e.name.c_str(), e.value.c_str(), &made, &o, &err);
                if (err == VANTREL_OK && made)
                    undo.push_back({lp::kCsCreate, instance_of(e.name, made), ""});
                g_free(made);
            } else if (e.op == lp::kCsDelete) {
                mappinglayer_delete_group(e.name.c_str(), &opt_, &err);
            }
            if (err == VANTREL_OK)
                continue;
            add(list, i, err, e.name, "refused; what was done before it is taken back");
            bool undone = true;
            for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
                int uerr = VANTREL_OK;
                if (it->op == lp::kCsSet)
                    uerr = write(it->name, it->value);
                else
                    mappinglayer_delete_group(it->name.c_str(), &opt_, &uerr);
                if (uerr != VANTREL_OK) {
                    add(list, i, VANTREL_ERR_CHANGESET_UNDO, it->name, "not taken back");
                    undone = false;
                }
            }
            return undone ? VANTREL_ERR_CHANGESET_FAULTS : VANTREL_ERR_CHANGESET_UNDO;
        }
        vantrel_changeset_faults_free(list);
        *faults = nullptr;
        return VANTREL_ERR_CHANGESET_FALLBACK;
    }

  private:
    static void add(VantrelChangeSetFaults* list, size_t index, int code, const std::string& name,
                    const char* message)
    {
        VantrelChangeSetFault& f = list->faults[list->count++];
        f.index = index;
        f.code = code;
        f.name = g_strdup(name.c_str());
        f.message = g_strdup(message);
        list->total = list->count;
    }
    // The full name of a made instance: the group ("root.Slot" or "root.Cam.I") and what the
    // create answered ("I3", or the whole name).
    static std::string instance_of(const std::string& group, const char* made)
    {
        const std::string m = made;
        if (m.rfind("root.", 0) == 0)
            return m;
        const size_t dot = group.rfind('.');
        const std::string last = dot == std::string::npos ? group : group.substr(dot + 1);
        // A mapped dynamic group is named with its instances' letter ("root.Cam.I").
        if (!last.empty() && m.rfind(last, 0) == 0 && last.size() == 1)
            return group.substr(0, dot + 1) + m;
        return group + "." + m;
    }
    int read(const std::string& name, std::string* value)
    {
        char* v = nullptr;
        int err = VANTREL_ERR_FAILED;
        mappinglayer_get_custom_param(name.c_str(), &v, &opt_, &err);
        if (v)
            value->assign(v);
        g_free(v);
        return err;
    }
    int write(const std::string& name, const std::string& value)
    {
        int err = VANTREL_ERR_FAILED;
        mappinglayer_set_custom_param(name.c_str(), value.c_str(), &opt_, &err);
        return err;
    }

    const VantrelChangeSet& cs_;
    Options opt_{};
};

} // namespace

extern "C" {

VantrelChangeSet* vantrel_changeset_new(const Options* options)
{
    const unsigned uid = options ? options->uid : static_cast<unsigned>(geteuid());
    const unsigned gid = options ? options->gid : static_cast<unsigned>(getegid());
    if (uid > kMaxWireId || gid > kMaxWireId)
        return nullptr;
    auto* cs = new VantrelChangeSet;
    cs->uid = uid;
    cs->gid = gid;
    return cs;
}

void vantrel_changeset_free(VantrelChangeSet* cs)
{
    delete cs;
}

int vantrel_changeset_set(VantrelChangeSet* cs, const char* name, const char* value)
{
    if (!cs || !name || !value)
        return VANTREL_ERR_FAILED;
    std::string f;
    if (!put_str16(f, name) || !put_str16(f, value))
        return VANTREL_ERR_FAILED;
    return cs->add(lp::kCsSet, std::move(f), name, value);
}

int vantrel_changeset_create(VantrelChangeSet* cs, const char* group, int instance,
                             const char* templ)
{
    if (!cs || !group || !templ || instance < -1 || instance >= static_cast<int>(lp::kAnyInstance))
        return VANTREL_ERR_FAILED;
    std::string f;
    if (!put_str16(f, group))
        return VANTREL_ERR_FAILED;
    put_u16(f, instance < 0 ? lp::kAnyInstance : static_cast<unsigned>(instance));
    if (!put_str16(f, templ))
        return VANTREL_ERR_FAILED;
    return cs->add(lp::kCsCreate, std::move(f), group, templ, instance);
}

int vantrel_changeset_delete(VantrelChangeSet* cs, const char* instance)
{
    if (!cs || !instance)
        return VANTREL_ERR_FAILED;
    std::string f;
    if (!put_str16(f, instance))
        return VANTREL_ERR_FAILED;
    return cs->add(lp::kCsDelete, std::move(f), instance);
}

int vantrel_changeset_expect(VantrelChangeSet* cs, const char* prefix,
                             const VantrelWatchToken* token)
{
    if (!cs || !prefix || !token)
        return VANTREL_ERR_FAILED;
    std::string f;
    if (!put_str16(f, prefix))
        return VANTREL_ERR_FAILED;
    put_u64(f, token->epoch);
    put_u64(f, token->seq);
    return cs->add(lp::kCsExpect, std::move(f));
}

int vantrel_changeset_validate(VantrelChangeSet* cs, VantrelChangeSetFaults** faults)
{
    if (faults)
        *faults = nullptr;
    if (!cs)
        return VANTREL_ERR_FAILED;
    Link link;
    std::string answer;
    const int rc = cs->send_all(link, lp::kCsValidate, std::string(), &answer);
    if (rc == kNoChangeSets) {
        VantrelChangeSetFaults* list = OneByOne(*cs).check(false);
        if (list->total == 0) {
            vantrel_changeset_faults_free(list);
            return VANTREL_ERR_CHANGESET_FALLBACK;
        }
        if (faults)
            *faults = list;
        else
            vantrel_changeset_faults_free(list);
        return VANTREL_ERR_CHANGESET_FAULTS;
    }
    if (rc != VANTREL_OK)
        return rc;
    if (answer[0] != lp::kStatusOk)
        return code_of(static_cast<uint8_t>(answer[0]));
    VantrelChangeSetFaults* list = cs->with_create_codes(read_faults(answer));
    if (!list)
        return VANTREL_ERR_FAILED;
    if (list->total == 0) {
        vantrel_changeset_faults_free(list);
        return VANTREL_OK;
    }
    if (faults)
        *faults = list;
    else
        vantrel_changeset_faults_free(list);
    return VANTREL_ERR_CHANGESET_FAULTS;
}

void vantrel_changeset_faults_free(VantrelChangeSetFaults* faults)
{
    if (!faults)
        return;
    for (size_t i = 0; i < faults->count; ++i) {
        g_free(faults->faults[i].name);
        g_free(faults->faults[i].message);
    }
    g_free(faults->faults);
    g_free(faults);
}

int vantrel_changeset_commit(VantrelChangeSet* cs, unsigned flags, unsigned confirm_seconds,
                             uint64_t* id)
{
    if (!cs || (flags & ~(VANTREL_CHANGESET_CONFIRMED | VANTREL_CHANGESET_IRREVERSIBLE)) != 0 ||
        confirm_seconds > VANTREL_CHANGESET_CONFIRM_MAX)
        return VANTREL_ERR_FAILED;
    std::string closing;
    closing.push_back(static_cast<char>(
        ((flags & VANTREL_CHANGESET_CONFIRMED) ? lp::kCommitConfirmed : 0) |
        ((flags & VANTREL_CHANGESET_IRREVERSIBLE) ? lp::kCommitAcceptIrreversible : 0)));
    put_u32(closing, confirm_seconds);
    Link link;
    std::string answer;
    vantrel_changeset_faults_free(cs->refused);
    cs->refused = nullptr;
    const int rc = cs->send_all(link, lp::kCsCommit, closing, &answer);
    if (rc == kNoChangeSets) {
        // No confirmed commit without change sets: nothing is written.
        if (flags & VANTREL_CHANGESET_CONFIRMED)
            return VANTREL_ERR_CHANGESET_FALLBACK;
        OneByOne one(*cs);
        VantrelChangeSetFaults* list = one.check(flags & VANTREL_CHANGESET_IRREVERSIBLE);
        if (list->total > 0) {
            cs->refused = list;
            return VANTREL_ERR_CHANGESET_FAULTS;
        }
        vantrel_changeset_faults_free(list);
        if (id)
            *id = 0;
        return one.apply(&cs->refused);
    }
    if (rc != VANTREL_OK)
        return rc;
    const auto status = static_cast<uint8_t>(answer[0]);
    if (status == lp::kStatusFaults || status == lp::kStatusConflict ||
        status == lp::kStatusUndoFailed)
        cs->refused = cs->with_create_codes(read_faults(answer));
    if (status != lp::kStatusOk)
        return code_of(status);
    lp::CommitAnswer a;
    lp::LeReader r = body_of(answer);
    if (!a.read(r))
        return VANTREL_ERR_FAILED;
    if (id)
        *id = a.id;
    return VANTREL_OK;
}

VantrelChangeSetFaults* vantrel_changeset_take_faults(VantrelChangeSet* cs)
{
    if (!cs)
        return nullptr;
    VantrelChangeSetFaults* f = cs->refused;
    cs->refused = nullptr;
    return f;
}

namespace {
int pending_step(unsigned op, uint64_t id)
{
    Link link;
    if (!link.open())
        return VANTREL_ERR_FAILED;
    std::string answer;
    if (!link.call(frame(op, id, std::string()), &answer))
        return VANTREL_ERR_FAILED;
    return code_of(static_cast<uint8_t>(answer[0]));
}
} // namespace

int vantrel_changeset_confirm(const Options* options, uint64_t id)
{
    (void)options; // the daemon knows the committer from the kernel
    return id ? pending_step(lp::kCsConfirm, id) : VANTREL_ERR_FAILED;
}

int vantrel_changeset_cancel(const Options* options, uint64_t id)
{
    (void)options;
    return id ? pending_step(lp::kCsCancel, id) : VANTREL_ERR_FAILED;
}

} // extern "C"
