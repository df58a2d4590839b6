// Command line of vantrelclient: the table of subcommands, argument parsing and help texts.
//
// Options are long options only (--json, --uid 100, --uid=100), accepted before or after the
// subcommand; "--" ends them. An argument with a single dash ("-", "-5") is always an operand,
// so negative values and "-" (read the value from standard input) need no quoting.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtc {

enum CommandOption : unsigned {
    kOptInstance = 1u << 0, // create --instance N
    kOptDryRun = 1u << 1,   // import --dry-run
    kOptConfirm = 1u << 2,  // set NAME=VALUE... and import [--confirm SECONDS]
    kOptSince = 1u << 3,    // history [--since N|TIME]
};

// What the command line and the help texts know of a subcommand; running it is main.cpp's.
struct CommandDescription {
    const char* name;
    const char* operands; // as shown in the synopsis
    int min_operands;
    int max_operands;    // -1: any number
    unsigned options;    // CommandOption bits accepted besides the global options
    const char* summary; // one line for the overview
    const char* details; // the command's own --help text
};

const std::vector<CommandDescription>& commands();
const CommandDescription* find_command(const std::string& name);

struct Invocation {
    const CommandDescription* command = nullptr;
    std::vector<std::string> operands;
    bool json = false;
    bool quiet = false;
    bool dry_run = false;
    bool help = false;
    bool version = false;
    bool legacy_only = false;
    bool changesets = false; // watch: change-set markers too
    bool has_uid = false;
    bool has_gid = false;
    uint32_t uid = 0;
    uint32_t gid = 0;
    int instance = -1; // -1: no --instance given, the daemon picks the number
    long confirm = -1; // --confirm SECONDS; -1: not given
    std::string since; // --since N|TIME of history; empty: not given
};

// Parses argv[1..]. On failure returns false with a one-line reason in error; inv.command is
// set when the subcommand was recognised, so its usage can be shown.
bool parse_command_line(int argc, char** argv, Invocation& inv, std::string& error);

std::string general_help();
std::string command_help(const CommandDescription& cmd);
// Short usage for an error: the command's synopsis, or the overview of commands.
std::string usage(const CommandDescription* cmd);
std::string version_text();

// The candidate nearest to word by edits (insert, delete, replace or swap two neighbours of one
// character; ASCII case ignored), when it is close enough to be what was meant: at most
// max_edits edits and fewer than half of word's characters. Empty when none is.
std::string closest(const std::string& word, const std::vector<std::string>& candidates,
                    size_t max_edits = 2);

} // namespace vtc
