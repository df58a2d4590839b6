// The state file: the values that differ from their defaults and the instances of the dynamic
// groups, written to a fresh temporary file, synced and renamed over the old one; read back by
// checking the whole file first and then applying it in place.
#include "store.h"

#include "dlog.h"
#include "files.h"
#include "names.h"
#include "text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtd {

bool Store::save_state(const std::string& path, std::string* error)
{
    std::string text =
        "# vantreld state: values that differ from their defaults. Written by the daemon.\n";
    for (const auto& [k, g] : groups_) {
        if (!g.dynamic)
            continue;
        text += "instances " + quote(g.name);
        for (int n : g.instances) {
            text += ' ';
            text += std::to_string(n);
        }
        text += "\n";
    }
    for (const auto& [k, p] : params_)
        if (p.value != p.def)
            text += "value " + quote(p.name) + " " + quote(p.value) + "\n";
    text += "end\n";

    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !make_dirs(path.substr(0, slash))) {
        *error = "cannot create the directory of " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string tmp = path + ".tmp";
    // A fresh file every time: whatever is left at the name (a stale file, or a link planted to
    // make the daemon write elsewhere) is removed, and a new one appearing meanwhile is refused.
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) {
        *error = "cannot remove " + tmp + ": " + std::strerror(errno);
        return false;
    }
    Fd file(open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        *error = "cannot open " + tmp + ": " + std::strerror(errno);
        return false;
    }
    const int fd = file.get();
    if (!write_all(fd, text)) {
        *error = "cannot write " + tmp + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    if (fsync(fd) != 0) {
        *error = "cannot sync " + tmp + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    file.reset(); // closed before it takes the state file's name
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot rename " + tmp + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    fsync_dir_of(path);
    return true;
}

namespace {

std::string at_line(int line_no, const std::string& what)
{
    return "line " + std::to_string(line_no) + ": " + what;
}

// "instances GROUP N...": the dynamic group gets exactly those instances. A group that is no
// longer dynamic is skipped with a log line; false with the reason for a bad number. Without
// apply only the line is checked. Which groups are dynamic never changes while a state file is
// restored (no dynamic group lies inside an instance), so the check sees what applying will.
bool restore_instances(Store& store, const std::vector<Token>& t, const std::string& path,
                       bool apply, std::string* why)
{
    Group* g = store.find_group(t[1].text);
    if (!g || !g->dynamic) {
        if (apply)
            logmsg(LOG_WARNING, "State file %s: no dynamic group %s, its instances are dropped",
                   path.c_str(), t[1].text.c_str());
        return true;
    }
    std::set<int> wanted;
    for (size_t i = 2; i < t.size(); ++i) {
        long n = 0;
        if (!parse_int(t[i].text, 0, 32766, &n)) {
            *why = "bad instance number";
            return false;
        }
        wanted.insert(static_cast<int>(n));
    }
    if (!apply)
        return true;
    Store& staged = store;
    std::string dyn_key = lower(g->name);
    std::vector<std::string> drop;
    for (int n : g->instances)
        if (!wanted.count(n))
            drop.push_back(lower(g->name + "." + g->prefix + std::to_string(n)));
    for (const auto& k : drop)
        if (Group* inst = staged.group_by_key(k))
            staged.delete_instance(*inst);
    for (int n : wanted) {
        g = staged.group_by_key(dyn_key);
        std::string created;
        if (!g->instances.count(n) && staged.create_instance(*g, n, &created) != kStatusOk)
            logmsg(LOG_WARNING, "State file %s: cannot restore instance %d of %s", path.c_str(), n,
                   g->name.c_str());
    }
    return true;
}

// "value NAME TEXT": a value that the definitions no longer take is dropped with a log line.
// One that its type or constraint refuses (the definitions changed since it was saved) leaves
// the parameter at its default, and the line is named so that it can be found; the value itself
// stays out of the log, since it may be a secret.
void restore_value(Store& staged, const std::vector<Token>& t, const std::string& path, int line_no)
{
    Param* p = staged.find_param(t[1].text);
    std::string why;
    if (!p) {
        logmsg(LOG_INFO, "State file %s: no parameter %s, its value is dropped", path.c_str(),
               t[1].text.c_str());
    } else if (p->constant) {
        logmsg(LOG_WARNING, "State file %s: %s is constant, its stored value is dropped",
               path.c_str(), p->name.c_str());
    } else if (!staged.set_value(*p, t[2].text, &why)) {
        logmsg(LOG_WARNING, "%s:%d: the stored value of %s is %s; it has its default", path.c_str(),
               line_no, p->name.c_str(), why.c_str());
        staged.set_value(*p, p->def);
    }
}

// Applies every entry of a state file's content to the store, or with apply false only checks
// them; false with the reason when the file is not one the daemon wrote whole. Once the check
// passed, applying cannot fail.
bool apply_state(Store& store, const std::string& content, const std::string& path, bool apply,
                 std::string* error)
{
    size_t pos = 0;
    int line_no = 0;
    bool ended = false;
    while (pos < content.size()) {
        size_t nl = content.find('\n', pos);
        if (nl == std::string::npos) {
            *error = at_line(line_no + 1, "truncated");
            return false;
        }
        std::string_view line(content.data() + pos, nl - pos);
        pos = nl + 1;
        ++line_no;
        std::vector<Token> t;
        std::string e;
        if (!tokenize(line, &t, &e)) {
            *error = at_line(line_no, e);
            return false;
        }
        if (t.empty())
            continue;
        if (ended) {
            *error = at_line(line_no, "text after end");
            return false;
        }
        if (t[0].is("end") && t.size() == 1) {
            ended = true;
        } else if (t[0].is("instances") && t.size() >= 2) {
            if (!restore_instances(store, t, path, apply, &e)) {
                *error = at_line(line_no, e);
                return false;
            }
        } else if (t[0].is("value") && t.size() == 3) {
            if (apply)
                restore_value(store, t, path, line_no);
        } else {
            *error = at_line(line_no, "unknown entry");
            return false;
        }
    }
    if (!ended) {
        *error = "truncated (no end line)";
        return false;
    }
    return true;
}

} // namespace

bool Store::load_state(const std::string& path, std::string* error)
{
    std::string content;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT)
        return true; // first start
    if (!read_regular(path, &content, error))
        return false;
    // Checked whole first, then applied in place: a refused file changes nothing, and a restart
    // never holds a second copy of the store.
    if (!apply_state(*this, content, path, false, error))
        return false;
    apply_state(*this, content, path, true, error);
    structure_changed();
    dirty_ = false;
    return true;
}

} // namespace vtd
