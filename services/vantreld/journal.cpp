// The text of the undo journal and of the undo lines it shares with the confirm file:
//
//   journal ID UID applying|committing
//   value "name" "old text"              a legacy parameter's value before
//   drop "instance"                      a legacy instance made
//   restore "instance" "dynamic group" N a legacy instance deleted, with its values:
//   with "name" "old text"
//   mvalue "name" "old text"             a mapped parameter's value before
//   mdrop "dynamic group" N              a mapped instance made
//   mrestore "dynamic group" N           a mapped instance deleted, with its values (with lines)
//   lset "name" "new text"               the legacy part of a commit, to make again
//   lcreate "instance"
//   ldelete "instance"
//   end
#include "changeset.h"

#include "text.h"

#include <cerrno>
#include <cstdlib>

namespace vtd {

// Appends to t rather than replacing it, so a caller can build up several ops in one text. Names
// and values go through quote and numbers stay bare, which is the token layout parse_undo expects;
// a change to a line here needs the matching change there.
void append_undo(std::string& t, const UndoOp& op)
{
    switch (op.kind) {
    case UndoOp::Value:
        // The leading m is the sole record of op.mapped, and parse_undo sets the flag again from
        // it.
        t += std::string(op.mapped ? "mvalue " : "value ") + quote(op.name) + " " +
             quote(op.value) + "\n";
        return;
    case UndoOp::Drop:
        if (op.mapped)
            t += "mdrop " + quote(op.name) + " " + std::to_string(op.number) + "\n";
        else
            t += "drop " + quote(op.name) + "\n";
        return;
    case UndoOp::Restore:
        // A mapped op has the dynamic group in op.name and tells the instance by op.number alone;
        // a legacy one has the instance in op.name and its group in op.dynamic.
        if (op.mapped)
            t += "mrestore " + quote(op.name) + " " + std::to_string(op.number) + "\n";
        else
            t += "restore " + quote(op.name) + " " + quote(op.dynamic) + " " +
                 std::to_string(op.number) + "\n";
        // These lines must follow their restore directly, since they don't name the instance they
        // belong to.
        for (const auto& [name, value] : op.values)
            t += "with " + quote(name) + " " + quote(value) + "\n";
        return;
    }
}

// Returns 1 when the line was taken, 0 when it is no undo line and -1 with *error set when it is a
// faulty one. tok must not be empty, as tok[0] is read unchecked. A known word with the wrong
// number of tokens also gives 0.
int parse_undo(const std::vector<Token>& tok, std::vector<UndoOp>* undo, std::string* error)
{
    UndoOp op;
    long n = 0;
    if ((tok[0].is("value") || tok[0].is("mvalue")) && tok.size() == 3) {
        op.kind = UndoOp::Value;
        op.mapped = tok[0].is("mvalue");
        op.name = tok[1].text;
        op.value = tok[2].text;
    } else if (tok[0].is("drop") && tok.size() == 2) {
        op.kind = UndoOp::Drop;
        op.name = tok[1].text;
    } else if ((tok[0].is("mdrop") || tok[0].is("mrestore")) && tok.size() == 3) {
        // The bounds keep the number within an int, so the cast below loses nothing.
        if (!parse_int(tok[2].text, 0, 1000000, &n)) {
            *error = "an instance number was expected";
            return -1;
        }
        op.kind = tok[0].is("mdrop") ? UndoOp::Drop : UndoOp::Restore;
        op.mapped = true;
        op.name = tok[1].text;
        op.number = static_cast<int>(n);
    } else if (tok[0].is("restore") && tok.size() == 4) {
        if (!parse_int(tok[3].text, 0, 1000000, &n)) {
            *error = "an instance number was expected";
            return -1;
        }
        op.kind = UndoOp::Restore;
        op.name = tok[1].text;
        op.dynamic = tok[2].text;
        op.number = static_cast<int>(n);
    } else if (tok[0].is("with") && tok.size() == 3) {
        // A with line makes no op of its own: it adds to the last one and returns before the
        // push_back below. After restore "a" "g" 3 and then drop "b", a with line is refused,
        // because the last op is the drop.
        if (undo->empty() || undo->back().kind != UndoOp::Restore) {
            *error = "with outside a restore";
            return -1;
        }
        undo->back().values.emplace_back(tok[1].text, tok[2].text);
        return 1;
    } else {
        return 0;
    }
    undo->push_back(std::move(op));
    return 1;
}

std::string journal_text(const Server::Journal& j)
{
    std::string t = "# vantreld: the undo journal of a commit with mapped names. Written by the "
                    "daemon.\n";
    t += "journal " + std::to_string(j.id) + " " + std::to_string(j.uid) + " " +
         (j.committing ? "committing" : "applying") + "\n";
    for (const UndoOp& op : j.undo)
        append_undo(t, op);
    // Kind 1 is a set and 2 a create; any other kind is written as a delete.
    for (const RecordEntry& e : j.redo) {
        if (e.kind == 1)
            t += "lset " + quote(e.name) + " " + quote(e.new_value) + "\n";
        else
            t += std::string(e.kind == 2 ? "lcreate " : "ldelete ") + quote(e.name) + "\n";
    }
    t += "end\n";
    return t;
}

// Fills a local journal and moves it to *out only at the very end, so a failed parse leaves *out
// as it was.
bool parse_journal(const std::string& text, Server::Journal* out, std::string* error)
{
    Server::Journal j;
    bool head = false, ended = false;
    size_t pos = 0;
    int line_no = 0;
    // what may be *error itself; the new text is built in full before it is assigned.
    auto fail = [&](const std::string& what) {
        *error = "line " + std::to_string(line_no) + ": " + what;
        return false;
    };
    while (pos < text.size()) {
        // A last line without its newline is taken as cut short, even if its tokens would parse.
        const size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            return fail("the last line has no end");
        std::string_view line(text.data() + pos, nl - pos);
        pos = nl + 1;
        ++line_no;
        std::vector<Token> tok;
        if (!tokenize(line, &tok, error))
            return fail(*error);
        if (tok.empty())
            continue;
        // Tested before the end line is looked for, so a second end is refused too.
        if (ended)
            return fail("text after end");
        if (!head) {
            // strtoull reports overflow through errno but doesn't clear it on success.
            errno = 0;
            char* end = nullptr;
            if (tok.size() != 4 || !tok[0].is("journal"))
                return fail("a journal line was expected");
            j.id = std::strtoull(tok[1].text.c_str(), &end, 10);
            // An empty token stops at once with value 0 and is caught by the zero test; 12x is
            // caught because parsing stops at the x.
            if (errno != 0 || *end != '\0' || j.id == 0)
                return fail("an id was expected");
            long uid = 0;
            if (!parse_int(tok[2].text, 0, 0x7FFFFFFF, &uid))
                return fail("a uid was expected");
            j.uid = static_cast<unsigned>(uid);
            if (!tok[3].is("applying") && !tok[3].is("committing"))
                return fail("applying or committing was expected");
            j.committing = tok[3].is("committing");
            head = true;
            continue;
        }
        if (tok[0].is("end") && tok.size() == 1) {
            ended = true;
            continue;
        }
        if (tok[0].is("lset") && tok.size() == 3) {
            // Only the name and the new text were saved, so the other texts come back empty.
            j.redo.push_back({1, false, tok[1].text, "", tok[2].text, ""});
            continue;
        }
        if ((tok[0].is("lcreate") || tok[0].is("ldelete")) && tok.size() == 2) {
            j.redo.push_back({tok[0].is("lcreate") ? 2u : 3u, false, tok[1].text, "", "", ""});
            continue;
        }
        // Tried last, so 0 here means that no kind of line matched.
        const int r = parse_undo(tok, &j.undo, error);
        if (r < 0)
            return fail(*error);
        if (r == 0)
            return fail("unknown line " + tok[0].text);
    }
    // A file cut off between two lines parses without fault up to here; the missing end gives it
    // away. An empty file fails here as well.
    if (!head || !ended)
        return fail("the file is not whole");
    *out = std::move(j);
    return true;
}

} // namespace vtd
