// The subcommands of vantrelclient and what they share: the caller's options record, the
// output buffer and the small owners of what the library hands back.
#pragma once

#include "cli.h"
#include "errors.h"
#include "json.h"
#include "support/support.h"

#include <vantrel/datarep.h>
#include <vantrel/legacy.h>

#include <memory>
#include <string>
#include <vector>

namespace vtc {

// Owners of what the library hands back; its text is g_malloc'ed (vt::CharPtr).
struct ContextDeleter {
    void operator()(GroupContext* c) const { legacy_cli_cleanupGroupContext(c); }
};
struct ListDeleter {
    void operator()(NameValueList* l) const { legacy_cli_cleanupNameValueList(l); }
};
struct DataDeleter {
    void operator()(Data* d) const { legacy_drep_recursiveClearData(d); }
};
using OwnedContext = std::unique_ptr<GroupContext, ContextDeleter>;
using OwnedList = std::unique_ptr<NameValueList, ListDeleter>;
using OwnedData = std::unique_ptr<Data, DataDeleter>;

struct ParamEntry {
    std::string name;
    std::string shortName;
    std::string type;
};

struct GroupEntry {
    std::string name;
    std::string shortName;
};

struct Client {
    Invocation inv;
    Options options{};
    std::string out;         // standard output, written once the command is done
    std::string stdin_value; // set NAME -: the value read before anything is sent
    JsonValue import_doc;    // import: the file, read and parsed before anything is sent
    std::string load_path;   // load: the absolute path handed to the daemon

    // "vantrelclient: message" on standard error.
    void error(const std::string& message) const;
    // Informational line on standard error, unless --quiet.
    void note(const std::string& message) const;
    // Reports a library error code for a name; returns its exit status.
    int fail(int code, Subject subject, const std::string& name) const;
};

// Listings of one group, every entry (0 or a library error code).
int list_params(Client& c, const std::string& group, std::vector<ParamEntry>& out);
int list_groups(Client& c, const std::string& group, std::vector<GroupEntry>& out);
// 0 when the group exists, -2 when the daemon knows no such group, another code on failure.
int probe_group(Client& c, const std::string& group);
// After an empty listing of group: kExitOk for an empty group, else the failure's exit status
// (reported).
int check_empty_listing(Client& c, const std::string& group);
// One string set (0 or a library error code).
int set_value(Client& c, const std::string& name, const std::string& value);
// Value of one parameter as text (0 or a library error code).
int get_value(Client& c, const std::string& name, std::string& value);
// The code of a request that failed: the one the library stored, or -1 when it stored none.
inline int code_or_failed(int err)
{
    return err ? err : -1;
}

// A value as JSON: valid UTF-8 as it is; anything else as ISO-8859-1 text, marked with
// "encoding" so that import restores the exact bytes. Writes the "value" member (and
// "encoding" when needed) into the open object.
void write_value_member(JsonWriter& w, const std::string& value);

int cmd_get(Client& c);
int cmd_set(Client& c);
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

} // namespace vtc
