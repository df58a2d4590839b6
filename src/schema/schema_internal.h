// What the schema's sources share: an entry being built (its texts owned here, the public
// VantrelSchemaEntry pointing into them once it is finished), the schema that holds them, and
// the two sides that fill it. Not exported.
#pragma once

#include <vantrel/schema.h>

#include <glib.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace vt::schema {

struct Entry {
    std::string name;
    VantrelSchemaBackend backend = VANTREL_SCHEMA_LEGACY;
    VantrelSchemaKind kind = VANTREL_SCHEMA_PARAMETER;
    std::string type; // empty: none
    VantrelSchemaConstraint constraint = VANTREL_SCHEMA_NO_CONSTRAINT;
    std::vector<VantrelSchemaInterval> intervals;
    std::vector<std::string> options;
    long min_length = -1, max_length = -1;
    bool has_default = false;
    std::string def;
    VantrelSchemaOutOfRange out_of_range = VANTREL_SCHEMA_NO_RANGE;
    bool read = false, write = false, create = false, del = false;
    bool write_only = false, constant = false;
    std::string description, unit; // empty: none
    std::vector<std::pair<std::string, std::string>> labels;
    std::vector<std::string> templates;
    long max_instances = -1;
    VantrelSchemaWatch watch = VANTREL_SCHEMA_WATCH_EVENTS;
    std::string file; // empty: not known
    unsigned line = 0;

    // Filled by finish(): the public view and the arrays it points to.
    VantrelSchemaEntry pub{};
    std::vector<const char*> option_ptrs, label_values, label_texts, template_ptrs;
    void finish();
};

// Who the entries are described for.
struct Caller {
    unsigned uid = 0;
    unsigned gid = 0;
};

// What the caller may do by an access-control text, decided as vantreld and the mapping layer
// decide it: root always, anybody else by the groups of its uid (looked up once).
class Rights {
  public:
    explicit Rights(const Caller& caller);
    ~Rights();
    Rights(const Rights&) = delete;
    Rights& operator=(const Rights&) = delete;
    bool may(unsigned mode, const char* access) const;
    bool may(unsigned mode, const std::string& access) const { return may(mode, access.c_str()); }

  private:
    unsigned uid_;
    GList* groups_ = nullptr;
};

// The constraint of a "type" option text (of either back end) for a parameter of type: integer
// bounds ("int:min=..", "int:range=.."), words ("enum:a,b"), lengths ("string:min=..,max=.."),
// and the words of the enumerated custom types. Anything else leaves the entry unconstrained.
void apply_type_option(Entry* e, const std::string& option);
// The description, unit and labels of the options "description", "unit" and "labels"
// ("VALUE=LABEL;VALUE=LABEL").
void apply_annotations(Entry* e, const std::string& description, const std::string& unit,
                       const std::string& labels);
void parse_labels(const std::string& text, std::vector<std::pair<std::string, std::string>>* out);

// What asking the legacy back end came to.
enum class Found { yes, no, unreachable };

// Entries of name (and with subtree, of everything below a group) from the legacy back end.
Found describe_legacy(const std::string& name, bool subtree, const Caller& caller,
                      std::deque<Entry>* out);
// The same from the mapping tree.
Found describe_mapped(const std::string& name, bool subtree, const Caller& caller,
                      std::deque<Entry>* out);

// The JSON text of one entry, appended to out.
void append_json(const VantrelSchemaEntry& e, std::string* out);

} // namespace vt::schema

struct VantrelSchema {
    std::deque<vt::schema::Entry> entries;
    std::vector<const VantrelSchemaEntry*> order; // in the library's name order
    bool single = false;
};
