// Command table, option parsing and help texts of vantrelclient.
#include "cli.h"

#include "errors.h"

#include "contract/paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <pwd.h>

#ifndef VANTREL_VERSION
// Used when the build does not set a version. Whatever replaces it must be a string literal too,
// since version_text() appends it to a std::string.
#define VANTREL_VERSION "unknown"
#endif

namespace vtc {

namespace {

// Each row holds the name, the operand text for help, the least and greatest operand count (-1: no
// upper limit), the mask of command-specific options it accepts, the summary and the details. The
// row order is the order shown by general_help() and usage(), and it decides ties between equally
// close suggestions. The names "set", "import" and "help" are also compared literally in
// synopsis() and check_invocation(), so renaming one of them means changing those too. Details end
// without a newline because command_help() adds it.
const std::vector<CommandDescription> kCommands = {
    {"get", "NAME...", 1, -1, 0, "print the value of one or more parameters",
     "Prints the value of each parameter named. With one NAME the value alone is printed;\n"
     "with several, one line NAME=VALUE each. With --json: an array of {\"name\", \"value\"},\n"
     "a NAME that failed as {\"name\", \"error\": {\"code\", \"message\"}} (code: its exit "
     "status).\n"
     "Every NAME is read even when one fails; the exit status is that of the first failure."},
    {"set", "NAME VALUE", 2, 2, kOptConfirm,
     "write a parameter (NAME=VALUE...: several, as one change set)",
     "Writes VALUE to the parameter NAME. The daemon checks it against the parameter's type\n"
     "and the caller's access. VALUE '' writes the empty value. VALUE '-' reads the value\n"
     "from standard input: all of it, one trailing newline dropped, a NUL byte refused (so a\n"
     "lone '-' is written with: echo - | vantrelclient set NAME -). Use 'sync' to make the\n"
     "change survive a restart.\n"
     "A mapped integer outside the range of its \"type\" option is moved to the nearest\n"
     "allowed value and written, as the library does; the client says so (\"150 is above\n"
     "0..100: 100 was written\") and exits with status 14. A mapped bool takes the two words\n"
     "of its mapping (any case); a refused word names them.\n"
     "\n"
     "With two or more NAME=VALUE operands the values are written as one change set: the\n"
     "parameter daemon checks all of them first and reports every fault (name and reason),\n"
     "exiting with the status of the first one's cause and writing nothing; otherwise it\n"
     "applies all of them at once and saves them (no reader sees a part). Mapped names may\n"
     "be among them: the daemon writes them through the cache service first and takes them\n"
     "all back when one is refused (a reader of a mapped name may see it change first); a\n"
     "value that could not be taken back yet exits with status 17 (the daemon retries). A\n"
     "daemon without change sets gets the values one by one (exit status 18).\n"
     "--confirm SECONDS makes it a confirmed commit: the id is printed, and the daemon rolls\n"
     "the change back after SECONDS (1 to 86400) unless 'vantrelclient confirm ID' is run."},
    {"list", "GROUP", 1, 1, 0, "list the parameters of a group with their types",
     "Lists the parameters of GROUP and of its subgroups, legacy and mapped ones merged, one per\n"
     "line: the full name, its type (the daemon's custom type, or the mapping's int, bool,\n"
     "string or string_utf8) and its \"type\" option when it has one.\n"
     "With --json: an array of {\"name\", \"short\", \"type\", \"option\", \"backend\"}."},
    {"groups", "GROUP", 1, 1, 0, "list the child groups of a group",
     "Lists the groups directly below GROUP, one full name per line.\n"
     "With --json: an array of {\"name\", \"short\"}."},
    {"dump", "GROUP", 1, 1, 0, "print the names and values of a group",
     "Prints the daemon's name/value list of GROUP, one NAME=VALUE per line.\n"
     "With --json: an array of {\"name\", \"value\"}."},
    {"tree", "NAME", 1, 1, 0, "print a value as a data tree",
     "Reads the parameter NAME as a data tree and prints it. With --json: a scalar is\n"
     "{\"type\", \"value\"}, a list {\"type\": \"LIST\", \"items\": [...]}, a hash\n"
     "{\"type\": \"HASH\", \"entries\": [{\"key\", \"value\"}...]}."},
    {"option", "NAME OPTION", 2, 2, 0, "print an option of a parameter",
     "Prints the text of the option OPTION of the parameter NAME (for example \"type\")."},
    {"create", "GROUP TEMPLATE", 2, 2, kOptInstance, "create an instance of a dynamic group",
     "Creates a new instance of the dynamic group GROUP from its template TEMPLATE and prints\n"
     "the new instance's name. --instance N asks for instance number N (0 to 65534);\n"
     "without it the daemon picks the number. The instances of a mapped group are made by its\n"
     "D-Bus service and take no template: give the group's instance prefix (E for\n"
     "root.Event.E); any other TEMPLATE is ignored, with a note."},
    {"delete", "GROUP", 1, 1, 0, "delete a group (an instance of a dynamic group)",
     "Deletes GROUP, an instance of a dynamic group such as root.Image.I1; other groups\n"
     "cannot be deleted."},
    {"sync", "", 0, 0, 0, "make the daemon store its values now",
     "Asks the daemon to write its values to permanent storage before it answers."},
    {"load", "FILE", 1, 1, 0, "load a definitions file into the daemon",
     "Asks the daemon to load the definitions file FILE (root only). A relative FILE is taken\n"
     "from the current directory."},
    {"export", "GROUP", 1, 1, 0, "write every parameter below a group as JSON",
     "Writes every parameter below GROUP, recursively, as one JSON document:\n"
     "{\"group\": GROUP, \"instances\": [{\"group\", \"instance\", \"number\"}...],\n"
     "\"parameters\": [{\"name\", \"value\", \"type\"}...]}: the instances of dynamic groups\n"
     "present, then the values. A value that\n"
     "is not UTF-8 is written as ISO-8859-1 text and marked \"encoding\": \"ISO-8859-1\", so\n"
     "that import gives back its exact bytes. Nothing is written when a parameter cannot be read."},
    {"import", "FILE", 1, 1, kOptDryRun | kOptConfirm, "write the values of an export file",
     "Reads a file written by export ('-' reads standard input). Before anything is written it\n"
     "checks every entry: the name must exist (or belong to an instance the file creates), the\n"
     "value must parse as that parameter's type and lie in the range of an \"int:\" type\n"
     "option, and the current value must be readable. The instances to create and the values\n"
     "that differ, legacy and mapped, are one change set of the parameter daemon, which checks\n"
     "constraints, rights and mappings without writing; a mapped name is also checked, where\n"
     "the system bus can be asked, against its D-Bus property's introspected access (nothing\n"
     "is written to check it). Any fault aborts the import with nothing changed, each fault\n"
     "reported by name. Then the change set is committed: the daemon writes the mapped part\n"
     "through the cache service and its own part last, all of it or none (a mapped write the\n"
     "service refuses takes back the others: exit status 12, the parameter named).\n"
     "--confirm SECONDS makes the change set a confirmed commit: its id is printed, and both\n"
     "back ends are rolled back after SECONDS unless 'vantrelclient confirm ID' is run.\n"
     "--dry-run runs the same checks and prints each change as NAME: OLD -> NEW."},
    {"where", "NAME...", 1, -1, 0, "show which back end serves each parameter",
     "For each NAME: legacy (the parameter daemon), or mapped with its D-Bus service, object,\n"
     "interface and property (or its dynamic group's methods) and the mapping file that\n"
     "defines it. A name that both know is shadowed: the report says which one wins when.\n"
     "With --json: an array of objects. Exit status 3 when a NAME is known to neither."},
    {"watch", "PREFIX...", 1, -1, 0, "print every change below prefixes as it happens",
     "Prints the values below each PREFIX (a group or a parameter; root for everything), then\n"
     "one line per change as it happens, until interrupted: set, create and delete with the\n"
     "writer's uid, pid and client tag, and gap (changes were lost: the values that follow\n"
     "are read afresh), epoch (the daemon restarted), resume-refused and polling (the daemon\n"
     "does not speak watch and is polled every second). Only what you may read is shown;\n"
     "write-only values as *****. With --json: one JSON object per line."},
    {"check-mappings", "[FILE|DIR...]", 0, -1, 0, "check mapping files",
     "Reads each mapping FILE, or every *.xml file of each DIR (default: both mapping\n"
     "directories), and reports with file and line: every warning of the library's reader,\n"
     "files that are not well-formed XML (which the library skips without a word), names\n"
     "defined in two files, and elements that are read but have no effect. Exit status 13\n"
     "when anything was found. Each parameter that a mapping moves and the parameter daemon\n"
     "still defines is reported too, with which path answers it when (the mapping once the\n"
     "mappings are loaded; the daemon for a string get or set made before they load); such a\n"
     "name alone is no fault of a file and leaves the exit status as it is."},
    {"confirm", "ID", 1, 1, 0, "keep a confirmed change set",
     "Confirms the pending confirmed commit ID (printed by set --confirm): the daemon keeps it\n"
     "and rolls nothing back. Only the user who committed it may (the daemon takes the user\n"
     "from the connection; --uid does not change it). Exit status 3 when no commit ID is\n"
     "pending (confirmed, cancelled or rolled back already), 6 when it is another user's."},
    {"cancel", "ID", 1, 1, 0, "roll a confirmed change set back now",
     "Rolls the pending confirmed commit ID back now, as its deadline would. Only the user\n"
     "who committed it may. Exit status 3 when no commit ID is pending, 6 when it is another\n"
     "user's."},
    {"history", "", 0, 0, kOptSince, "print the parameter daemon's record of committed change sets",
     "Prints the records the parameter daemon keeps of its change sets (commits, roll-backs\n"
     "and confirms; the last 256 by default), oldest first: record number, time (UTC),\n"
     "change-set id, result, the committer's uid and pid as the kernel gave them (a claimed\n"
     "uid beside them), then each set with its old and new value (write-only values as\n"
     "*****), create and delete. Values of names you may not read are left out. A line\n"
     "'gap: ...' first says that older records are gone. --since N starts at record number N,\n"
     "--since TIME (UTC: 2027-01-03T12:00:00Z, seconds and the Z optional) at the first record\n"
     "made at or after TIME. With --json: an array of objects ({\"gap\"} first when records\n"
     "are gone)."},
    {"describe", "NAME", 1, 1, 0, "show what a parameter is, or every entry of a group",
     "Prints the schema of the parameter NAME, or of the group NAME and every group and\n"
     "parameter below it: back end, kind, type, allowed values, whether a value outside a range "
     "is\n"
     "refused or moved to the nearest allowed one, default, what you may do with it,\n"
     "description, unit, value labels, a dynamic group's templates and limit, how a watch\n"
     "sees its changes and the file and line that declare it. With --json: the library's\n"
     "schema text, one object for a parameter, {\"entries\": [...]} for a group. Exit\n"
     "status 3 when neither back end knows NAME."},
    {"help", "[COMMAND]", 0, 1, 0, "show the help of vantrelclient or of one command",
     "Shows the overview, or the help of COMMAND (the same as 'vantrelclient COMMAND --help')."},
};

// Written by hand, not built from kOptions, so a new option needs a row there and a line here.
// --instance, --dry-run and --since are absent because command_help() prints them just for the
// commands whose mask has them.
const char* kGlobalOptions =
    "Options (before or after the command):\n"
    "  --json          machine-readable output (valid JSON, values as strings; a failed name\n"
    "                  is an entry with \"error\": {\"code\", \"message\"})\n"
    "  --quiet         no informational messages; the daemon is asked to be quiet too\n"
    "  --legacy-only   keep listings, writes and sync on the parameter daemon\n"
    "  --confirm SECONDS\n"
    "                  set NAME=VALUE... and import: a confirmed commit, rolled back\n"
    "                  after SECONDS (1 to 86400) unless 'vantrelclient confirm ID' is run\n"
    "  --changesets    watch: a line after each change set's changes (its ID, what became\n"
    "                  of it, the sequence numbers of its changes)\n"
    "  --uid USER      act for another user (name or number, 0 to 65535; honoured for root)\n"
    "  --gid GROUP     act for another group (name or number, 0 to 65535; honoured for root)\n"
    "  --help          show help (of the command, when one is given)\n"
    "  --version       show the version\n"
    "  --              end of options\n";

// Succeeds when the whole of s is one decimal integer from min to max, both included. On failure
// out keeps its old value, so callers can build their message without having stored anything.
bool parse_number(const std::string& s, long min, long max, long& out)
{
    // strtol would skip leading blanks and take a plus sign; this test refuses " 5" and "+5" as
    // well as the empty string. A lone "-" gets past it, but strtol then consumes nothing, end
    // stays on the "-", and the test for a full parse refuses it.
    if (s.empty() || (s[0] != '-' && (s[0] < '0' || s[0] > '9')))
        return false;
    // strtol sets errno on overflow but does not clear it on success, so an error left by an
    // earlier call would make a good number fail.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    // "12x" leaves end on the x, and a number too big for long sets errno; both are refused before
    // the range is looked at.
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    out = v;
    return true;
}

// Turns a number or an account name into an id. The first character decides: text that starts with
// a digit is a number and is not looked up, so a name such as "1abc" fails as a bad number. Rely
// on out only after a true return, because a name whose id is too large has already been stored
// there when it is refused.
bool parse_id(const std::string& opt, const std::string& value, bool user, uint32_t& out,
              std::string& error)
{
    long n = 0;
    // A minus sign is no digit, so "-1" is treated as a name and normally ends in the "no such
    // user" or "no such group" message.
    if (!value.empty() && value[0] >= '0' && value[0] <= '9') {
        if (!parse_number(value, 0, 65535, n)) {
            error = opt + ": '" + value + "' is not a number from 0 to 65535";
            return false;
        }
        out = static_cast<uint32_t>(n);
        return true;
    }
    if (user) {
        // An empty value skips the lookup and gets the same message as an unknown name. The record
        // belongs to the C library and a later lookup may overwrite it, so the id is copied out at
        // once.
        const struct passwd* pw = value.empty() ? nullptr : getpwnam(value.c_str());
        if (!pw) {
            error = opt + ": no such user: '" + value + "'";
            return false;
        }
        out = pw->pw_uid;
    } else {
        // Same rules as for users, but against the group database.
        const struct group* gr = value.empty() ? nullptr : getgrnam(value.c_str());
        if (!gr) {
            error = opt + ": no such group: '" + value + "'";
            return false;
        }
        out = gr->gr_gid;
    }
    // The daemon receives 16 bits: a larger id would silently become another one.
    if (out > 65535) {
        // Just ids found by name can fail here, since numbers were held to 65535 above. Cut to 16
        // bits, 65536 would become 0, which is root.
        error = opt + ": '" + value + "' has id " + std::to_string(out) +
                ", above the 65535 the daemon can be sent";
        return false;
    }
    return true;
}

// The usage line shared by command_help() and usage(). Command-specific options go between the
// name and the operands; import gives "vantrelclient [OPTIONS] import [--dry-run] [--confirm
// SECONDS] FILE".
std::string synopsis(const CommandDescription& cmd)
{
    std::string s = std::string("vantrelclient [OPTIONS] ") + cmd.name;
    if (cmd.options & kOptInstance)
        s += " [--instance N]";
    if (cmd.options & kOptDryRun)
        s += " [--dry-run]";
    // set accepts --confirm too, but its usage line shows the NAME VALUE form; its details explain
    // the option together with the NAME=VALUE operands.
    if ((cmd.options & kOptConfirm) && std::strcmp(cmd.name, "import") == 0)
        s += " [--confirm SECONDS]";
    if (cmd.options & kOptSince)
        s += " [--since N|TIME]";
    // Commands without operands, such as sync, have an empty text here and must not end in a stray
    // blank.
    if (*cmd.operands) {
        s += ' ';
        s += cmd.operands;
    }
    return s;
}

// --uid and --gid: the id, and that it was given.
bool take_id(const char* opt, bool user, const std::string& value, uint32_t& id, bool& given,
             std::string& error)
{
    if (!parse_id(opt, value, user, id, error))
        return false;
    // Id 0 is a valid choice, so the number alone cannot tell whether the option was used. The
    // flag is raised after the parse succeeded, so a refused value does not count as given.
    given = true;
    return true;
}

// This and the other set_ functions share one signature so that kOptions can point at them. Each
// checks its value, stores it in inv, or fills error and returns false; when an option is
// repeated, the last value stands.
bool set_uid(const std::string& value, Invocation& inv, std::string& error)
{
    return take_id("--uid", true, value, inv.uid, inv.has_uid, error);
}

bool set_gid(const std::string& value, Invocation& inv, std::string& error)
{
    return take_id("--gid", false, value, inv.gid, inv.has_gid, error);
}

// The lower bound of 1 keeps a given value apart from the negative one that check_invocation()
// takes as "not given".
bool set_confirm(const std::string& value, Invocation& inv, std::string& error)
{
    long n = 0;
    if (!parse_number(value, 1, 86400, n)) {
        error = "--confirm: '" + value + "' is not a number of seconds from 1 to 86400";
        return false;
    }
    inv.confirm = n;
    return true;
}

// Stores the text as typed. Whether it is a usable record number or time is not checked here, so
// "--since abc" gets through this step.
bool set_since(const std::string& value, Invocation& inv, std::string& error)
{
    // An empty inv.since means that the option was not given, so an empty value would be silently
    // ignored if it were let through.
    if (value.empty()) {
        error = "--since: a record number or a time (2027-01-03T12:00:00Z) is needed";
        return false;
    }
    inv.since = value;
    return true;
}

// 0 is a valid instance number, which is why check_invocation() tests for >= 0 and treats a
// negative value as "not given".
bool set_instance(const std::string& value, Invocation& inv, std::string& error)
{
    long n = 0;
    if (!parse_number(value, 0, 65534, n)) {
        error = "--instance: '" + value + "' is not a number from 0 to 65534";
        return false;
    }
    // The range check above keeps the number at 65534 or less, so the narrowing to int loses
    // nothing.
    inv.instance = static_cast<int>(n);
    return true;
}

// Every option: a switch names the flag it sets, an option with a value the call that takes it.
struct OptionDescription {
    // Spelled with its leading dashes, as it is compared with the text before any "=".
    const char* name;
    // Null for an option with a value. Where take_value is null this must be set, since
    // take_option() then writes through it without a test.
    bool Invocation::*flag;
    // Null for a switch. Being set is what makes take_option() demand a value.
    bool (*take_value)(const std::string& value, Invocation& inv, std::string& error);
};

// Being listed here makes an option parse with any command. --instance, --dry-run, --confirm and
// --since are then matched against the command's mask in check_invocation(); a further option
// limited to some commands needs a test there as well.
const OptionDescription kOptions[] = {
    {"--json", &Invocation::json, nullptr},
    {"--quiet", &Invocation::quiet, nullptr},
    {"--help", &Invocation::help, nullptr},
    {"--version", &Invocation::version, nullptr},
    {"--dry-run", &Invocation::dry_run, nullptr},
    {"--legacy-only", &Invocation::legacy_only, nullptr},
    {"--changesets", &Invocation::changesets, nullptr},
    {"--uid", nullptr, set_uid},
    {"--gid", nullptr, set_gid},
    {"--instance", nullptr, set_instance},
    {"--confirm", nullptr, set_confirm},
    {"--since", nullptr, set_since},
};

// The match is exact and case matters; abbreviations are not accepted. Returns null for an unknown
// name, which take_option() turns into an error with a suggestion.
const OptionDescription* find_option(const std::string& name)
{
    for (const auto& o : kOptions)
        if (name == o.name)
            return &o;
    return nullptr;
}

// " (did you mean 'x'?)" when one of the candidates is close to word, else "".
std::string did_you_mean(const std::string& word, const std::vector<std::string>& candidates)
{
    // No edit limit is passed, so the default of closest() applies. For options the two dashes are
    // part of the word and count towards its length there.
    const std::string near = closest(word, candidates);
    return near.empty() ? "" : " (did you mean '" + near + "'?)";
}

// The first operand names the command; the others are its operands.
bool take_operand(const std::string& arg, Invocation& inv, std::string& error)
{
    // Options do not get here, so "--json get NAME" and "get --json NAME" give the same command
    // and operands. Operands are collected without a limit; check_invocation() counts them once
    // the line is complete.
    if (inv.command) {
        inv.operands.push_back(arg);
        return true;
    }
    // The pointer leads into kCommands and stays null for an unknown name, which ends the parse.
    inv.command = find_command(arg);
    if (!inv.command) {
        std::vector<std::string> names;
        for (const auto& c : kCommands)
            names.emplace_back(c.name);
        error = "unknown command '" + arg + "'" + did_you_mean(arg, names);
        return false;
    }
    return true;
}

// argv[i] is "--NAME" or "--NAME=VALUE"; an option that takes a value and has none after "="
// takes the next argument, so i may move on by one.
bool take_option(int argc, char** argv, int& i, Invocation& inv, std::string& error)
{
    const std::string arg = argv[i];
    std::string name = arg, value;
    bool has_value = false;
    // The first "=" splits, so "--since=a=b" has the value "a=b". "--uid=" has a value too, the
    // empty one, and does not reach for the next argument.
    if (const auto eq = arg.find('='); eq != std::string::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        has_value = true;
    }
    const OptionDescription* option = find_option(name);
    const bool takes_value = option && option->take_value;
    if (takes_value && !has_value) {
        if (i + 1 >= argc) {
            error = "option " + name + " needs a value";
            return false;
        }
        // The next argument is taken whatever it looks like: "--instance -1" hands "-1" to
        // set_instance(), which refuses it by range, and "--since --json" makes "--json" the
        // value. Advancing i keeps the caller's loop from reading it again.
        value = argv[++i];
    } else if (!takes_value && has_value) {
        error = "option " + name + " takes no value";
        return false;
    }
    // option may be null up to here; both uses below follow it without a test.
    if (!option) {
        std::vector<std::string> names;
        for (const auto& o : kOptions)
            names.emplace_back(o.name);
        error = "unknown option '" + name + "'" + did_you_mean(name, names);
        return false;
    }
    if (takes_value)
        return option->take_value(value, inv, error);
    // A row without take_value has its flag set, so the member pointer is valid here.
    inv.*option->flag = true;
    return true;
}

// What only the whole command line can tell: a command, options it accepts, operand count.
bool check_invocation(const Invocation& inv, std::string& error)
{
    // Runs once after the last argument, because an option may stand before the command it belongs
    // to. The remaining tests need the command's row, so a missing command is dealt with first.
    if (!inv.command) {
        error = "no command given";
        return false;
    }
    const CommandDescription& c = *inv.command;
    // Each of these four tests asks whether the option was given and the command's mask lacks it.
    // They rest on the start values parse_command_line() puts into inv: negative for instance and
    // confirm, empty for since.
    if (inv.instance >= 0 && !(c.options & kOptInstance)) {
        error = std::string("option --instance does not apply to ") + c.name;
        return false;
    }
    if (inv.dry_run && !(c.options & kOptDryRun)) {
        error = std::string("option --dry-run does not apply to ") + c.name;
        return false;
    }
    if (inv.confirm >= 0 && !(c.options & kOptConfirm)) {
        error = std::string("option --confirm does not apply to ") + c.name;
        return false;
    }
    if (!inv.since.empty() && !(c.options & kOptSince)) {
        error = std::string("option --since does not apply to ") + c.name;
        return false;
    }
    // Signed, so that it compares properly with limits that may be -1.
    const int n = static_cast<int>(inv.operands.size());
    if (n < c.min_operands) {
        error = std::string(c.name) + ": missing operand";
        return false;
    }
    // set NAME=VALUE...: any number of operands (the first holds "=", which no name does).
    const bool assignments =
        std::strcmp(c.name, "set") == 0 && n > 0 && inv.operands[0].find('=') != std::string::npos;
    // "set a=1 b=2 c=3" has three operands against a maximum of 2 and passes because the first
    // holds "="; "set a b c" is refused. A lone "set a=1" does not get this far, as it is below
    // the minimum of 2.
    if (c.max_operands >= 0 && n > c.max_operands && !assignments) {
        error = std::string(c.name) + ": too many operands";
        return false;
    }
    // Checked here so that a mistyped command name is a usage error. Plain "help" has no operand,
    // and the test on n keeps operands[0] from being read then.
    if (std::strcmp(c.name, "help") == 0 && n == 1 && !find_command(inv.operands[0])) {
        error = "help: unknown command '" + inv.operands[0] + "'";
        return false;
    }
    return true;
}

} // namespace

// Gives other files the table itself, not a copy; references to its rows stay valid while the
// program runs.
const std::vector<CommandDescription>& commands()
{
    return kCommands;
}

// Exact match, null when there is none. The result points into the constant table, so an
// Invocation can keep it without owning it.
const CommandDescription* find_command(const std::string& name)
{
    for (const auto& c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// Goes through the arguments from left to right and stops at the first fault, with the reason in
// error. take_operand() and take_option() fill inv piece by piece, and check_invocation() judges
// the whole at the end. After a false return inv may be half filled.
bool parse_command_line(int argc, char** argv, Invocation& inv, std::string& error)
{
    // Sets the "not given" start values that later tests depend on, even if the caller passes an
    // Invocation used before.
    inv = Invocation{};
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Just two leading dashes make an option. A lone "-" (standard input for set and import)
        // and a value such as "-5" are therefore operands, and so is the empty string that set
        // writes as the empty value.
        if (options_done || arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            if (!take_operand(arg, inv, error))
                return false;
        } else if (arg == "--") {
            // Everything after it is an operand: "set NAME -- --json" writes the text "--json". A
            // second "--" is an operand as well, since options_done is tested first.
            options_done = true;
        } else if (!take_option(argc, argv, i, inv, error)) {
            return false;
        }
    }
    // Lets "--help" work without a command and "get --help" without a NAME. The loop has already
    // seen the full line, so an unknown command or option is still an error beside --help.
    if (inv.help || inv.version)
        return true;
    return check_invocation(inv, error);
}

std::string general_help()
{
    // The socket paths are joined to the text by the preprocessor's neighbouring-literal rule, so
    // both macros have to be string literals.
    std::string s =
        "Usage: vantrelclient [OPTIONS] COMMAND [ARGUMENTS...]\n"
        "\n"
        "Reads and writes the device's configuration parameters, held by the parameter\n"
        "daemon (socket " VANTREL_LEGACY_SOCKET_PATH ") or, for the names that the mapping files\n"
        "move there, by D-Bus services behind the configuration cache service "
        "(socket\n" VANTREL_CACHE_SOCKET_PATH "). Names are dotted, below \"root\", for example\n"
        "root.Network.HostName.\n"
        "\n"
        "Commands:\n";
    for (const auto& c : kCommands) {
        std::string left = std::string("  ") + c.name;
        if (*c.operands)
            left += std::string(" ") + c.operands;
        // Summaries start at column 26. "  sync" has 6 characters and gets 20 blanks; "
        // check-mappings [FILE|DIR...]" has 30, so its summary follows after one blank, out of
        // line.
        if (left.size() < 26)
            left.append(26 - left.size(), ' ');
        else
            left += ' ';
        s += left + c.summary + "\n";
    }
    s += "\n";
    s += kGlobalOptions;
    s += "\nExit status:\n";
    size_t count = 0;
    // The exit statuses come from the shared error table, so a row added there shows up in the
    // help without a change here.
    const ErrorRow* rows = error_table(&count);
    for (size_t i = 0; i < count; ++i) {
        std::string num = std::to_string(rows[i].exit_status);
        // Right-aligns the number in four columns: "14" gets two blanks. It must not be longer
        // than four characters, because the unsigned subtraction would wrap round to a huge count.
        num.insert(0, 4 - num.size(), ' ');
        s += num + "  " + rows[i].meaning + "\n";
    }
    s += "\nRun 'vantrelclient COMMAND --help' for the details of one command.\n";
    return s;
}

// Full help of one command: usage line, details, the options peculiar to it, then the global ones.
std::string command_help(const CommandDescription& cmd)
{
    std::string s = "Usage: " + synopsis(cmd) + "\n\n" + cmd.details + "\n\n";
    // These lines cover the options that kGlobalOptions leaves out. --confirm needs none, as it is
    // described there.
    if (cmd.options & kOptInstance)
        s += "  --instance N    create instance number N (0 to 65534)\n";
    if (cmd.options & kOptDryRun)
        s += "  --dry-run       check the file only; write nothing\n";
    if (cmd.options & kOptSince)
        s += "  --since N|TIME  records from number N on, or from TIME (UTC, such as\n"
             "                  2027-01-03T12:00:00Z) on\n";
    if (cmd.options)
        s += "\n";
    s += kGlobalOptions;
    s += "\nExit statuses: see 'vantrelclient --help'.\n";
    return s;
}

// The short form of the help. cmd may be null, for instance when no command was recognised; the
// text then lists the command names instead of one synopsis.
std::string usage(const CommandDescription* cmd)
{
    if (cmd)
        return "Usage: " + synopsis(*cmd) + "\nRun 'vantrelclient " + cmd->name +
               " --help' for more.\n";
    std::string s = "Usage: vantrelclient [OPTIONS] COMMAND [ARGUMENTS...]\nCommands:";
    for (const auto& c : kCommands)
        s += std::string(" ") + c.name;
    s += "\nRun 'vantrelclient --help' for more.\n";
    return s;
}

// Returns the candidate that needs the fewest edits to match word, or "" when none is near enough.
// max_edits itself is still allowed, and of equally near candidates the first one wins.
std::string closest(const std::string& word, const std::vector<std::string>& candidates,
                    size_t max_edits)
{
    // Folds ASCII letters alone, independent of the locale, so "GET" is at distance 0 from "get".
    const auto lower = [](char ch) {
        return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    };
    // Optimal string alignment distance over three rows.
    const auto distance = [&](const std::string& a, const std::string& b) {
        // While row i is worked out, prev holds row i-1 and before row i-2; the older one is
        // needed for swapped letters. prev starts as row 0, where reaching j letters from nothing
        // takes j insertions.
        std::vector<size_t> before(b.size() + 1), prev(b.size() + 1), row(b.size() + 1);
        for (size_t j = 0; j <= b.size(); ++j)
            prev[j] = j;
        for (size_t i = 1; i <= a.size(); ++i) {
            row[0] = i;
            for (size_t j = 1; j <= b.size(); ++j) {
                const bool same = lower(a[i - 1]) == lower(b[j - 1]);
                // The cheapest of dropping a letter of a, inserting one of b, and replacing one,
                // which is free when the two are the same.
                row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + (same ? 0 : 1)});
                // Two neighbouring letters swapped count as one edit: "gte" is at distance 1 from
                // "get", not 2. The tests on i and j come first because they guard the indexes i-2
                // and j-2.
                if (i > 1 && j > 1 && lower(a[i - 1]) == lower(b[j - 2]) &&
                    lower(a[i - 2]) == lower(b[j - 1]))
                    row[j] = std::min(row[j], before[j - 2] + 1);
            }
            // Moves the rows on by one without copying. The order matters: swapping prev with row
            // first would put the newest row into before. What row receives is stale, but each
            // cell is written before it is read.
            before.swap(prev);
            prev.swap(row);
        }
        // The last swap left the finished row in prev. With an empty a the loop does not run and
        // this is still row 0, giving b.size().
        return prev[b.size()];
    };
    std::string best;
    // One above the limit, so that the strict comparison below accepts a distance of exactly
    // max_edits.
    size_t best_distance = max_edits + 1;
    for (const auto& c : candidates) {
        const size_t d = distance(word, c);
        // The edits must also be fewer than half the letters typed, or short words would match
        // almost anything. "lst" to "list" is 1 edit and 2 < 3 passes; "ge" to "get" is also 1,
        // but 2 < 2 fails and nothing is suggested.
        if (d < best_distance && 2 * d < word.size()) {
            best = c;
            best_distance = d;
        }
    }
    return best;
}

std::string version_text()
{
    return std::string("vantrelclient (libvantrel) ") + VANTREL_VERSION + "\n";
}

} // namespace vtc
