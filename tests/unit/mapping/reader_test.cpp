// The mapping file reader over small documents: one row per diagnostic and per edge case, each
// giving the files read in order, every GLib warning expected (exact text, in order) and the
// resulting tree.
#include <vantrel/mapping.h>

#include "harness/glib_log_capture.h"
#include "harness/sandbox.h"

#include "mapping/compiled.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using testing::ElementsAreArray;
using vt::harness::GlibLogCapture;
using Lines = std::vector<std::string>;

namespace {

// The pointer must not be null: dump() tests a mapping's own type before calling, and the reader
// refuses a property without a type. A bool type also needs both of its strings, since they are
// appended without a check; the "type faults" rows show that a bool with one of them missing is
// refused at reading. For truevalue='on' and falsevalue='off' the text is "bool(on/off)".
std::string kind_text(const ValueType* t)
{
    switch (t->kind) {
    case TYPE_INT:
        return "int";
    case TYPE_BOOL:
        return std::string("bool(") + t->truevalue + "/" + t->falsevalue + ")";
    case TYPE_STRING:
        return "string";
    case TYPE_STRING_UTF8:
        return "string_utf8";
    }
    // Reached when kind holds none of the enumerators above. With no default case in the switch, a
    // compiler can still warn about an enumerator that is added later and not handled here.
    return "?";
}

// Joins the options in list order, which is the reverse of the order in the file: options
// accessControl=r and then AccessControl=w come out as "AccessControl=w,accessControl=r". The
// comma goes in front of an entry once s holds something, so there is none at either end. An empty
// value still shows, as "e=".
std::string options_text(GSList* options)
{
    std::string s;
    for (GSList* l = options; l; l = l->next) {
        auto* o = static_cast<Option*>(l->data);
        s += std::string(s.empty() ? "" : ",") + o->name + "=" + o->value;
    }
    return s;
}

// One line per node (full name, the methods it has, its options), then one per mapping in list
// order, then the children in list order (newest first, as the model keeps them).
void dump(Node* n, Lines& out)
{
    // The caller owns the returned GString. Its text is copied into line before g_string_free
    // releases the struct and, because of TRUE, the characters too.
    GString* full = node_get_full_group_name(n);
    std::string line = std::string("node ") + full->str;
    g_string_free(full, TRUE);
    std::string methods;
    // The fixed order of this table makes the output independent of the order of the method
    // elements in the file. The labels follow the element names, so "add" comes from the create
    // method and "remove" from the delete method.
    const std::pair<const char*, Method*> ms[] = {
        {"add", node_get_create_method(n)}, {"remove", node_get_delete_method(n)},
        {"get", node_get_get_method(n)},    {"set", node_get_set_method(n)},
        {"list", node_get_list_method(n)},  {"sync", node_get_sync_method(n)},
    };
    // A method that exists without a name adds its bare label, one with a name adds label:name. A
    // getmethod named Get followed by an unnamed listmethod gives "get:Get,list".
    for (auto& [name, m] : ms)
        if (m)
            methods += std::string(methods.empty() ? "" : ",") + name +
                       (m->name ? ":" + std::string(m->name) : "");
    if (!methods.empty())
        line += " methods=" + methods;
    // Nodes without options get no "opts=" at all, so a group whose options failed to load looks
    // the same here as one that had none. The expected warnings of a row tell the two apart.
    if (node_get_legacy_options(n))
        line += " opts=" + options_text(node_get_legacy_options(n));
    out.push_back(line);
    // New mappings go to the front of the list, so the last parameter read is printed first.
    // Expected trees have to be written in that reversed order.
    for (GSList* l = node_get_mappings(n); l; l = l->next) {
        auto* m = static_cast<Mapping*>(l->data);
        std::string p = std::string("  param ") + m->name;
        if (m->legacy_name)
            p += std::string(" legacy=") + m->legacy_name;
        if (m->type)
            p += " type=" + kind_text(m->type);
        // The property's type is used without a null test. That holds because a property whose
        // type is missing, repeated or bad is not attached to its mapping, as the rows under
        // "Properties" show.
        if (m->property) {
            p += " prop=" + kind_text(m->property->type);
            if (m->property->name)
                p += std::string(":") + m->property->name;
            // Only the unusual state is printed. A parameter without the cacheable attribute
            // counts as cacheable and adds nothing, while cacheable='' and cacheable='True' both
            // print "uncached", since just the exact text "true" sets the flag.
            if (!m->property->cacheable)
                p += " uncached";
        }
        if (m->sync_method)
            p += " sync" + (m->sync_method->name ? ":" + std::string(m->sync_method->name) : "");
        if (m->legacy_options)
            p += " opts=" + options_text(m->legacy_options);
        out.push_back(p);
    }
    // Recursing after the node's own lines gives a depth-first listing: a whole subtree is printed
    // before the next sibling. With root.A.B read before root.a.C the order is root, root.A,
    // root.A.C, root.A.B.
    for (GSList* l = node_get_children(n); l; l = l->next)
        dump(static_cast<Node*>(l->data), out);
}

// A loaded tree as the registry makes it, freed at the end of the scope.
struct Tree {
    // root has to stay declared above data: members are initialised in declaration order, and data
    // is made from root. The destructor goes through data alone, so a test must not free root
    // itself, and a Tree must not be copied, or two destructors would free the same data.
    Node* root = node_new("root", nullptr);
    MappingData* data = mappingdata_new(root);
    ~Tree() { mappingdata_free(data); }
    Lines lines()
    {
        // The result holds copies of the text, so it stays usable after the tree is gone;
        // read_directory() relies on this when it returns its lines.
        Lines out;
        dump(root, out);
        return out;
    }
};

// Writes the document to a new file and returns its path. The directory is made once for the
// process and the counter goes up with each call (m0.xml, m1.xml, ...), so a test that holds
// several paths at once finds its own content behind each of them.
std::string write_mapping(const std::string& xml)
{
    static const std::string dir = vt::harness::make_temp_dir("mappings");
    static int n = 0;
    std::string path = dir + "/m" + std::to_string(n++) + ".xml";
    vt::harness::write_file(path, xml);
    return path;
}

// Pieces of documents.
std::string doc(const std::string& body)
{
    // The reader is not tied to this element name: ReaderExample uses a document element called
    // legacymappings and is read the same way.
    return "<mappings>" + body + "</mappings>";
}
// The name goes into the attribute unescaped, here and in the helpers below. A quote, an ampersand
// or a less-than sign in it would break the document, and a document that does not parse gives no
// warning, just an empty tree.
std::string group(const std::string& name, const std::string& body)
{
    return "<group name=\"" + name + "\">" + body + "</group>";
}
std::string dyngroup(const std::string& name, const std::string& body)
{
    return "<dynamicgroup name=\"" + name + "\">" + body + "</dynamicgroup>";
}
// Service, object and interface are the same for each property made here, so the name is what
// tells them apart in a dump. Passing "" as type gives a property element without a type, which
// the rows about failing properties use.
std::string prop(const std::string& name, const std::string& type = "<type type=\"string\"/>")
{
    return "<property dbus=\"com.example.Net\" object=\"/net\" "
           "interface=\"com.example.Net.Config\" name=\"" +
           name + "\">" + type + "</property>";
}
// attrs is raw attribute text, not just a name, so that a row can leave the name out, make it
// empty, or add legacyname and cacheable.
std::string param(const std::string& attrs, const std::string& body)
{
    return "<parameter " + attrs + ">" + body + "</parameter>";
}
// The plain parameter used where its content does not matter. Parameter and property share the
// name, so p("X") shows up in a dump as "  param X prop=string:X".
std::string p(const std::string& name)
{
    return param("name=\"" + name + "\"", prop(name));
}
// With an empty body this is the shortest way to make option reading fail: a legacyoptions element
// that yields no option is reported as failed, not taken as an empty list.
std::string opts(const std::string& body)
{
    return "<legacyoptions>" + body + "</legacyoptions>";
}
std::string opt(const std::string& name, const std::string& value)
{
    return "<legacyoption name=\"" + name + "\" value=\"" + value + "\"/>";
}
// An empty name leaves the attribute out altogether instead of writing name="". The method then
// has a null name, and dump() prints its label alone.
std::string method(const std::string& element, const std::string& name = "")
{
    return "<" + element + " dbus=\"com.example.Img\" object=\"/img\"" +
           (name.empty() ? "" : " name=\"" + name + "\"") + "/>";
}
const std::string kInt = "<type type=\"int\"/>";

// The strings in tree are the lines dump() makes, compared exactly, so the two leading spaces of
// the "  param" lines count. A group name appears with the spelling under which it was first read,
// not that of a later element.
struct Row {
    // Also becomes the name of the test through row_name(). It must differ from the other rows in
    // its letters and digits or in its length, because two rows that end up with one name are
    // rejected by GoogleTest.
    const char* what;
    std::vector<std::string> files;
    Lines warnings;
    Lines tree;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of Row. Without it a failing row would be reported as a dump of the object's bytes.
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.what;
}

// Many rows show where reading stops and what survives. A repeated method or legacyoptions element
// ends its group element: after Before, getmethod Get, listmethod and a second getmethod, the
// later After and setmethod are lost, but what came earlier stays. Failed options inside a
// parameter end that parameter, and what it has by then decides its fate. A static group needs a
// property, so options failing after the property keep the mapping and options failing before it
// lose it. A dynamic group needs a type instead.
const std::vector<Row>& rows()
{
    // A mapping is found by its key: the legacy name if it has one, else its name, compared
    // without case. A new parameter whose plain name meets a key is ignored, while one whose
    // legacy name meets a key replaces that mapping and goes to the front. So name='V2'
    // legacyname='Old' occupies "old", and a later parameter v2 is accepted beside it. Warnings
    // about a parameter's content show a lower-case name ('kept' for Kept), whereas "already
    // exists" shows the name as written.
    static const std::vector<Row> r = {
        // Documents.
        {"document element without children",
         {"<mappings/>"},
         {"There are no expressions in the xml"},
         {"node root"}},
        {"document element with text only",
         {"<mappings>  words </mappings>"},
         {"There are no expressions in the xml"},
         {"node root"}},
        {"document that does not parse", {"<mappings><group name='root.A'>"}, {}, {"node root"}},
        {"element on level 2 named otherwise",
         {doc("<grp name='root.A'/>" + group("root.B", p("X")))},
         {"Element on level 2 wasn't named group or dynamicgroup: grp"},
         {"node root", "node root.B", "  param X prop=string:X"}},

        // Group names.
        {"group name forms fill one node, spelled as first read",
         {doc(group("ROOT.Network", p("HostName")) + group("root.network", p("Domain")))},
         {},
         {"node root", "node root.Network", "  param Domain prop=string:Domain",
          "  param HostName prop=string:HostName"}},
        {"group name root is the root node",
         {doc(group("RooT", p("Serial")))},
         {},
         {"node root", "  param Serial prop=string:Serial"}},
        {"group name rootx.Audio is below the root",
         {doc(group("rootx.Audio", p("Volume")))},
         {},
         {"node root", "node root.Audio", "  param Volume prop=string:Volume"}},
        {"bad group names",
         {doc(group("Network", p("A")) + "<group>" + p("B") + "</group>" + group("roo", p("C")) +
              group("", p("D")))},
         {"Bad group name: 'Network', skipping mapping",
          "Bad group name: '(null)', skipping mapping", "Bad group name: 'roo', skipping mapping",
          "Bad group name: '', skipping mapping"},
         {"node root"}},
        {"deeper groups are made level by level and found again",
         {doc(group("root.A.B", p("X")) + group("root.a.C", p("Y")))},
         {},
         {"node root", "node root.A", "node root.A.C", "  param Y prop=string:Y", "node root.A.B",
          "  param X prop=string:X"}},
        {"group nodes stay when their element is dropped",
         {doc(group("root.Cam.Lens", "<getmethod/><getmethod/>"))},
         {"Found multiple getmethod elements in dynamicgroup group 'root.Cam.Lens'"},
         {"node root", "node root.Cam", "node root.Cam.Lens methods=get"}},
        {"files accumulate in one node",
         {doc(group("root.Network", p("HostName"))), doc(group("root.Network", p("Domain")))},
         {},
         {"node root", "node root.Network", "  param Domain prop=string:Domain",
          "  param HostName prop=string:HostName"}},

        // Level 3.
        {"group within a group is skipped, reading goes on",
         {doc(group("root.A", p("X") + dyngroup("root.A.B", p("Inner")) + p("Y")))},
         {"Group within group is not allowed: dynamicgroup"},
         {"node root", "node root.A", "  param Y prop=string:Y", "  param X prop=string:X"}},
        {"unknown elements are ignored silently",
         {doc(group("root.A", "<comment/>" + param("name='X'", "<doc/>" + prop("X")) +
                                  "<other><parameter name='Z'/></other>"))},
         {},
         {"node root", "node root.A", "  param X prop=string:X"}},
        {"duplicate method element ends the group element",
         {doc(group("root.Cam", p("Before") + method("getmethod", "Get") + method("listmethod") +
                                    method("getmethod", "Get2") + p("After") +
                                    method("setmethod")))},
         {"Found multiple getmethod elements in dynamicgroup group 'root.Cam'"},
         {"node root", "node root.Cam methods=get:Get,list", "  param Before prop=string:Before"}},
        {"duplicate legacyoptions ends the group element",
         {doc(group("root.A", opts(opt("a", "1")) + p("X") + opts(opt("b", "2")) + p("Y")))},
         {"Found multiple legacyoptions elements in dynamicgroup group 'root.A'"},
         {"node root", "node root.A opts=a=1", "  param X prop=string:X"}},
        {"failed group options end the group element",
         {doc(group("root.A", p("X") + opts("") + p("Y")))},
         {"Failed to deserialize legacy options for group 'root.A'"},
         {"node root", "node root.A", "  param X prop=string:X"}},
        {"a later element replaces group methods and options",
         {doc(dyngroup("root.I", method("listmethod", "L1") + opts(opt("a", "1"))) +
              dyngroup("root.i", method("listmethod", "L2") + opts(opt("b", "2"))))},
         {},
         {"node root", "node root.I methods=list:L2 opts=b=2"}},
        {"all six group methods",
         {doc(dyngroup("root.Image.I", method("addmethod") + method("removemethod") +
                                           method("getmethod") + method("setmethod") +
                                           method("listmethod") + method("syncmethod", "Save")))},
         {},
         {"node root", "node root.Image",
          "node root.Image.I methods=add,remove,get,set,list,sync:Save"}},

        // Parameter names.
        {"missing or empty parameter name",
         {doc(group("root.A", "<parameter>" + prop("X") + "</parameter>" +
                                  param("name=''", prop("Y")) + p("Z")))},
         {"Bad parameter name: (null)", "Bad parameter name: "},
         {"node root", "node root.A", "  param Z prop=string:Z"}},
        {"a name equal to a key without case is ignored",
         {doc(group("root.Network", p("HostName") + p("HOSTNAME") +
                                        param("name='hostname' legacyname='Other'", prop("X"))))},
         {"Parameter 'HOSTNAME' already exists, ignoring entry",
          "Parameter 'hostname' already exists, ignoring entry"},
         {"node root", "node root.Network", "  param HostName prop=string:HostName"}},
        {"a legacy name replaces the mapping it names",
         {doc(group("root.Network",
                    p("HostName") + p("Domain") +
                        param("name='HostNameV2' legacyname='hostname'", prop("HostNameV2"))))},
         {},
         {"node root", "node root.Network",
          "  param HostNameV2 legacy=hostname prop=string:HostNameV2",
          "  param Domain prop=string:Domain"}},
        {"the name of a renamed mapping is not its key",
         {doc(group("root.N", param("name='V2' legacyname='Old'", prop("V2")) + p("v2")))},
         {},
         {"node root", "node root.N", "  param v2 prop=string:v2",
          "  param V2 legacy=Old prop=string:V2"}},
        {"the same file twice",
         {doc(group("root.N",
                    p("A") + param("name='B2' legacyname='B'", prop("B2")) + opts(opt("o", "1"))) +
              dyngroup("root.I", method("listmethod", "L") + param("name='R'", kInt))),
          doc(group("root.N",
                    p("A") + param("name='B2' legacyname='B'", prop("B2")) + opts(opt("o", "1"))) +
              dyngroup("root.I", method("listmethod", "L") + param("name='R'", kInt)))},
         {"Parameter 'A' already exists, ignoring entry",
          "Parameter 'R' already exists, ignoring entry"},
         {"node root", "node root.I methods=list:L", "  param R type=int", "node root.N opts=o=1",
          "  param B2 legacy=B prop=string:B2", "  param A prop=string:A"}},

        // Cacheable.
        {"cacheable is 1 for exactly true",
         {doc(group("root.C", param("name='T' cacheable='true'", prop("T")) +
                                  param("name='U' cacheable='True'", prop("U")) +
                                  param("name='F' cacheable='false'", prop("F")) +
                                  param("name='E' cacheable=''", prop("E")) + p("N")))},
         {},
         {"node root", "node root.C", "  param N prop=string:N", "  param E prop=string:E uncached",
          "  param F prop=string:F uncached", "  param U prop=string:U uncached",
          "  param T prop=string:T"}},
        {"cacheable is not applied when reading stopped early",
         {doc(group("root.C", param("name='S' cacheable='false'", prop("S") + opts(""))))},
         {"Failed to deserialize legacy options for param 's'"},
         {"node root", "node root.C", "  param S prop=string:S"}},

        // Parameter children.
        {"failed options after the property keep the mapping",
         {doc(group("root.A",
                    param("name='Kept'", prop("Kept") + opts("") + "<syncmethod name='S'/>")))},
         {"Failed to deserialize legacy options for param 'kept'"},
         {"node root", "node root.A", "  param Kept prop=string:Kept"}},
        {"failed options before the property drop the mapping",
         {doc(group("root.A", param("name='Lost'", opts("") + prop("Lost"))))},
         {"Failed to deserialize legacy options for param 'lost'",
          "Got mapping without property, throwing away"},
         {"node root", "node root.A"}},
        {"duplicate children drop the parameter",
         {doc(group("root.A",
                    param("name='P1'", prop("P1") + prop("P1")) +
                        param("name='P2'", prop("P2") + kInt + kInt) +
                        param("name='P3'", prop("P3") + "<syncmethod/><syncmethod/>") +
                        param("name='P4'", prop("P4") + opts(opt("a", "1")) + opts(opt("b", "2"))) +
                        p("Ok")))},
         {"Found multiple property elements in parameter element 'p1'",
          "Found multiple type elements in parameter element 'p2'",
          "Found multiple syncmethod elements in parameter element 'p3'",
          "Found multiple legacyoptions elements in parameter element 'p4'"},
         {"node root", "node root.A", "  param Ok prop=string:Ok"}},
        {"parameter sync method, type and options",
         {doc(group("root.A", param("name='Full'",
                                    "<syncmethod dbus='d' object='/o' name='Sync'/>" + kInt +
                                        opts(opt("type", "int:0-9") + opt("accessControl", "r")) +
                                        prop("Full"))))},
         {},
         {"node root", "node root.A",
          "  param Full type=int prop=string:Full sync:Sync opts=accessControl=r,type=int:0-9"}},

        // Properties.
        {"property with two types",
         {doc(group("root.A", param("name='Two'", prop("Two", kInt + kInt))))},
         {"Found multiple type elements in property element",
          "Failed to deserialize type for property",
          "Failed to deserialize property for param 'two'",
          "Got mapping without property, throwing away"},
         {"node root", "node root.A"}},
        {"property without type",
         {doc(group("root.A", param("name='None'", prop("None", "<other/>"))))},
         {"Failed to deserialize type for property",
          "Failed to deserialize property for param 'none'",
          "Got mapping without property, throwing away"},
         {"node root", "node root.A"}},
        {"property whose type fails",
         {doc(group("root.A", param("name='Bad'", prop("Bad", "<type type='Int'/>"))))},
         {"Bad or no type provided in element type", "Failed to deserialize type for property",
          "Failed to deserialize property for param 'bad'",
          "Got mapping without property, throwing away"},
         {"node root", "node root.A"}},
        {"failed property in a dynamic group keeps a mapping that has its type",
         {doc(dyngroup("root.I", param("name='T'", kInt + prop("T", "") + "<syncmethod/>")))},
         {"Failed to deserialize type for property",
          "Failed to deserialize property for param 't'"},
         {"node root", "node root.I", "  param T type=int"}},
        {"property types of every kind",
         {doc(group("root.K",
                    param("name='I'", prop("I", kInt)) +
                        param("name='S'", prop("S", "<type type='string'/>")) +
                        param("name='U'", prop("U", "<type type='string_utf8'/>")) +
                        param("name='B'",
                              prop("B", "<type type='bool' truevalue='yes' falsevalue='no'/>"))))},
         {},
         {"node root", "node root.K", "  param B prop=bool(yes/no):B",
          "  param U prop=string_utf8:U", "  param S prop=string:S", "  param I prop=int:I"}},

        // Types.
        {"type faults",
         {doc(dyngroup(
             "root.I",
             param("name='Rotation'", "<type type='Int'/>") + param("name='Mode'", "<type/>") +
                 param("name='Mirror'", "<type type='bool' truevalue='yes'/>") +
                 param("name='Flip'", "<type type='bool' falsevalue='no'/>") +
                 param("name='Ok'", "<type type='bool' truevalue='on' falsevalue='off'/>")))},
         {"Bad or no type provided in element type",
          "Failed to deserialize type for param 'rotation'",
          "Got mapping for dynamic group without type, throwing away",
          "Bad or no type provided in element type", "Failed to deserialize type for param 'mode'",
          "Got mapping for dynamic group without type, throwing away", "Got bad bool type",
          "Failed to deserialize bool type", "Failed to deserialize type for param 'mirror'",
          "Got mapping for dynamic group without type, throwing away", "Got bad bool type",
          "Failed to deserialize bool type", "Failed to deserialize type for param 'flip'",
          "Got mapping for dynamic group without type, throwing away"},
         {"node root", "node root.I", "  param Ok type=bool(on/off)"}},
        {"failed type after the property keeps the static mapping",
         {doc(group("root.A", param("name='Kept'", prop("Kept") + "<type type='float'/>")))},
         {"Bad or no type provided in element type", "Failed to deserialize type for param 'kept'"},
         {"node root", "node root.A", "  param Kept prop=string:Kept"}},

        // Dynamic versus static groups.
        {"what a parameter needs depends on its group element",
         {doc(group("root.S", "<dynamicparameter name='NoProp'>" + kInt + "</dynamicparameter>" +
                                  "<dynamicparameter name='WithProp'>" + prop("WithProp") +
                                  "</dynamicparameter>") +
              dyngroup("root.D", param("name='TypeOnly'", kInt) +
                                     param("name='PropOnly'", prop("PropOnly")) +
                                     "<dynamicparameter name='Both'>" + kInt + prop("Both") +
                                     "</dynamicparameter>"))},
         {"Got mapping without property, throwing away",
          "Got mapping for dynamic group without type, throwing away"},
         {"node root", "node root.D", "  param Both type=int prop=string:Both",
          "  param TypeOnly type=int", "node root.S", "  param WithProp prop=string:WithProp"}},

        // Legacy options.
        {"option names compare byte-wise",
         {doc(group("root.A", param("name='X'", prop("X") + opts(opt("accessControl", "r") +
                                                                 opt("AccessControl", "w")))))},
         {},
         {"node root", "node root.A",
          "  param X prop=string:X opts=AccessControl=w,accessControl=r"}},
        {"a repeated option fails the list",
         {doc(group("root.A", param("name='X'", prop("X") + opts(opt("accessControl", "r") +
                                                                 opt("accessControl", "w")))))},
         {"Found multiple instances of option: 'accessControl'",
          "Failed to deserialize legacy options for param 'x'"},
         {"node root", "node root.A", "  param X prop=string:X"}},
        {"an option without name or value fails the list",
         {doc(group("root.A", param("name='X'",
                                    prop("X") + opts(opt("a", "1") + "<legacyoption name='b'/>"))) +
              group("root.B", opts("<legacyoption value='v'/>") + p("Y")))},
         {"Bad element legacyoption: missing name of value",
          "Failed to deserialize legacy options for param 'x'",
          "Bad element legacyoption: missing name of value",
          "Failed to deserialize legacy options for group 'root.B'"},
         {"node root", "node root.B", "node root.A", "  param X prop=string:X"}},
        {"other elements in options are skipped",
         {doc(group("root.A", param("name='X'", prop("X") + opts("<option name='z' value='1'/>" +
                                                                 opt("a", "1")))) +
              group("root.B", param("name='Y'", prop("Y") + opts("<option/>"))))},
         {"Bad element 'option' in element 'legacyoptions'",
          "Bad element 'option' in element 'legacyoptions'",
          "Failed to deserialize legacy options for param 'y'"},
         {"node root", "node root.B", "  param Y prop=string:Y", "node root.A",
          "  param X prop=string:X opts=a=1"}},
        {"empty option values are options",
         {doc(group("root.A", opts(opt("e", "")) + p("X")))},
         {},
         {"node root", "node root.A opts=e=", "  param X prop=string:X"}},
    };
    return r;
}

// Has no state of its own. It exists so that a row can be fetched with GetParam(), and a fresh
// object is made for each row.
class Reader : public testing::TestWithParam<Row> {};

// Loads the row's files one after another into a single tree, then compares the captured warnings
// and the dump with the row. A fault in one row does not keep the others from running, since each
// row is a test of its own.
TEST_P(Reader, LogsAndKeepsWhatTheRowSays)
{
    const Row& row = GetParam();
    // The files are written before the capture starts, so that the entries it collects come from
    // loading alone.
    std::vector<std::string> paths;
    for (const std::string& xml : row.files)
        paths.push_back(write_mapping(xml));
    GlibLogCapture cap;
    Tree tree;
    // The same root is passed for all files of the row. This is what lets the rows with two files
    // check that groups accumulate and that duplicates are noticed across files.
    for (const std::string& path : paths)
        mapping_deserialize_xml_file(tree.root, path.c_str());
    Lines warnings;
    // The level is compared for equality and not as a mask, so an entry that carries a further
    // flag, such as the fatal one, fails too. The message is streamed into the failure because the
    // loop gives no other hint of which entry was wrong.
    for (const auto& e : cap.entries()) {
        EXPECT_EQ(e.level, unsigned(G_LOG_LEVEL_WARNING)) << e.message;
        EXPECT_EQ(e.domain, "") << e.message;
        warnings.push_back(e.message);
    }
    // ElementsAreArray compares length and order, so an extra, a missing or a swapped warning
    // fails the row just as a wrong text does.
    EXPECT_THAT(warnings, ElementsAreArray(row.warnings));
    EXPECT_THAT(tree.lines(), ElementsAreArray(row.tree));
}

// GoogleTest accepts only ASCII letters, digits and underscores in a parameter name, so any other
// character becomes an underscore: "group name rootx.Audio is below the root" turns into
// "group_name_rootx_Audio_is_below_the_root". The GLib test for letters and digits does not depend
// on the locale.
std::string row_name(const testing::TestParamInfo<Row>& info)
{
    std::string s;
    for (const char* c = info.param.what; *c; ++c)
        s += g_ascii_isalnum(*c) ? *c : '_';
    return s;
}

INSTANTIATE_TEST_SUITE_P(Rows, Reader, testing::ValuesIn(rows()), row_name);

// The same rows from a compiled form: the row's files in the system mapping directory, compiled,
// then loaded from the form, give the tree and the warnings that reading the directory gives.
class ReaderCompiled : public testing::TestWithParam<Row> {};

// What one way of loading gave. The texts are copies, so the results of both ways can be held side
// by side after their trees and captures are gone.
struct Loaded {
    Lines warnings, tree;
};

// Loads the system mapping directory into a fresh tree, from the compiled form or by parsing the
// files, and returns warnings and dump in one format for both. Its checks are EXPECT and not
// ASSERT, because an ASSERT returns without a value and cannot be used in a function that returns
// one. After a failed check it therefore still returns what was loaded.
Loaded read_directory(bool from_form)
{
    GlibLogCapture cap;
    Tree tree;
    if (from_form) {
        // The expected result is that the form stood in for the system directory. Any other value
        // fails here, before the trees are compared.
        EXPECT_EQ(vt::mapping::load_compiled(tree.root, vt::harness::kUsrMappingDir,
                                             vt::harness::kEtcMappingDir, false),
                  vt::mapping::Covered::system_dir);
    } else {
        // A directory that cannot be opened gives a null pointer; the loop then ends at its first
        // test and the result is an empty tree, with no failure reported here.
        GDir* dir = g_dir_open(vt::harness::kUsrMappingDir, 0, nullptr);
        // Names come in whatever order the directory yields them, not sorted. With several files
        // this decides which is read first, and thus the order of the mappings.
        while (const char* entry = dir ? g_dir_read_name(dir) : nullptr) {
            // The name belongs to the GDir and may be overwritten by the next read, so the full
            // path is built as a string of its own. Names that do not end in .xml are passed over.
            const std::string path = std::string(vt::harness::kUsrMappingDir) + "/" + entry;
            if (g_str_has_suffix(entry, ".xml"))
                mapping_deserialize_xml_file(tree.root, path.c_str());
        }
        if (dir)
            g_dir_close(dir);
    }
    Loaded out;
    // Puts the numeric level in front of the text, for example "16 There are no expressions in the
    // xml" for a GLib warning. Comparing the two lists then also catches an entry with the right
    // text at another level.
    for (const auto& e : cap.entries())
        out.warnings.push_back(std::to_string(e.level) + " " + e.message);
    out.tree = tree.lines();
    return out;
}

// Parses the row's files first to get a reference, then compiles the same directory and loads the
// form. The main comparison is between those two results, not with the expectations of the row.
TEST_P(ReaderCompiled, GivesWhatReadingTheFilesGives)
{
    const Row& row = GetParam();
    // All rows share this one directory, so whatever an earlier test left in it has to go first,
    // or it would be read and compiled along with this row's files. For the same reason these
    // tests cannot run side by side on one directory.
    for (const auto& entry : std::filesystem::directory_iterator(vt::harness::kUsrMappingDir))
        std::filesystem::remove_all(entry.path());
    for (size_t i = 0; i < row.files.size(); ++i)
        vt::harness::write_file(std::string(vt::harness::kUsrMappingDir) + "/f" +
                                    std::to_string(i) + ".xml",
                                row.files[i]);
    // The reference is taken before the compiler runs, while the directory holds nothing but the
    // row's own files.
    const Loaded parsed = read_directory(false);
    vt::mapping::form::compiler::Report report;
    // A failed compilation ends the row at once, since without a form there is nothing to compare;
    // the compiler's own error text goes into the failure message.
    ASSERT_TRUE(vt::mapping::form::compiler::compile(vt::harness::kUsrMappingDir,
                                                     vt::harness::kEtcMappingDir, report))
        << report.error;
    // Read after compiling, so that the difference covers the load alone. It must be exactly one:
    // a load that did not go through the form would leave the counter where it was, even if the
    // trees matched.
    const unsigned before = vt::mapping::form_builds();
    const Loaded compiled = read_directory(true);
    EXPECT_EQ(vt::mapping::form_builds(), before + 1);
    EXPECT_THAT(compiled.warnings, ElementsAreArray(parsed.warnings));
    EXPECT_THAT(compiled.tree, ElementsAreArray(parsed.tree));
    // With one file the reading order cannot vary, so the row's own tree must match as well. With
    // two it can: in "files accumulate in one node" Domain comes first if f1.xml is read last, and
    // HostName comes first if f0.xml is. The comparison with the parsed tree above covers those
    // rows.
    if (row.files.size() == 1) {
        EXPECT_THAT(compiled.tree, ElementsAreArray(row.tree));
    }
}

// Uses the same rows and the same names as the first suite, so a failure here can be set beside
// the test of that name which parses the files directly.
INSTANTIATE_TEST_SUITE_P(Rows, ReaderCompiled, testing::ValuesIn(rows()), row_name);

// Reads one complete document and looks at it twice: first through the dump, then through the
// accessor functions for what the dump leaves out, namely the D-Bus records, the value returned
// for cacheable and the generated parameter path.
TEST(ReaderExample, BuildsTheTreeOfAFullFile)
{
    // The text has to begin directly after the opening parenthesis: an XML declaration is only
    // valid at the very start of a document, so a line break in front of it would keep the file
    // from parsing.
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<legacymappings>
  <group name="root.Network">
    <parameter name="HostName" cacheable="true">
      <property dbus="com.example.Network" object="/com/example/Network"
                interface="com.example.Network.Config" name="HostName">
        <type type="string"/>
      </property>
      <legacyoptions>
        <legacyoption name="accessControl" value="r:viewer;w:admin"/>
      </legacyoptions>
    </parameter>
    <parameter name="Domain">
      <property dbus="com.example.Network" object="/com/example/Network"
                interface="com.example.Network.Config" name="Domain"><type type="string_utf8"/></property>
    </parameter>
  </group>
  <dynamicgroup name="root.Image.I">
    <listmethod dbus="com.example.Image" object="/com/example/Image"/>
    <addmethod dbus="com.example.Image" object="/com/example/Image"/>
    <removemethod dbus="com.example.Image" object="/com/example/Image"/>
    <getmethod dbus="com.example.Image" object="/com/example/Image"/>
    <setmethod dbus="com.example.Image" object="/com/example/Image"/>
    <parameter name="Rotation"><type type="int"/></parameter>
    <parameter name="Mirror"><type type="bool" truevalue="yes" falsevalue="no"/></parameter>
  </dynamicgroup>
</legacymappings>
)";
    std::string path = write_mapping(xml);
    GlibLogCapture cap;
    Tree tree;
    mapping_deserialize_xml_file(tree.root, path.c_str());
    EXPECT_TRUE(cap.entries().empty());
    // root.Image appears although no element names it, because it is made as the parent of
    // root.Image.I. The lookups below go by position in the lists and so depend on the order
    // checked here.
    EXPECT_THAT(
        tree.lines(),
        ElementsAreArray(Lines{
            "node root", "node root.Image", "node root.Image.I methods=add,remove,get,set,list",
            "  param Mirror type=bool(yes/no)", "  param Rotation type=int", "node root.Network",
            "  param Domain prop=string_utf8:Domain",
            "  param HostName prop=string:HostName opts=accessControl=r:viewer;w:admin"}));

