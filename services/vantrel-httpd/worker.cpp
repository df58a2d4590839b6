// The root worker: one request at a time from the front, run through the library as the user
// the front names (worker.h). Logins are checked here too, through PAM, because the device's
// password database is readable by root only.
#include "worker.h"

#include "common/json.h"
#include "common/listing.h"
#include "support/support.h"

#include <vantrel/changeset.h>
#include <vantrel/datarep.h>
#include <vantrel/front.h>
#include <vantrel/legacy.h>
#include <vantrel/schema.h>
#include <vantrel/watch.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <pwd.h>
#include <security/pam_appl.h>
#include <set>
#include <unistd.h>

namespace vt::httpd {

namespace {

using vt::tools::JsonWriter;

// Answers requests from one descriptor in turn: worker_main() receives a Message, worker_handle()
// chooses a handler by its first field, and the reply goes out before the next receive. Fields are
// positional; apart from login, handlers find the uid and gid in fields 1 and 2, and
// user_options() puts them into the Options given to the library. A reply begins with the HTTP
// status as text, usually followed by a JSON body and, for reads, the watch position. Library
// codes become statuses through one table. The watch behind position() is kept from one request to
// the next.
std::string error_body(std::string_view code, std::string_view message, std::string_view name)
{
    JsonWriter w(false);
    w.begin_object();
    w.key("error");
    w.begin_object();
    w.member("code", code);
    w.member("message", message);
    if (!name.empty())
        w.member("name", name);
    w.end_object();
    w.end_object();
    return w.str();
}

// The status is text because it becomes the first field of a reply; word is the code put into the
// JSON body for programs, message the sentence for people.
struct ErrorRow {
    int code;
    const char* status;
    const char* word;
    const char* message;
};

// What each library code means over HTTP.
constexpr ErrorRow kErrors[] = {
    {VANTREL_ERR_NOT_FOUND, "404", "not-found", "no such parameter, option or group"},
    {VANTREL_ERR_NO_SUCH_GROUP, "404", "no-such-group", "no such group or template"},
    {VANTREL_ERR_ACCESS, "403", "access", "access refused"},
    {VANTREL_ERR_VALUE, "422", "value", "value refused by its type or range"},
    {VANTREL_ERR_SET_REFUSED, "422", "unchangeable", "the parameter cannot be changed"},
    {VANTREL_ERR_CANNOT_CREATE, "422", "cannot-create", "instance cannot be created"},
    {VANTREL_ERR_CHANGESET_CONFLICT, "412", "conflict", "the position given no longer holds"},
    {VANTREL_ERR_CHANGESET_PENDING, "409", "pending", "another user's confirmed commit is pending"},
    {VANTREL_ERR_CHANGESET_MAPPED, "422", "mapped",
     "a change set takes legacy names only, not mapped ones"},
    {VANTREL_ERR_FAILED, "502", "failed", "request failed"},
};

const ErrorRow& row_for(int code)
{
    for (const auto& r : kErrors)
        if (r.code == code)
            return r;
    // A code without a row gets the last one, so the VANTREL_ERR_FAILED row has to stay at the end
    // and new rows belong above it.
    return kErrors[sizeof kErrors / sizeof kErrors[0] - 1];
}

Message error_reply(int code, std::string_view name)
{
    const ErrorRow& r = row_for(code);
    return {r.status, error_body(r.word, r.message, name)};
}

Message bad_request(std::string_view message)
{
    return {"400", error_body("bad-request", message, "")};
}

// Accepts a number only if it fills the whole text: "12x", "-1", " 5" and "" all fail, as does
// "70000" with a max of 65535. On failure *out is left untouched, so callers must check the result
// before they use it.
bool to_uint(std::string_view s, unsigned long long max, unsigned long long* out, int base = 10)
{
    unsigned long long v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || v > max)
        return false;
    *out = v;
    return true;
}

// Options acting for uid and gid, as vantrelclient --uid --gid sets them.
bool user_options(const Message& m, Options* o)
{
    // The size test comes first because fields 1 and 2 are read right after it. On false the
    // options have not been set up and must not be used.
    unsigned long long uid = 0, gid = 0;
    if (m.size() < 3 || !to_uint(m[1], 0xFFFFFFFFu, &uid) || !to_uint(m[2], 0xFFFFFFFFu, &gid))
        return false;
    cli_resetOptions(o);
    o->uid = static_cast<unsigned>(uid);
    o->gid = static_cast<unsigned>(gid);
    return true;
}

// ---- logins through PAM

struct Credentials {
    // Borrowed from the request's Message, which must outlive the PAM handle.
    const char* password;
};

// PAM calls this back with its prompts and takes over the answers on success. It releases them
// with free(), hence calloc and strdup here. An entry that needs no answer keeps the null resp
// that calloc gave it.
int converse(int count, const struct pam_message** msg, struct pam_response** resp, void* data)
{
    if (count <= 0 || count > PAM_MAX_NUM_MSG)
        return PAM_CONV_ERR;
    auto* answers = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof **resp));
    if (!answers)
        return PAM_BUF_ERR;
    const auto* creds = static_cast<const Credentials*>(data);
    for (int i = 0; i < count; ++i) {
        switch (msg[i]->msg_style) {
        case PAM_PROMPT_ECHO_OFF:
            answers[i].resp = strdup(creds->password);
            break;
        case PAM_ERROR_MSG:
        case PAM_TEXT_INFO:
            break;
        default: // a module asking for anything else (a user name, a second factor) fails
            // PAM does not take the array when the conversation fails, so the answers filled in so
            // far, those before i, are wiped and freed here.
            for (int j = 0; j < i; ++j)
                if (answers[j].resp) {
                    explicit_bzero(answers[j].resp, strlen(answers[j].resp));
                    free(answers[j].resp);
                }
            free(answers);
            return PAM_CONV_ERR;
        }
    }
    *resp = answers;
    return PAM_SUCCESS;
}

