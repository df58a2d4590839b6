// describe: the schema of a parameter or of every entry below a group (include/vantrel/schema.h),
// as the library gives it: its JSON text with --json, else one block of lines per entry.
#include "client.h"

#include <vantrel/schema.h>

#include <glib.h>

#include <string>

namespace vtc {

namespace {

// Indexed by an entry's kind in describe_entry, so the words must stay in the order of the kind's
// values, and a new kind needs its word here.
constexpr const char* kKinds[] = {"parameter", "group", "dynamic group", "instance"};
// Indexed by the entry's watch value in the same way.
constexpr const char* kWatch[] = {"events", "polled", "only writes through the library"};

std::string constraint_text(const VantrelSchemaEntry& e)
{
    std::string s;
    switch (e.constraint) {
    case VANTREL_SCHEMA_RANGE:
        // Intervals are joined by commas: 1 to 1, 5 to 10 and 20 without a maximum give "one of 1,
        // 5..10, 20 or more".
        for (size_t i = 0; i < e.interval_count; ++i) {
            const auto& iv = e.intervals[i];
            s += (i ? ", " : "") + std::to_string(iv.min);
            if (!iv.has_max)
                s += " or more";
            else if (iv.max != iv.min)
                s += ".." + std::to_string(iv.max);
        }
        return "one of " + s;
    case VANTREL_SCHEMA_OPTIONS:
        for (size_t i = 0; i < e.option_count; ++i)
            s += (i ? " | " : "") + std::string(e.options[i]);
        return s;
    case VANTREL_SCHEMA_LENGTH:
        // A negative length means no limit on that side: -1 and 64 give "0 to 64 bytes", 8 and -1
        // give "8 to any number of bytes".
        return std::to_string(e.min_length < 0 ? 0 : e.min_length) + " to " +
               (e.max_length < 0 ? std::string("any number of") : std::to_string(e.max_length)) +
               " bytes";
    case VANTREL_SCHEMA_NO_CONSTRAINT:
        break;
    }
    return s;
}

void line(std::string& out, const char* what, const std::string& text)
{
    out += "  ";
    out += what;
    // Pads the label to 14 characters so that all texts start in one column. A label must not be
    // longer: the subtraction is unsigned and would wrap to a huge count. The longest now, "out of
    // range", has 12.
    out.append(14 - std::string(what).size(), ' ');
    out += text + "\n";
}

void describe_entry(const VantrelSchemaEntry& e, std::string& out)
{
    out += std::string(e.name) + "\n";
    line(out, "kind", kKinds[e.kind]);
    line(out, "backend", e.backend == VANTREL_SCHEMA_MAPPED ? "mapped" : "legacy");
    if (e.type)
        line(out, "type", e.type);
    if (e.constraint != VANTREL_SCHEMA_NO_CONSTRAINT)
        line(out, "values", constraint_text(e));
    // Any other value of out_of_range prints no line.
    if (e.out_of_range == VANTREL_SCHEMA_REFUSED)
        line(out, "out of range", "refused");
    else if (e.out_of_range == VANTREL_SCHEMA_CORRECTED)
        line(out, "out of range", "the nearest allowed value is written (and reported)");
    // The quotes keep an empty default, shown as "", apart from an entry without one, which gets
    // no line.
    if (e.default_value)
        line(out, "default", std::string("\"") + e.default_value + "\"");
    std::string rights;
    for (auto [on, word] : {std::pair{e.can_read, "read"},
                            {e.can_write, "write"},
                            {e.can_create, "create"},
                            {e.can_delete, "delete"}})
        if (on)
            rights += (rights.empty() ? "" : " ") + std::string(word);
    line(out, "you may", rights.empty() ? "nothing" : rights);
    if (e.constant)
        line(out, "constant", "yes");
    if (e.write_only)
        line(out, "write-only", "yes");
    if (e.description)
        line(out, "description", e.description);
    if (e.unit)
        line(out, "unit", e.unit);
    // Only the first row carries the label; later rows pass an empty one, which is padded to the
    // same column.
    for (size_t i = 0; i < e.label_count; ++i)
        line(out, i ? "" : "labels", std::string(e.label_values[i]) + ": " + e.label_texts[i]);
    for (size_t i = 0; i < e.template_count; ++i)
        line(out, i ? "" : "templates", e.templates[i]);
    // A negative max_instances prints no line, while 0 prints "at most 0".
    if (e.kind == VANTREL_SCHEMA_DYNAMIC_GROUP && e.max_instances >= 0)
        line(out, "instances", "at most " + std::to_string(e.max_instances));
    line(out, "watched by", kWatch[e.watch]);
    if (e.declared_file)
        line(out, "declared in",
             std::string(e.declared_file) +
                 (e.declared_line ? ":" + std::to_string(e.declared_line) : ""));
}

} // namespace

int cmd_describe(Client& c)
{
    const std::string& name = c.inv.operands[0];
    VantrelSchema* schema = nullptr;
    char* message = nullptr;
    const int rc = vantrel_schema_describe(name.c_str(), &c.options, 0, &schema, &message);
    // Takes over the message before the result is tested, so that it is released on every path.
    vt::CharPtr text(message);
    if (rc != VANTREL_OK) {
        c.error(text ? text.get() : "describe failed");
        // Only "not found" keeps a status of its own here; every other failure ends as
        // kExitFailed.
        return rc == VANTREL_ERR_NOT_FOUND ? kExitNotFound : kExitFailed;
    }
    if (c.inv.json) {
        vt::CharPtr json(vantrel_schema_to_json(schema));
        c.out += std::string(json.get()) + "\n";
    } else {
        for (size_t i = 0; i < vantrel_schema_count(schema); ++i) {
            // A blank line goes between entries, so none follows the last.
            if (i)
                c.out += "\n";
            describe_entry(*vantrel_schema_entry(schema, i), c.out);
        }
    }
    // Freed only now because the entries are read from the schema; c.out holds its own copy of the
    // text.
    vantrel_schema_free(schema);
    return kExitOk;
}

} // namespace vtc