    // New children go to the front, so the group read first is the last in the list.
    Node* network = static_cast<Node*>(g_slist_last(node_get_children(tree.root))->data);
    // Domain was read after HostName and is therefore at the head; HostName follows it.
    auto* domain = static_cast<Mapping*>(node_get_mappings(network)->data);
    auto* host = static_cast<Mapping*>(node_get_mappings(network)->next->data);
    DbusInfo* info = property_get_dbus_info(mapping_get_property(host));
    EXPECT_STREQ(dbus_info_get_name(info), "com.example.Network");
    EXPECT_STREQ(dbus_info_get_object(info), "/com/example/Network");
    EXPECT_STREQ(dbus_info_get_interface(info), "com.example.Network.Config");
    EXPECT_EQ(property_get_dbus_info(mapping_get_property(domain)), info); // one record per service
    // The result is compared as the integer 1, which is what cacheable="true" has to give.
    EXPECT_EQ(property_get_cacheable(mapping_get_property(host)), 1);
    EXPECT_STREQ(option_get_value(mapping_get_legacy_options(host), "accessControl"),
                 "r:viewer;w:admin");

    // Takes the first child of the root, Image, and then the first child of that, I. Both were
    // made while the dynamic group, the later of the two groups, was read.
    Node* image_i = static_cast<Node*>(
        node_get_children(static_cast<Node*>(node_get_children(tree.root)->data))->data);
    // The methods in the document have neither a name nor an interface attribute. Both must come
    // back as null pointers and not as empty strings, which EXPECT_EQ against nullptr checks.
    Method* list = node_get_list_method(image_i);
    EXPECT_EQ(method_get_name(list), nullptr);
    EXPECT_EQ(dbus_info_get_interface(method_get_dbus_info(list)), nullptr);
    // Compares addresses: two methods with the same service and object, and without an interface,
    // have to share one record, as the properties above do.
    EXPECT_EQ(method_get_dbus_info(node_get_create_method(image_i)), method_get_dbus_info(list));
    // Mirror is the last parameter of the dynamic group and so the head of its list. It has just a
    // type, which is enough in a dynamic group, and hence no property.
    auto* mirror = static_cast<Mapping*>(node_get_mappings(image_i)->data);
    EXPECT_EQ(mapping_get_property(mirror), nullptr);
    // The index is put directly after the name of the dynamic group and before the parameter:
    // root.Image.I with 0 and Mirror gives "root.Image.I0.Mirror". The string belongs to the
    // caller and is released with g_free.
    char* path0 = mapping_get_full_param_path_insert_index(mirror, 0);
    EXPECT_STREQ(path0, "root.Image.I0.Mirror");
    g_free(path0);
}

