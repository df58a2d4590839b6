// Runs vantrelclient with separate standard output and error, and checks JSON documents with
// an independent reader (Python's json module, else jq).
#pragma once

#include <string>
#include <vector>

namespace vt::e2e {

struct ClientResult {
    int status = -1;
    std::string out;
    std::string err;
};

// vantrelclient ARGS..., with stdin_text on standard input (empty input when not given).
ClientResult client(const std::vector<std::string>& args, const std::string* stdin_text = nullptr);

// The same with standard error going into the one pipe of standard output (out holds both, in
// the order the client wrote them; err stays empty). A pipe, unlike a terminal, is not
// line-buffered by default: what keeps the order here keeps it on a terminal too.
ClientResult client_merged(const std::vector<std::string>& args);

// The same, run with the user and group ids uid and gid (no supplementary groups): a peer that
// is not root, as the daemons see it.
ClientResult client_as(unsigned uid, unsigned gid, const std::vector<std::string>& args);

// Empty when text is one valid JSON document (strict UTF-8), else the checker's complaint.
// Sets *checked to false when no checker is installed.
std::string json_problem(const std::string& text, bool* checked);

// Runs a Python expression over the parsed document (bound to "d") and returns what it prints;
// used to read values back without trusting the client's own reader.
std::string json_eval(const std::string& text, const std::string& expr);

bool have_python();

} // namespace vt::e2e