Message login(const Message& m, const WorkerConfig& config)
{
    // PAM and getpwnam_r take C strings, which end at the first NUL. Without this test a name such
    // as "anna", NUL, "x" would be checked as "anna".
    if (m.size() != 3 || m[1].empty() || m[1].find('\0') != std::string::npos ||
        m[2].find('\0') != std::string::npos)
        return {"401"};
    Credentials creds{m[2].c_str()};
    const pam_conv conv{converse, &creds};
    pam_handle_t* pamh = nullptr;
    // A null directory makes PAM use its default configuration directories.
    const char* confdir = config.pam_confdir.empty() ? nullptr : config.pam_confdir.c_str();
    int r = pam_start_confdir(config.pam_service.c_str(), m[1].c_str(), &conv, confdir, &pamh);
    if (r == PAM_SUCCESS)
        r = pam_set_item(pamh, PAM_RUSER, m[1].c_str());
    if (r == PAM_SUCCESS)
        r = pam_authenticate(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    // A right password is not enough: the account check can still refuse, for example when the
    // account has expired. Each step runs only if the one before it succeeded.
    if (r == PAM_SUCCESS)
        r = pam_acct_mgmt(pamh, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    // pam_end is given the last result so that the modules' cleanup can see how the login ended.
    // The handle is null if the start itself failed.
    if (pamh)
        pam_end(pamh, r);
    if (r != PAM_SUCCESS)
        return {"401"};
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    // PAM may accept a user who has no passwd entry; without a uid and gid there is nobody to act
    // for, so that is a 401 too.
    if (getpwnam_r(m[1].c_str(), &pw, buf, sizeof buf, &found) != 0 || !found)
        return {"401"};
    return {"200", std::to_string(pw.pw_uid), std::to_string(pw.pw_gid)};
}

// ---- the watch position (ETag)

// A watch of everything, as root, whose tokens tell where each back end's stream stands.
class Position {
  public:
    std::string now()
    {
        // If the watch could not be opened, watch_ stays null, this reply carries 0:0,0:0 and the
        // next call tries again.
        if (!watch_) {
            const char* root = "root";
            int err = 0;
            watch_ = vantrel_watch_new(&root, 1, nullptr, &err);
        }
        uint64_t epoch[2] = {0, 0}, seq[2] = {0, 0};
        if (watch_) {
            drain();
            // A fresh watch gives its first position once its snapshot has been read: the
            // first request waits for that (at most a second); later ones never wait.
            VantrelWatchToken t{};
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (!primed_ && !vantrel_watch_token(watch_, VANTREL_WATCH_LEGACY, &t) &&
                   std::chrono::steady_clock::now() < until) {
                if (vantrel_watch_wait(watch_, 100) <= 0)
                    break;
                drain();
            }
            // Set however the loop ended, so a watch that gave no position in time does not hold
            // up later requests as well.
            primed_ = true;
            for (int b = 0; b < VANTREL_WATCH_BACKENDS; ++b) {
                VantrelWatchToken t{};
                // A back end without a token keeps its zeros, so the text has a pair for both in
                // any case.
                if (vantrel_watch_token(watch_, b, &t)) {
                    epoch[b] = t.epoch;
                    seq[b] = t.seq;
                }
            }
        }
        return position_text(epoch, seq);
    }
    ~Position() { vantrel_watch_free(watch_); }

  private:
    void drain()
    {
        VantrelWatchEvent ev;
        int err = 0;
        // The events themselves are not needed, only the tokens after them. Anything but 1 ends
        // the loop, an error as well as an empty queue.
        while (vantrel_watch_next(watch_, &ev, &err) == 1) {
        }
    }
    VantrelWatch* watch_ = nullptr;
    bool primed_ = false;
};

Position& position()
{
    // Built on the first call, so the process opens its watch with the first read that needs an
    // ETag and then shares it among all reads.
    static Position p;
    return p;
}

// ---- reads and writes

std::string text_of(const char* s)
{
    return s ? s : "";
}

// Tries the name as a single parameter first and, if that gives no tree, lists it as a group. The
// two replies differ in shape: a parameter has "value", a group has "prefix" and a "values" array.
Message get(const Message& m)
{
    Options o;
    if (m.size() != 4 || !user_options(m, &o))
        return bad_request("malformed request");
    const std::string& name = m[3];
    int err = VANTREL_OK;
    Data* tree = cli_getComplexParam(name.c_str(), &o, &err);
    if (tree) {
        std::string type, value;
        // Only a custom scalar has its type and value filled in; for any other kind of tree both
        // stay empty strings.
        if (tree->kind == DATA_SCALAR && tree->content.scalar.kind == SCALAR_CUSTOM) {
            type = text_of(legacy_drep_getDatatypeName(tree));
            vt::CharPtr v(cli_getCustomParam(name.c_str(), &o, &err));
            value = text_of(v.get());
        }
        // Freed before the error check, so that the early return does not leak the tree.
        legacy_drep_recursiveClearData(tree);
        if (err != VANTREL_OK)
            return error_reply(err, name);
        const std::string etag = position().now();
        JsonWriter w(false);
        w.begin_object();
        w.member("name", name);
        w.member("type", type);
        w.member("value", value);
        w.end_object();
        return {"200", w.str(), etag};
    }
    // Kept aside because the listing overwrites err. A refused access is reported at once and not
    // retried as a group.
    const int param_err = err;
    if (param_err == VANTREL_ERR_ACCESS)
        return error_reply(param_err, name);
    struct Entry {
        std::string name, type;
    };
    auto make_entry = [](const GroupContext& ctx) {
        return Entry{text_of(ctx.paramName), text_of(ctx.paramExtra)};
    };
    std::vector<Entry> entries;
    err = vt::tools::read_listing(cli_getParamsInGroup, cli_getParamInGroup, name, &o, make_entry,
                                  entries);
    if (err != VANTREL_OK || entries.empty()) {
        // The listing's own error wins; if it merely found nothing, the parameter read's code is
        // used. A general failure becomes 404 here instead of 502, since the name was neither a
        // readable parameter nor a group with entries.
        const int code = err != VANTREL_OK ? err : param_err;
        return error_reply(code == VANTREL_ERR_FAILED ? VANTREL_ERR_NOT_FOUND : code, name);
    }
    // The front's listing carries names only; the daemon's own gives the legacy names' custom
    // types. A mapped value is a string.
    std::vector<Entry> typed;
    // The result is not checked: if this listing fails, typed may lack names, and the loop below
    // gives those the type "string".
    vt::tools::read_listing(legacy_cli_getParamsInGroup, legacy_cli_getParamInGroup, name, &o,
                            make_entry, typed);
    std::map<std::string, std::string> types;
    for (auto& t : typed)
        types[t.name] = std::move(t.type);
    for (auto& e : entries) {
        auto it = types.find(e.name);
        e.type = it != types.end() ? it->second : "string";
    }
    JsonWriter w(false);
    w.begin_object();
    w.member("prefix", name);
    w.key("values");
    w.begin_array();
    for (const auto& e : entries) {
        int verr = VANTREL_OK;
        vt::CharPtr v(cli_getCustomParam(e.name.c_str(), &o, &verr));
        w.begin_object();
        w.member("name", e.name);
        w.member("type", e.type);
        // One unreadable member does not fail the group: it gets a null value and an error word,
        // and the reply is still 200.
        if (verr == VANTREL_OK) {
            w.member("value", text_of(v.get()));
        } else {
            w.key("value");
            w.null();
            w.member("error", row_for(verr).word);
        }
        w.end_object();
    }
    w.end_array();
    w.end_object();
    const std::string etag = position().now();
    return {"200", w.str(), etag};
}

// Whether the write of value to name was one that its back end corrects (a mapped integer out
// of its range) rather than refuses: the schema's verdict on that very value.
bool corrected_by_back_end(const std::string& name, const std::string& value, const Options& o)
{
    VantrelSchema* schema = nullptr;
    char* message = nullptr;
    const int r =
        vantrel_schema_describe(name.c_str(), &o, VANTREL_SCHEMA_NAME_ONLY, &schema, &message);
    g_free(message);
    bool corrected = false;
    if (r == VANTREL_OK && schema) {
        // The entry belongs to the schema, so it is examined before the schema is freed. A failed
        // describe counts as not corrected, which leaves the caller's error standing.
        const VantrelSchemaEntry* e = vantrel_schema_entry(schema, 0);
        corrected =
            e && e->backend == VANTREL_SCHEMA_MAPPED &&
            e->out_of_range == VANTREL_SCHEMA_CORRECTED &&
            vantrel_schema_verdict(e, value.c_str(), nullptr) == VANTREL_SCHEMA_VERDICT_CORRECTED;
    }
    vantrel_schema_free(schema);
    return corrected;
}

// Writes the value, sorts out the two ambiguous error codes, then reads the parameter back so that
// the reply shows what is stored, not what was sent.
Message put(const Message& m)
{
    Options o;
    if (m.size() != 5 || !user_options(m, &o))
        return bad_request("malformed request");
    const std::string& name = m[3];
    int err = VANTREL_OK;
    cli_setCustomParam(name.c_str(), m[4].c_str(), &o, &err);
    if (err == VANTREL_ERR_FAILED) {
        // The legacy set says "failed" for a name it does not know; the read tells it apart.
        int gerr = VANTREL_OK;
        // Only the error of this read matters. A name that can be read keeps VANTREL_ERR_FAILED
        // and gives 502; an unknown one gives 404.
        Data* tree = cli_getComplexParam(name.c_str(), &o, &gerr);
        legacy_drep_recursiveClearData(tree);
        if (gerr == VANTREL_ERR_NOT_FOUND)
            err = gerr;
    }
    // A mapped integer out of its range has been moved to the nearest bound and written, and
    // the set says VANTREL_ERR_VALUE all the same: the schema tells that from a refusal.
    if (err == VANTREL_ERR_VALUE && corrected_by_back_end(name, m[4], o))
        err = VANTREL_OK;
    if (err != VANTREL_OK)
        return error_reply(err, name);
    int rerr = VANTREL_OK;
    vt::CharPtr now(cli_getCustomParam(name.c_str(), &o, &rerr));
    // If the read back fails, the write still stands, so the sent text is reported. Otherwise the
    // texts are compared: "20" sent and "10" stored gives corrected true, and so does a mere
    // change of spelling.
    const std::string stored = rerr == VANTREL_OK ? text_of(now.get()) : m[4];
    JsonWriter w(false);
    w.begin_object();
    w.member("name", name);
    w.member("value", stored);
    w.key("corrected");
    w.boolean(stored != m[4]);
    w.end_object();
    return {"200", w.str()};
}

// Sixteen digits and the closing NUL fill buf exactly; 255 becomes "00000000000000ff".
// confirm_or_cancel() reads this form back in base 16.
std::string id_text(uint64_t id)
{
    char buf[17];
    snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(id));
    return buf;
}

// Fields 3 to 5 are the confirm flag, the seconds and the If-Match position, which may be empty.
// From field 6 on come the changes, each a kind letter with its own number of fields. All are
// collected, then checked against the position, validated and committed; a return before the
// commit leaves the set uncommitted, and the unique_ptr frees it.
Message changeset(const Message& m)
{
    Options o;
    unsigned long long flags = 0, seconds = 0;
    if (m.size() < 6 || !user_options(m, &o) || !to_uint(m[3], 1, &flags) ||
        !to_uint(m[4], VANTREL_CHANGESET_CONFIRM_MAX, &seconds))
        return bad_request("malformed request");
    std::unique_ptr<VantrelChangeSet, void (*)(VantrelChangeSet*)> cs(vantrel_changeset_new(&o),
                                                                      vantrel_changeset_free);
    if (!cs)
        return error_reply(VANTREL_ERR_FAILED, "");
    // A set, so a name changed twice in one request gets only one expectation.
    std::set<std::string> touched;
    size_t i = 6;
    // Each kind moves i past its own fields: "s" with name and value takes i from 6 to 9, and a
    // "d" with its name from there to 11. A kind with too few fields left falls through to the
    // 400.
    while (i < m.size()) {
        const std::string& kind = m[i];
        int r = VANTREL_ERR_FAILED;
        if (kind == "s" && i + 2 < m.size()) {
            r = vantrel_changeset_set(cs.get(), m[i + 1].c_str(), m[i + 2].c_str());
            touched.insert(m[i + 1]);
            i += 3;
        } else if (kind == "c" && i + 3 < m.size()) {
            long long inst = -1;
            // An empty text or "-1" leaves inst at -1, meaning that no number was given. A given
            // one is at most 65535 and so fits the int below.
            if (!m[i + 3].empty() && m[i + 3] != "-1") {
                unsigned long long v = 0;
                if (!to_uint(m[i + 3], 65535, &v))
                    return bad_request("instance is not a number");
                inst = static_cast<long long>(v);
            }
            r = vantrel_changeset_create(cs.get(), m[i + 1].c_str(), static_cast<int>(inst),
                                         m[i + 2].c_str());
            touched.insert(m[i + 1]);
            i += 4;
        } else if (kind == "d" && i + 1 < m.size()) {
            r = vantrel_changeset_delete(cs.get(), m[i + 1].c_str());
            touched.insert(m[i + 1]);
            i += 2;
        } else {
            return bad_request("malformed request");
        }
        if (r != VANTREL_OK)
            return error_reply(r, "");
    }
    if (!m[5].empty()) {
        uint64_t epoch[2], seq[2];
        if (!parse_position(m[5], epoch, seq))
            return {"412", error_body("conflict", "If-Match is not a position of this server", "")};
        // Only the legacy pair of the position is used, because a change set takes legacy names
        // only. A change in the other back end's stream therefore causes no conflict here.
        const VantrelWatchToken t{epoch[VANTREL_WATCH_LEGACY], seq[VANTREL_WATCH_LEGACY]};
        for (const auto& name : touched)
            if (const int r = vantrel_changeset_expect(cs.get(), name.c_str(), &t); r != VANTREL_OK)
                return error_reply(r, name);
    }
    VantrelChangeSetFaults* faults = nullptr;
    int r = vantrel_changeset_validate(cs.get(), &faults);
    if (r == VANTREL_ERR_CHANGESET_FAULTS && faults) {
        bool only_conflicts = true;
        JsonWriter w(false);
        w.begin_object();
        w.key("faults");
        w.begin_array();
        for (size_t k = 0; k < faults->count; ++k) {
            const auto& f = faults->faults[k];
            // 412 tells the client that its position is stale, so it is given only if every fault
            // is a conflict. One conflict and one bad value together give 422.
            if (f.code != VANTREL_ERR_CHANGESET_CONFLICT)
                only_conflicts = false;
            w.begin_object();
            w.member("name", text_of(f.name));
            w.member("code", row_for(f.code).word);
            w.member("message", text_of(f.message));
            w.end_object();
        }
        w.end_array();
        w.end_object();
        vantrel_changeset_faults_free(faults);
        return {only_conflicts ? "412" : "422", w.str()};
    }
    vantrel_changeset_faults_free(faults);
    if (r != VANTREL_OK)
        return error_reply(r, "");
    uint64_t id = 0;
    // With the flag set, the commit stays pending until it is confirmed, and the client needs the
    // returned id to confirm or cancel it.
    r = vantrel_changeset_commit(cs.get(), flags ? VANTREL_CHANGESET_CONFIRMED : 0u,
                                 static_cast<unsigned>(seconds), &id);
    if (r != VANTREL_OK)
        return error_reply(r, "");
    JsonWriter w(false);
    w.begin_object();
    w.member("id", id_text(id));
    w.key("pending");
    w.boolean(flags != 0);
    w.end_object();
    return {"200", w.str()};
}

Message confirm_or_cancel(const Message& m, bool confirm)
{
    Options o;
    unsigned long long id = 0;
    // The id is hexadecimal, as id_text() writes it, though leading zeros may be left out: "ff"
    // and "00000000000000ff" are the same id.
    if (m.size() != 4 || !user_options(m, &o) || !to_uint(m[3], UINT64_MAX, &id, 16))
        return bad_request("malformed request");
    const int r = confirm ? vantrel_changeset_confirm(&o, id) : vantrel_changeset_cancel(&o, id);
    if (r != VANTREL_OK)
        return error_reply(r, "");
    JsonWriter w(false);
    w.begin_object();
    w.member("id", id_text(id));
    w.member("state", confirm ? "confirmed" : "cancelled");
    w.end_object();
    return {"200", w.str()};
}

Message schema(const Message& m)
{
    Options o;
    if (m.size() != 4 || !user_options(m, &o))
        return bad_request("malformed request");
    char* json = nullptr;
    char* message = nullptr;
    const int r = vantrel_schema_describe_json(m[3].c_str(), &o, &json, &message);
    // The owners free both strings on every return path; the raw pointers stay valid for the rest
    // of the function.
    vt::CharPtr json_owner(json), message_owner(message);
    if (r != VANTREL_OK) {
        const ErrorRow& row = row_for(r);
        // The library's own message is preferred to the table's general one when there is one.
        return {row.status, error_body(row.word, message ? message : row.message, m[3])};
    }
    // The library's text is already JSON and goes out as it is; passing it through JsonWriter as a
    // member would quote it.
    return {"200", text_of(json)};
}

} // namespace