// Four calls that must each do nothing: a path that does not exist, a directory, a null path and a
// null node. The last one is given a readable file with a valid group, so that the null node is
// the sole reason for reading nothing.
TEST(ReaderInput, FilesThatCannotBeReadAreSkippedSilently)
{
    GlibLogCapture cap;
    Tree tree;
    mapping_deserialize_xml_file(tree.root, "/nonexistent/x.xml");
    mapping_deserialize_xml_file(tree.root, vt::harness::make_temp_dir("adir").c_str());
    mapping_deserialize_xml_file(tree.root, nullptr);
    mapping_deserialize_xml_file(nullptr, write_mapping(doc(group("root.A", p("X")))).c_str());
    // Checked once after all four calls, so a failure does not say which of them logged something;
    // the message of the entry has to show that.
    EXPECT_TRUE(cap.entries().empty());
    EXPECT_THAT(tree.lines(), ElementsAreArray(Lines{"node root"}));
}

} // namespace

namespace {

// Builds one document with count groups of one parameter each, numbered from 0 without padding:
// for 60 and "root.Svc" these are root.Svc0 to root.Svc59.
std::string many_groups(int count, const char* prefix, const char* param)
{
    std::string body;
    for (int i = 0; i < count; ++i)
        body += group(std::string(prefix) + std::to_string(i), p(param));
    return doc(body);
}

// Goes through the life of a long list of children in steps that build on one another: 60 groups
// made, the same 60 found again, a node added by hand and found, and a node freed and made anew.
// The counts 60, 61 and 61 depend on the steps before them.
TEST(ReaderGroups, ManyGroupsAccumulateWhateverTheirCount)
{
    GlibLogCapture cap;
    Tree tree;
    mapping_deserialize_xml_file(tree.root,
                                 write_mapping(many_groups(60, "root.Svc", "A")).c_str());
    // The other spelling, SVC for Svc, must find the existing nodes without regard to case. The
    // second parameter name differs from the first, so no "already exists" warning may appear.
    mapping_deserialize_xml_file(tree.root,
                                 write_mapping(many_groups(60, "root.SVC", "B")).c_str());
    EXPECT_TRUE(cap.entries().empty());
    // Had the second file made nodes of its own there would be 120 children. The loop then checks
    // that they kept the spelling of the first file and that each holds both A and B.
    ASSERT_EQ(g_slist_length(node_get_children(tree.root)), 60u);
    for (GSList* l = node_get_children(tree.root); l; l = l->next) {
        auto* n = static_cast<Node*>(l->data);
        EXPECT_EQ(std::string(n->name, 3), "Svc");
        EXPECT_EQ(g_slist_length(node_get_mappings(n)), 2u) << n->name;
    }

    // A child put in place by someone else is found too, not made a second time.
    Node* manual = node_new("Manual", tree.root);
    // node_new records the parent but does not enter the node in the parent's list, so that is
    // done here. Prepending returns a new head, which has to be stored back; the list now has 61
    // children with manual in front.
    node_set_children(tree.root, g_slist_prepend(node_get_children(tree.root), manual));
    mapping_deserialize_xml_file(tree.root,
                                 write_mapping(doc(group("root.manual", p("M")))).c_str());
    // Still 61: the group root.manual was matched to the node Manual, and its one parameter went
    // there.
    EXPECT_EQ(g_slist_length(node_get_children(tree.root)), 61u);
    EXPECT_EQ(g_slist_length(node_get_mappings(manual)), 1u);

    // Releasing part of the tree leaves later lookups correct.
    GSList* children = node_get_children(tree.root);
    // This is the node called Manual, prepended above. After node_free the variable manual points
    // to freed memory and must not be used again.
    Node* head = static_cast<Node*>(children->data);
    // The node is unlinked before it is freed, so the tree does not hold a freed node at any
    // moment. g_slist_delete_link releases the list cell alone and leaves the node to node_free.
    node_set_children(tree.root, g_slist_delete_link(children, children));
    node_free(head);
    // Manual must now be created afresh, as a lookup that remembered the old node would reach into
    // freed memory. The lower-case svc7 must still find Svc7 and add a third mapping to it.
    mapping_deserialize_xml_file(
        tree.root,
        write_mapping(doc(group("root.Manual", p("N")) + group("root.svc7", p("C")))).c_str());
    // 60 children were left after the removal; the new Manual makes 61, and svc7 adds none.
    EXPECT_EQ(g_slist_length(node_get_children(tree.root)), 61u);
    EXPECT_TRUE(cap.entries().empty());
}

} // namespace

