// The subcommands of vantrelclient and what they share: the caller's options record, the
// output buffer and the small owners of what the library hands back. Every request goes through
// the library's front (cli_*), which routes it to the legacy parameter daemon or, for a mapped
// name, to the configuration cache service.
#pragma once

#include "cli.h"
#include "common/json.h"
#include "common/listing.h"
#include "errors.h"
#include "support/support.h"

#include <vantrel/datarep.h>
#include <vantrel/front.h>
#include <vantrel/legacy.h>

#include <memory>
#include <string>
#include <vector>

namespace vtc {

using vt::tools::is_valid_utf8;
using vt::tools::JsonValue;
using vt::tools::JsonWriter;
using vt::tools::utf8_to_latin1;

// Owners of what the library hands back; its text is g_malloc'ed (vt::CharPtr).
struct ContextDeleter {
    void operator()(GroupContext* c) const { cli_cleanupGroupContext(c); }
};
struct ListDeleter {
    void operator()(NameValueList* l) const { cli_cleanupNameValueList(l); }
};
using OwnedContext = std::unique_ptr<GroupContext, ContextDeleter>;
using OwnedList = std::unique_ptr<NameValueList, ListDeleter>;
using OwnedData = vt::DataPtr;

// Error code of a request the client did not send because its back end does not answer (the
// reason is reported already); Client::fail turns it into kExitNoDaemon.
inline constexpr int kCodeNoBackend = vt::tools::kNoBackend;

struct ParamEntry {
    std::string name;
    std::string shortName;
    std::string type;   // the value's type: the daemon's custom type, or the mapping's kind
    std::string option; // the parameter's "type" option, when it has one
    bool mapped = false;
};

struct GroupEntry {
    std::string name;
    std::string shortName;
};

// What import read from its file (transfer.cpp).
struct ImportFile;

struct Client {
    Invocation inv;
    Options options{};
    // Standard output: written when a command calls flush_out (after each entry of a command
    // that reports entry by entry) and once the command is done.
    std::string out;
    bool printed = false; // some of out went out already
    // Every error line reported, without "vantrelclient: ", in order (notes are not errors):
    // with --json a failed name carries the line its failure was reported with.
    mutable std::vector<std::string> errors;
    std::string stdin_value; // set NAME -: the value read before anything is sent
    // set NAME=VALUE...: the change set's names and values, in order (empty for set NAME VALUE)
    std::vector<std::pair<std::string, std::string>> assignments;
    // import: the file, read and parsed before anything is sent (transfer.cpp)
    std::shared_ptr<ImportFile> import_file;
    std::string load_path; // load: the absolute path handed to the daemon
    // Reachability of the back ends: -1 not asked yet, 0 reachable, else the errno of the
    // connection attempt; each is reported once.
    int legacy_errno = -1;
    int cache_errno = -1;
    bool legacy_reported = false;
    bool cache_reported = false;

