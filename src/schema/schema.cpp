// The schema's public calls: describe a name from both back ends, the entries in the library's
// name order, their JSON text, and the verdict a write of a value would get. The two sides
// (legacy_side.cpp, mapped_side.cpp) fill Entry records; this file turns the "type" option into
// a constraint for both, and predicts writes the way each back end treats them: vantreld refuses
// a value outside its range, the mapped path writes the nearest bound (the library's integer
// setting check) and reports the value refused.
#include "schema/schema_internal.h"

#include <vantrel/auth.h>
#include <vantrel/datarep.h>
#include <vantrel/mapping.h>

#include "contract/int_range.h"
#include "contract/names.h"
#include "support/support.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace vt::schema {

namespace {

// The words of the enumerated custom types.
struct EnumRow {
    const char* type;
    // The list ends with a null pointer, which is how apply_type_option finds its end.
    const char* const* words;
};
// Matched against an entry's type, never its option text. Mapped bools get their words in
// mapped_side.cpp and do not pass through here.
const EnumRow kEnumTypes[] = {
    {"cenum_on_off", OffOnEnum},      {"cenum_true_false", FalseTrueEnum},
    {"compression", CompressionEnum}, {"weekdays", WeekdaysEnum},
    {"high_low", HighLowEnum},        {"yes_no", YesNoEnum},
    {"remove", RemoveEnum},           {"resolution", ResolutionEnum},
};

// Drops spaces and tabs only. The result is a view into the caller's text, so it must be copied
// before that text goes away.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The intervals of an integer bounds text, read as legacy_drep_verifyIntSetting reads it.
std::vector<VantrelSchemaInterval> intervals_of(std::string_view bounds)
{
    std::vector<VantrelSchemaInterval> out;
    // A range list wins over minimum and maximum markers: once one is found, the markers further
    // down are not looked at, even when the list yields no interval.
    if (size_t list = vt::contract::find_range_list(bounds); list != std::string_view::npos) {
        std::string_view s = bounds.substr(list);
        size_t pos = vt::contract::skip_range_blanks(s, 0);
        for (;;) {
            const auto iv = vt::contract::read_range_interval(s, pos);
            // Text that does not start with a number ends the list. The intervals read before it
            // are kept.
            if (!iv.low.found)
                break;
            out.push_back({iv.lowest, iv.highest, iv.open ? 0 : 1});
            pos = vt::contract::skip_range_separators(s, iv.end);
            if (pos == s.size())
                break;
        }
        return out;
    }
    const auto min = vt::contract::find_range_bound(bounds, vt::contract::kMinMarker);
    const auto max = vt::contract::find_range_bound(bounds, vt::contract::kMaxMarker);
    if (!min.present && !max.present)
        return out;
    // A missing bound becomes the limit of int. A minimum of 5 alone gives {5, INT_MAX, no
    // maximum}, which bounds_text writes as "5-"; a maximum of 10 alone gives {INT_MIN, 10}.
    out.push_back({min.present ? min.number.value : INT_MIN,
                   max.present ? max.number.value : INT_MAX, max.present ? 1 : 0});
    return out;
}

// A bounds text of the intervals that the library's integer check reads as they are.
std::string bounds_text(const VantrelSchemaEntry& e)
{
    // The intervals 1 to 5, 7 to 7 and 10 upwards come out as "range=1-5,7,10-". An open interval
    // ends in a dash, and an interval of one value is written as that value alone.
    std::string s = "range=";
    for (size_t i = 0; i < e.interval_count; ++i) {
        const auto& iv = e.intervals[i];
        if (i)
            s += ',';
        s += std::to_string(iv.min);
        if (!iv.has_max)
            s += '-';
        else if (iv.max != iv.min)
            s += '-' + std::to_string(iv.max);
    }
    return s;
}

// A whole number of 32 bits as vantreld takes it: an optional sign and digits, nothing else.
bool plain_int(const char* text, int* out)
{
    const char* p = text;
    if (*p == '+' || *p == '-')
        ++p;
    if (*p < '0' || *p > '9')
        return false;
    // Each character is checked before strtoll runs, because strtoll would skip leading blanks and
    // stop quietly at trailing text. So "+5" passes, while " 5", "5 " and an empty text do not.
    for (const char* q = p; *q; ++q)
        if (*q < '0' || *q > '9')
            return false;
    // strtoll sets errno on overflow but never clears it, so an older ERANGE would otherwise
    // refuse a good number.
    errno = 0;
    const long long v = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// A whole number as the mapped path reads it (strtol: leading white space and a sign).
bool mapped_int(const char* text, int* out)
{
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // Nothing may follow the number: " 5" is read as 5, but "5 " is refused. The comparison with
    // the limits of int matters where long is wider than int.
    if (*end != '\0' || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// Whether the custom type takes the text (the library's own scalar check).
bool type_takes(const char* type, const char* text)
{
    // A scratch node takes the assignment and is freed on return. A failed allocation, a type the
    // library does not accept and a text the type refuses all count as not taken.
    vt::DataPtr node(legacy_drep_createData());
    return node && legacy_drep_initializeScalar(node.get(), SCALAR_CUSTOM, type) == 0 &&
           legacy_drep_assignStringToCustom(node.get(), text, nullptr) == 0;
}

const char* or_null(const std::string& s)
{
    // The pointer is borrowed from the string, so it holds only while that string is neither
    // changed nor moved.
    return s.empty() ? nullptr : s.c_str();
}

} // namespace

// Needs e->type and e->backend set beforehand: the type picks the enumerated words, and the back
// end decides what happens out of range. The option text is applied after the type's own words, so
// an "enum:" list replaces them.
void apply_type_option(Entry* e, const std::string& option)
{
    for (const auto& row : kEnumTypes)
        if (e->type == row.type) {
            e->constraint = VANTREL_SCHEMA_OPTIONS;
            e->options.clear();
            for (const char* const* w = row.words; *w; ++w)
                e->options.emplace_back(*w);
        }
    std::string_view opt(option);
    if (opt.rfind("int:", 0) == 0) {
        e->intervals = intervals_of(opt.substr(4));
        // An "int:" option without readable bounds leaves the constraint as it was.
        if (!e->intervals.empty()) {
            e->constraint = VANTREL_SCHEMA_RANGE;
            e->out_of_range = e->backend == VANTREL_SCHEMA_MAPPED ? VANTREL_SCHEMA_CORRECTED
                                                                  : VANTREL_SCHEMA_REFUSED;
        }
    } else if (opt.rfind("enum:", 0) == 0) {
        e->constraint = VANTREL_SCHEMA_OPTIONS;
        e->options.clear();
        std::string_view rest = opt.substr(5);
        // "a, b" gives "a" and "b". A comma at the very end adds no empty option, since nothing is
        // left to read, but "a,,b" does yield an empty one in the middle.
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            e->options.emplace_back(trim(rest.substr(0, comma)));
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    } else if (opt.rfind("string:", 0) == 0) {
        const auto min = vt::contract::find_range_bound(opt, vt::contract::kMinMarker);
        const auto max = vt::contract::find_range_bound(opt, vt::contract::kMaxMarker);
        if (min.present || max.present) {
            e->constraint = VANTREL_SCHEMA_LENGTH;
            // -1 stands for no bound on that side, and the verdict tests only bounds of 0 or more.
            e->min_length = min.present ? min.number.value : -1;
            e->max_length = max.present ? max.number.value : -1;
        }
    }
}

void parse_labels(const std::string& text, std::vector<std::pair<std::string, std::string>>* out)
{
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t semi = rest.find(';');
        std::string_view item = rest.substr(0, semi);
        // Only the first '=' splits an item, so "0=Off; 1=On=x" gives "Off" for 0 and "On=x" for
        // 1. An item without '=' is skipped.
        if (const size_t eq = item.find('='); eq != std::string_view::npos) {
            // A value labelled twice keeps its last label, so that labels stay a map.
            std::string value(trim(item.substr(0, eq)));
            std::erase_if(*out, [&](const auto& l) { return l.first == value; });
            out->emplace_back(std::move(value), std::string(trim(item.substr(eq + 1))));
        }
        if (semi == std::string_view::npos)
            break;
        rest.remove_prefix(semi + 1);
    }
}

void apply_annotations(Entry* e, const std::string& description, const std::string& unit,
                       const std::string& labels)
{
    // An empty text means that nothing was said, so it never wipes an earlier value. Labels are
    // replaced as a whole set, not merged.
    if (!description.empty())
        e->description = description;
    if (!unit.empty())
        e->unit = unit;
    if (!labels.empty()) {
        e->labels.clear();
        parse_labels(labels, &e->labels);
    }
}

Rights::Rights(const Caller& caller) : uid_(caller.uid)
{
    // Root needs no group list, because may() answers for uid 0 before it looks at groups_.
    if (uid_ != 0)
        groups_ = auth_get_grouplist_for_uid(uid_);
}

Rights::~Rights()
{
    g_list_free_full(groups_, g_free);
}

bool Rights::may(unsigned mode, const char* access) const
{
    // A parameter without access text is checked as an empty one. Only a result of exactly 1
    // grants the right; whatever else the check returns denies it.
    return uid_ == 0 || auth_verify_access(mode, access ? access : "", groups_) == 1;
}

// Builds the public record, whose pointers lead into this entry's own strings and vectors. Call it
// once, when the fields are final: a second call would append the pointer lists again, and moving
// or changing the entry afterwards could leave pub pointing at old storage.
void Entry::finish()
{
    for (const auto& o : options)
        option_ptrs.push_back(o.c_str());
    for (const auto& [v, t] : labels) {
        label_values.push_back(v.c_str());
        label_texts.push_back(t.c_str());
    }
    for (const auto& t : templates)
        template_ptrs.push_back(t.c_str());
    // The pointer lists are complete by now. Growing one after its data() was taken could move it.
    pub = VantrelSchemaEntry{};
    pub.name = name.c_str();
    pub.backend = backend;
    pub.kind = kind;
    pub.type = or_null(type);
    pub.constraint = constraint;
    pub.interval_count = intervals.size();
    pub.intervals = intervals.empty() ? nullptr : intervals.data();
    pub.option_count = option_ptrs.size();
    pub.options = option_ptrs.empty() ? nullptr : option_ptrs.data();
    pub.min_length = min_length;
    pub.max_length = max_length;
    // An empty default stays an empty string, so a reader can tell it from no known default, which
    // is null.
    pub.default_value = has_default ? def.c_str() : nullptr;
    pub.out_of_range = out_of_range;
    pub.can_read = read;
    pub.can_write = write;
    pub.can_create = create;
    pub.can_delete = del;
    pub.write_only = write_only;
    pub.constant = constant;
    pub.description = or_null(description);
    pub.unit = or_null(unit);
    pub.label_count = label_values.size();
    pub.label_values = label_values.empty() ? nullptr : label_values.data();
    pub.label_texts = label_texts.empty() ? nullptr : label_texts.data();
    pub.template_count = template_ptrs.size();
    pub.templates = template_ptrs.empty() ? nullptr : template_ptrs.data();
    pub.max_instances = max_instances;
    pub.watch = watch;
    pub.declared_file = or_null(file);
    pub.declared_line = line;
}

} // namespace vt::schema

namespace {

namespace vs = vt::schema;

void set_message(char** message, const char* text)
{
    // The caller owns the copy and releases it with g_free.
    if (message)
        *message = g_strdup(text);
}

// The caller as the daemons see it: a process that is not root is its own effective ids,
// whatever options say; root may describe for options' uid and gid.
vs::Caller caller_of(const Options* options)
{
    const unsigned euid = geteuid();
    if (euid != 0 || !options)
        return {euid, static_cast<unsigned>(getegid())};
    return {options->uid, options->gid};
}

} // namespace

extern "C" {

int vantrel_schema_describe(const char* name_or_prefix, const Options* options, unsigned flags,
                            VantrelSchema** schema, char** message)
{
    // Cleared before anything can fail, so the caller may test or free the message after every
    // return.
    if (message)
        *message = nullptr;
    if (!schema) {
        set_message(message, "no place for the schema");
        return VANTREL_ERR_FAILED;
    }
    *schema = nullptr;
    if (!name_or_prefix || !*name_or_prefix || std::strlen(name_or_prefix) > 65000) {
        set_message(message, "a name of 1 to 65000 bytes is needed");
        return VANTREL_ERR_FAILED;
    }
    // A relative name is taken from the root: "Event.Delay" is looked up as "root.Event.Delay".
    const std::string name = vt::contract::is_absolute(name_or_prefix)
                                 ? std::string(name_or_prefix)
                                 : std::string("root.") + name_or_prefix;
    const vs::Caller caller = caller_of(options);
    const bool subtree = !(flags & VANTREL_SCHEMA_NAME_ONLY);
    auto* s = new VantrelSchema;
    // Both sides append to one deque, legacy first. Appending at the end of a deque does not move
    // its elements, so pointers to entries stay good.
    const vs::Found legacy = vs::describe_legacy(name, subtree, caller, &s->entries);
    const vs::Found mapped = vs::describe_mapped(name, subtree, caller, &s->entries);
    if (s->entries.empty()) {
        delete s;
        // With vantreld silent, a name that is not mapped may still exist there, so this is a
        // failure rather than "not found".
        if (legacy == vs::Found::unreachable && mapped != vs::Found::yes) {
            set_message(message, "vantreld did not answer, and the name is not mapped");
            return VANTREL_ERR_FAILED;
        }
        char* text = g_strdup_printf("no parameter or group %s", name.c_str());
        if (message)
            *message = text;
        else
            g_free(text);
        return VANTREL_ERR_NOT_FOUND;
    }
    // A mapped parameter hides a legacy one of the same name, as the mapping layer routes it;
    // a group both back ends hold is described once, by the legacy side.
    std::vector<vs::Entry*> all;
    for (auto& e : s->entries)
        all.push_back(&e);
    // The merge below compares neighbours only, so it relies on this order to bring equal names
    // together. Being stable, the sort keeps the legacy entry ahead of the mapped one where names
    // compare equal.
    std::stable_sort(all.begin(), all.end(), [](const vs::Entry* a, const vs::Entry* b) {
        return param_compare_func(a->name.c_str(), b->name.c_str()) < 0;
    });
    for (size_t i = 0; i < all.size(); ++i) {
        vs::Entry* e = all[i];
        if (i + 1 < all.size() &&
            g_ascii_strcasecmp(e->name.c_str(), all[i + 1]->name.c_str()) == 0) {
            vs::Entry* other = all[i + 1];
            const bool keep_other = e->kind == VANTREL_SCHEMA_PARAMETER
                                        ? other->backend == VANTREL_SCHEMA_MAPPED
                                        : other->backend == VANTREL_SCHEMA_LEGACY;
            if (keep_other)
                continue;
            // The winner moves into the next slot and is compared again from there, so a run of
            // equal names shrinks to one. For a legacy and a mapped group the legacy one moves on;
            // for two parameters the legacy one is skipped and the mapped one is taken in the next
            // round.
            all[i + 1] = e;
            continue;
        }
        // Reached once for each surviving entry. Hidden ones stay in the deque unfinished, and
        // order never points at them.
        e->finish();
        s->order.push_back(&e->pub);
    }
    // One entry asked for alone: a parameter, or a group with VANTREL_SCHEMA_NAME_ONLY.
    s->single = s->order.size() == 1 && (!subtree || s->order[0]->kind == VANTREL_SCHEMA_PARAMETER);
    *schema = s;
    return 0;
}

size_t vantrel_schema_count(const VantrelSchema* schema)
{
    return schema ? schema->order.size() : 0;
}

const VantrelSchemaEntry* vantrel_schema_entry(const VantrelSchema* schema, size_t index)
{
    // The entry belongs to the schema and is gone after vantrel_schema_free.
    return schema && index < schema->order.size() ? schema->order[index] : nullptr;
}

int vantrel_schema_is_single(const VantrelSchema* schema)
{
    return schema && schema->single ? 1 : 0;
}

char* vantrel_schema_to_json(const VantrelSchema* schema)
{
    if (!schema)
        return nullptr;
    std::string out;
    if (schema->single) {
        // single is set only when order holds exactly one entry, so index 0 exists.
        vs::append_json(*schema->order[0], &out);
    } else {
        out = "{\"entries\":[";
        for (size_t i = 0; i < schema->order.size(); ++i) {
            if (i)
                out += ',';
            vs::append_json(*schema->order[i], &out);
        }
        out += "]}";
    }
    return g_strndup(out.data(), out.size());
}

void vantrel_schema_free(VantrelSchema* schema)
{
    delete schema;
}

int vantrel_schema_describe_json(const char* name_or_prefix, const Options* options, char** json,
                                 char** message)
{
    if (json)
        *json = nullptr;
    if (!json) {
        if (message)
            *message = g_strdup("no place for the text");
        return VANTREL_ERR_FAILED;
    }
    VantrelSchema* schema = nullptr;
    // Flags of 0 ask for the whole subtree, so a group gives the "entries" form and a parameter a
    // single object. On failure schema stays null and there is nothing to free.
    const int rc = vantrel_schema_describe(name_or_prefix, options, 0, &schema, message);
    if (rc != 0)
        return rc;
    *json = vantrel_schema_to_json(schema);
    vantrel_schema_free(schema);
    return 0;
}

VantrelSchemaVerdict vantrel_schema_verdict(const VantrelSchemaEntry* entry, const char* value,
                                            char** corrected)
{
    if (corrected)
        *corrected = nullptr;
    // Groups and constants are refused whatever the value. The caller's can_write plays no part in
    // the verdict.
    if (!entry || !value || entry->kind != VANTREL_SCHEMA_PARAMETER || entry->constant)
        return VANTREL_SCHEMA_VERDICT_REFUSED;
    const bool mapped = entry->backend == VANTREL_SCHEMA_MAPPED;
    const bool is_int = entry->type && std::strcmp(entry->type, "int") == 0;
    int number = 0;
    // A mapped string with "int:" bounds has a range too, so its value must also be a whole
    // number.
    if (is_int || entry->constraint == VANTREL_SCHEMA_RANGE) {
        if (!(mapped ? vs::mapped_int(value, &number) : vs::plain_int(value, &number)))
            return VANTREL_SCHEMA_VERDICT_REFUSED;
    } else if (!mapped && entry->type && !vs::type_takes(entry->type, value)) {
        // Mapped values are not tried against the library's type; for a mapped bool, its two
        // options decide below.
        return VANTREL_SCHEMA_VERDICT_REFUSED;
    }
    switch (entry->constraint) {
    case VANTREL_SCHEMA_RANGE: {
        int moved = number;
        const std::string bounds = vs::bounds_text(*entry);
        // The check may change moved, so it works on a copy. With "range=1-5" a value of 3 is
        // accepted; 9 is refused for a legacy entry, while a mapped one reports the bound it was
        // moved to, "5".
        if (legacy_drep_verifyIntSetting(bounds.c_str(), &moved) == 0)
            return VANTREL_SCHEMA_ACCEPTED;
        if (entry->out_of_range != VANTREL_SCHEMA_CORRECTED)
            return VANTREL_SCHEMA_VERDICT_REFUSED;
        if (corrected)
            *corrected = g_strdup_printf("%d", moved);
        return VANTREL_SCHEMA_VERDICT_CORRECTED;
    }
    case VANTREL_SCHEMA_OPTIONS:
        // The mapped side ignores ASCII case, vantreld does not: "YES" matches the option "yes"
        // only for a mapped entry.
        for (size_t i = 0; i < entry->option_count; ++i)
            if (mapped ? g_ascii_strcasecmp(value, entry->options[i]) == 0
                       : std::strcmp(value, entry->options[i]) == 0)
                return VANTREL_SCHEMA_ACCEPTED;
        return VANTREL_SCHEMA_VERDICT_REFUSED;
    case VANTREL_SCHEMA_LENGTH: {
        // Length is counted in bytes, so a UTF-8 character outside ASCII counts as more than one.
        const long n = static_cast<long>(std::strlen(value));
        if ((entry->min_length >= 0 && n < entry->min_length) ||
            (entry->max_length >= 0 && n > entry->max_length))
            return VANTREL_SCHEMA_VERDICT_REFUSED;
        return VANTREL_SCHEMA_ACCEPTED;
    }
    case VANTREL_SCHEMA_NO_CONSTRAINT:
        break;
    }
    return VANTREL_SCHEMA_ACCEPTED;
}

} // extern "C"