// A group with many parameters keeps the rules of a short one: a name equal to a key without
// case is ignored, a legacy name replaces the mapping it names (at the front of the list too),
// across files, and the replacing mapping's key is what later names meet.
TEST(ReaderGroups, ManyParametersOfAGroupKeepTheRulesOfAFew)
{
    GlibLogCapture cap;
    Tree tree;
    // P0 to P39, then p7, which meets the key of P7 and is ignored, and Q, which takes the place
    // of P3. The first file thus leaves 40 mappings, with Q at the front.
    std::string first;
    for (int i = 0; i < 40; ++i)
        first += p("P" + std::to_string(i));
    first += p("p7") + param("name='Q' legacyname='P3'", prop("Q"));
    // Traced in order: P20 is a duplicate; R takes the place of P30; p3 meets the key of Q, which
    // is its legacy name P3, and is ignored. q is new, because Q is not found under its own name.
    // T then takes the place of q, at the front of the list; Q meets T's key and is ignored; t is
    // new, because T is found under q.
    const std::string second = p("P20") + param("name='R' legacyname='p30'", prop("R")) + p("p3") +
                               p("q") + param("name='T' legacyname='q'", prop("T")) + p("Q") +
                               p("t");
    mapping_deserialize_xml_file(tree.root, write_mapping(doc(group("root.G", first))).c_str());
    // The group is spelled root.g this time and still has to reach the node made as root.G, or the
    // parameters of the first file would not be there to collide with.
    mapping_deserialize_xml_file(tree.root, write_mapping(doc(group("root.g", second))).c_str());

    std::vector<std::string> warnings;
    for (const auto& e : cap.entries())
        warnings.push_back(e.message);
    EXPECT_THAT(warnings, ElementsAreArray(Lines{"Parameter 'p7' already exists, ignoring entry",
                                                 "Parameter 'P20' already exists, ignoring entry",
                                                 "Parameter 'p3' already exists, ignoring entry",
                                                 "Parameter 'Q' already exists, ignoring entry"}));
    // Newest first: the four survivors that came after the numbered ones, then P39 down to P0
    // without the replaced P3 and P30, which makes 42 entries in all.
    Lines expected{"t", "T/q", "R/p30", "Q/P3"};
    for (int i = 39; i >= 0; --i)
        if (i != 3 && i != 30)
            expected.push_back("P" + std::to_string(i));
    Lines got;
    // Stops the test if the two spellings made two nodes or none was made, since the next line
    // uses the head of the list without a check.
    ASSERT_EQ(g_slist_length(node_get_children(tree.root)), 1u);
    auto* group = static_cast<Node*>(node_get_children(tree.root)->data);
    for (GSList* l = node_get_mappings(group); l; l = l->next) {
        auto* m = static_cast<Mapping*>(l->data);
        const char* legacy = mapping_get_legacy_name(m);
        // Gives "name/legacy name" with the legacy name spelled as in its file, "Q/P3" but
        // "R/p30", or the name alone when there is no legacy name.
        got.push_back(std::string(mapping_get_name(m)) + (legacy ? "/" + std::string(legacy) : ""));
    }
    EXPECT_THAT(got, ElementsAreArray(expected));
}