    // "vantrelclient: message" on standard error, and kept in errors.
    void error(const std::string& message) const;
    // Informational line on standard error, unless --quiet.
    void note(const std::string& message) const;
    // Reports a library error code for a name; returns its exit status.
    int fail(int code, Subject subject, const std::string& name) const;
    // Writes the whole lines of out now. Standard output is line-buffered and standard error
    // unbuffered, so what is printed and what is reported keep their order on a terminal or in one
    // file.
    void flush_out();
    // The first error reported since errors held mark entries; when none was (a back end that
    // does not answer is reported once, for the first name that needs it), the meaning of
    // status.
    std::string error_since(size_t mark, int status) const;
};

// The member "error": {"code": STATUS, "message": TEXT} of a failed entry (--json): the exit
// status that the failure alone would give, and the line it was reported with.
void write_error_member(JsonWriter& w, int status, const std::string& message);

// Listings of one group, every entry (0 or a library error code). with_options also fills in
// each entry's "type" option (one more request per legacy entry).
int list_params(Client& c, const std::string& group, std::vector<ParamEntry>& out,
                bool with_options = false);
int list_groups(Client& c, const std::string& group, std::vector<GroupEntry>& out);
// 0 when the group exists, -2 when the daemon knows no such group, another code on failure.
int probe_group(Client& c, const std::string& group);
// After an empty listing of group: kExitOk for an empty group, else the failure's exit status
// (reported).
int check_empty_listing(Client& c, const std::string& group);
// "no such parameter: NAME", then a hint: NAME is a group, or the name it is close to.
// Returns the exit status.
int fail_missing_parameter(Client& c, const std::string& name);
// One string set (0 or a library error code).
int set_value(Client& c, const std::string& name, const std::string& value);
// Value of one parameter as text (0 or a library error code).
int get_value(Client& c, const std::string& name, std::string& value);
// The code of a request that failed: the one the library stored, or VANTREL_ERR_FAILED when it
// stored none.
inline int code_or_failed(int err)
{
    return err != VANTREL_OK ? err : VANTREL_ERR_FAILED;
}

// A value as JSON: valid UTF-8 as it is; anything else as ISO-8859-1 text, marked with
// "encoding" so that import restores the exact bytes. Writes the "value" member (and
// "encoding" when needed) into the open object.
void write_value_member(JsonWriter& w, const std::string& value);

// Library warnings are not shown while this is above 0: a request repeated only to find the
// cause of a failure would otherwise print the library's warning about it a second time.
extern int library_muted;
struct MuteLibrary {
    MuteLibrary() { ++library_muted; }
    ~MuteLibrary() { --library_muted; }
    MuteLibrary(const MuteLibrary&) = delete;
    MuteLibrary& operator=(const MuteLibrary&) = delete;
};

// Mapped parameters (mapped.cpp). set_mapped writes through the registry's cache requests and
// reports any failure by its cause, as the legacy side reports the same cause: the exit status.
int set_mapped(Client& c, const std::string& name, const std::string& value);
// The exit status of a failed mapped request, from the cache service's code in error; read_only
// when the mapping lets nobody write the parameter. tell: add what the service said.
int fail_mapped(Client& c, const GError* error, const std::string& name, bool read_only, bool tell);
// After a mapped read failed without a finer code: asks once more (without the library's warning)
// to learn the cache service's code, and reports the cause. Returns the exit status.
int explain_mapped_read(Client& c, const std::string& name);
// The name of a mapped dynamic group's node, its instances' prefix (E for root.Event and
// root.Event.E); empty when the group is not mapped.
std::string mapped_instance_prefix(const std::string& group);
// "150 is above 0..100: 100 was written": given moved to written by the bounds text ("type"
// option); the span is the one the library's own check gives.
std::string describe_correction(const std::string& bounds, int given, int written);

int cmd_get(Client& c);
int cmd_set(Client& c);
// set NAME=VALUE... (changeset.cpp): one change set, checked as a whole, then committed.
int cmd_set_many(Client& c);
int cmd_confirm(Client& c);
int cmd_cancel(Client& c);
// history (changeset.cpp): vantreld's records of committed change sets, oldest first.
int cmd_history(Client& c);
int cmd_list(Client& c);
int cmd_groups(Client& c);
int cmd_dump(Client& c);
int cmd_tree(Client& c);
int cmd_option(Client& c);
int cmd_create(Client& c);
int cmd_delete(Client& c);
int cmd_sync(Client& c);
int cmd_load(Client& c);
int cmd_export(Client& c);
int cmd_import(Client& c);
// import: parses the file's text into c.import_file; false with the fault's place and text.
bool parse_import(Client& c, std::string_view text, std::string& problem);
int cmd_where(Client& c);
int cmd_check_mappings(Client& c);
int cmd_watch(Client& c);
// describe (describe.cpp): the schema of a name or of a group's entries.
int cmd_describe(Client& c);

} // namespace vtc