// Epochs {7, 2} and sequences {41, 9} give "7:41,2:9". parse_position() must accept just what is
// written here, so the two have to change together.
std::string position_text(const uint64_t epoch[2], const uint64_t seq[2])
{
    return std::to_string(epoch[0]) + ":" + std::to_string(seq[0]) + "," +
           std::to_string(epoch[1]) + ":" + std::to_string(seq[1]);
}

// Takes the text with or without the quotes of an ETag. The arrays may be half written when the
// second pair turns out bad, so callers must not use them on false.
bool parse_position(std::string_view text, uint64_t epoch[2], uint64_t seq[2])
{
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    for (int b = 0; b < 2; ++b) {
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos)
            return false;
        // The first pair ends at the comma and the second at the end of the text. A comma before
        // the colon, as in "7,41:2", is refused, as is a text without a comma.
        const size_t end = b == 0 ? text.find(',') : text.size();
        if (end == std::string_view::npos || end < colon)
            return false;
        unsigned long long e = 0, s = 0;
        const std::string_view et = text.substr(0, colon),
                               st = text.substr(colon + 1, end - colon - 1);
        // "07:41" is refused while a plain "0" passes, so that two different texts cannot name the
        // same position.
        if ((et.size() > 1 && et[0] == '0') || (st.size() > 1 && st[0] == '0'))
            return false; // one text per position
        if (!to_uint(text.substr(0, colon), UINT64_MAX, &e) ||
            !to_uint(text.substr(colon + 1, end - colon - 1), UINT64_MAX, &s))
            return false;
        epoch[b] = e;
        seq[b] = s;
        text = b == 0 ? text.substr(end + 1) : std::string_view();
    }
    return true;
}

Message worker_handle(const Message& request, const WorkerConfig& config)
{
    if (request.empty())
        return bad_request("empty request");
    const std::string& op = request[0];
    if (op == "login")
        return login(request, config);
    if (op == "get")
        return get(request);
    if (op == "put")
        return put(request);
    if (op == "changeset")
        return changeset(request);
    if (op == "confirm" || op == "cancel")
        return confirm_or_cancel(request, op == "confirm");
    if (op == "schema")
        return schema(request);
    return bad_request("unknown operation");
}

int worker_main(int fd, const WorkerConfig& config)
{
    for (;;) {
        Message request;
        // Waits for the next request. EPIPE ends the worker with 0; another receive error, or a
        // reply that cannot be sent, ends it with 1. errno has to be read before any other call
        // can change it.
        if (!receive_message(fd, request, -1))
            return errno == EPIPE ? 0 : 1;
        if (!send_message(fd, worker_handle(request, config)))
            return 1;
        // A password leaves the process's memory as soon as its login is answered.
        for (auto& f : request)
            explicit_bzero(f.data(), f.size());
    }
}

} // namespace vt::httpd
