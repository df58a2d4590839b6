/* libvantrel: the mapping model and the mapping file reader.
 *
 * A mapping tree is a tree of group nodes below one root node. Each Node holds the parameter
 * Mapping records of its group, the D-Bus Method descriptions that operate on the group
 * (dynamic groups: create, delete, get, set, list; any group: sync) and the group's legacy
 * Option records. Each Mapping holds the Property through which a static parameter is read and
 * written, its ValueType, an optional sync Method and its own options. Properties and methods
 * name their D-Bus destination through a shared DbusInfo.
 *
 * Three process-wide stores back the model and live from mappingdata_new to mappingdata_free:
 * the string cache (interned strings: equal strings share one copy), the DbusInfo cache (one
 * record per destination triple) and the bool type list (one record per pair of texts). So at
 * most one MappingData exists at a time, and no model pointer may be used after
 * mappingdata_free. The root node is made with node_new before mappingdata_new; every
 * mapping_new, property_new, method_new, dbus_info_new and bool_type_new comes after it.
 *
 * Ownership: a MappingData owns its root; a Node owns its name copy, its six methods, its
 * children, its mappings and its option records; a Mapping owns its property, its sync method
 * and its option records. Setters store the reference they are given and release nothing.
 * Interned strings, DbusInfo records and ValueType records are never released one by one.
 *
 * Lists are GSList except in ListIter (GList). Nothing here takes a lock: callers hold the
 * registry lock around every use of a tree and of the stores. Nothing here talks to a daemon:
 * the reader reads the mapping files from disk, and every other call returns as soon as its
 * work in memory is done. */
#ifndef VANTREL_MAPPING_H
#define VANTREL_MAPPING_H

#include <vantrel/common.h>

#include <glib.h>

VANTREL_BEGIN_DECLS

/* The kind of a parameter's value. The enumeration is an unsigned 32-bit field. */
typedef enum ValueKind {
    TYPE_INT = 0,
    TYPE_BOOL = 1,
    TYPE_STRING = 2,
    TYPE_STRING_UTF8 = 3
} ValueKind;

/* A value type. truevalue and falsevalue (interned) are meaningful in TYPE_BOOL types only. */
typedef struct ValueType {
    ValueKind kind;
    const char* truevalue;
    const char* falsevalue;
} ValueType;

/* A D-Bus destination; every member is interned or NULL. Shared through the DbusInfo cache. */
typedef struct DbusInfo {
    const char* name;      /* bus name of the service */
    const char* object;    /* object path */
    const char* interface; /* interface name */
} DbusInfo;

/* One D-Bus method description. */
typedef struct Method {
    DbusInfo* dbus_info; /* shared */
    const char* name;    /* interned or NULL */
} Method;

/* The D-Bus property behind a static parameter. */
typedef struct Property {
    ValueType* type;     /* shared */
    DbusInfo* dbus_info; /* shared */
    const char* name;    /* interned */
    int cacheable;       /* 1 when created */
} Property;

/* One legacy option; name compared byte-wise. Both texts interned. */
typedef struct Option {
    const char* name;
    const char* value;
} Option;

typedef struct Node Node;

/* One parameter. Its key is legacy_name when set, else name; keys compare ASCII
 * case-insensitively. */
typedef struct Mapping {
    Node* parent;            /* not owned */
    const char* name;        /* interned: the name at the configuration service */
    const char* legacy_name; /* interned or NULL: the legacy name when it differs */
    ValueType* type;         /* shared or NULL */
    Property* property;      /* owned or NULL */
    Method* sync_method;     /* owned or NULL */
    GSList* legacy_options;  /* of Option*, owned */
} Mapping;

/* One group. A node with a list method is a dynamic group. */
struct Node {
    Node* parent; /* not owned; NULL only for the root */
    char* name;   /* own copy */
    Method* create_method;
    Method* delete_method;
    Method* get_method;
    Method* set_method;
    Method* list_method;
    Method* sync_method;
    GSList* children;       /* of Node*, owned, newest first */
    GSList* mappings;       /* of Mapping*, owned, newest first */
    GSList* legacy_options; /* of Option*, owned */
};

/* The loaded definitions. */
typedef struct MappingData {
    Node* root; /* owned */
} MappingData;

/* A sorted, duplicate-free list of names handed out one at a time. */
typedef struct ListIter {
    GList* list;    /* of char*, owned with its strings */
    GList* current; /* next name to hand out; NULL at the end */
    int error;      /* 0 when created */
} ListIter;

/* Stores and types. */
VANTREL_API void strcache_init(void);
VANTREL_API const char* strcache_dup(const char* s);
VANTREL_API void strcache_destroy(void);
VANTREL_API void dbus_info_init(void);
VANTREL_API void dbus_info_destroy(void);
VANTREL_API void types_init(void);
VANTREL_API void types_destroy(void);
VANTREL_API ValueType* int_type_new(void);
VANTREL_API ValueType* string_type_new(void);
VANTREL_API ValueType* string_utf8_type_new(void);
VANTREL_API ValueType* bool_type_new(const char* truevalue, const char* falsevalue);

/* Constructors and destructors; every _free accepts NULL. */
VANTREL_API MappingData* mappingdata_new(Node* root);
VANTREL_API void mappingdata_free(MappingData* data);
VANTREL_API Node* mappingdata_get_root_node(MappingData* data);
VANTREL_API Node* node_new(const char* name, Node* parent);
VANTREL_API void node_free(Node* node);
VANTREL_API Mapping* mapping_new(Node* parent, const char* name, const char* legacy_name);
VANTREL_API void mapping_free(Mapping* mapping);
VANTREL_API Property* property_new(ValueType* type, const char* dbus_name, const char* object,
                                   const char* interface, const char* name);
VANTREL_API void property_free(Property* property);
VANTREL_API Method* method_new(const char* dbus_name, const char* object, const char* interface,
                               const char* name);
VANTREL_API void method_free(Method* method);
VANTREL_API DbusInfo* dbus_info_new(const char* name, const char* object, const char* interface);

/* Mapping accessors. */
VANTREL_API Node* mapping_get_parent_node(Mapping* mapping);
VANTREL_API const char* mapping_get_name(Mapping* mapping);
VANTREL_API const char* mapping_get_legacy_name(Mapping* mapping);
VANTREL_API ValueType* mapping_get_type(Mapping* mapping);
VANTREL_API Property* mapping_get_property(Mapping* mapping);
VANTREL_API Method* mapping_get_sync_method(Mapping* mapping);
VANTREL_API GSList* mapping_get_legacy_options(Mapping* mapping);
VANTREL_API void mapping_set_type(Mapping* mapping, ValueType* type);
VANTREL_API void mapping_set_property(Mapping* mapping, Property* property);
VANTREL_API void mapping_set_sync_method(Mapping* mapping, Method* method);
VANTREL_API void mapping_set_legacy_options(Mapping* mapping, GSList* options);
/* New copies of the texts of the mapping's bool type (NULL for other kinds); g_free them. */
VANTREL_API char* mapping_get_truevalue(Mapping* mapping);
VANTREL_API char* mapping_get_falsevalue(Mapping* mapping);

/* Node accessors. */
VANTREL_API Method* node_get_create_method(Node* node);
VANTREL_API Method* node_get_delete_method(Node* node);
VANTREL_API Method* node_get_get_method(Node* node);
VANTREL_API Method* node_get_set_method(Node* node);
VANTREL_API Method* node_get_list_method(Node* node);
VANTREL_API Method* node_get_sync_method(Node* node);
VANTREL_API GSList* node_get_children(Node* node);
VANTREL_API GSList* node_get_mappings(Node* node);
VANTREL_API GSList* node_get_legacy_options(Node* node);
VANTREL_API void node_set_create_method(Node* node, Method* method);
VANTREL_API void node_set_delete_method(Node* node, Method* method);
VANTREL_API void node_set_get_method(Node* node, Method* method);
VANTREL_API void node_set_set_method(Node* node, Method* method);
VANTREL_API void node_set_list_method(Node* node, Method* method);
VANTREL_API void node_set_sync_method(Node* node, Method* method);
VANTREL_API void node_set_children(Node* node, GSList* children);
VANTREL_API void node_set_mappings(Node* node, GSList* mappings);
VANTREL_API void node_set_legacy_options(Node* node, GSList* options);

/* Property, Method and DbusInfo accessors. */
VANTREL_API ValueType* property_get_type(Property* property);
VANTREL_API DbusInfo* property_get_dbus_info(Property* property);
VANTREL_API const char* property_get_name(Property* property);
VANTREL_API int property_get_cacheable(Property* property);
VANTREL_API void property_set_cacheable(Property* property, int cacheable);
VANTREL_API char* property_get_truevalue(Property* property);
VANTREL_API char* property_get_falsevalue(Property* property);
VANTREL_API DbusInfo* method_get_dbus_info(Method* method);
VANTREL_API const char* method_get_name(Method* method);
VANTREL_API const char* dbus_info_get_name(DbusInfo* info);
VANTREL_API const char* dbus_info_get_object(DbusInfo* info);
VANTREL_API const char* dbus_info_get_interface(DbusInfo* info);

/* Names and paths; every result is new and belongs to the caller (g_string_free / g_free). */
VANTREL_API GString* node_get_group_name(Node* node);
VANTREL_API GString* node_get_full_group_name(Node* node);
VANTREL_API char* mapping_get_full_param_path(Mapping* mapping);
VANTREL_API char* mapping_get_full_param_path_insert_index(Mapping* mapping, int index);

/* Comparisons in the form of GLib's list search: element first, then the value searched for;
 * 0 is a match. */
VANTREL_API int mapping_compare(const Mapping* a, const Mapping* b);
VANTREL_API int mapping_compare_name(const Mapping* mapping, const char* name);
VANTREL_API int node_compare_name(const Node* node, const char* name);
VANTREL_API int option_compare(const Option* a, const Option* b);
VANTREL_API int option_compare_name(const Option* option, const char* name);
/* The value of the first option named exactly name, or NULL. */
VANTREL_API const char* option_get_value(GSList* options, const char* name);

/* The order of parameter names (and of "name=value" entries) in every listing. */
VANTREL_API int param_compare_func(const char* a, const char* b);

/* List iterator. listiter_new takes the list and its strings. */
VANTREL_API ListIter* listiter_new(GList* names);
VANTREL_API const char* listiter_current(ListIter* iter);
VANTREL_API void listiter_iterate(ListIter* iter);
VANTREL_API void listiter_set_error(ListIter* iter, int error);
VANTREL_API int listiter_get_error(ListIter* iter);
VANTREL_API void listiter_free(ListIter* iter);

/* Reads the mapping file at path and adds what it describes to the tree below root. Faults are
 * logged as GLib warnings and skip only the faulty element; a file that cannot be read or
 * parsed is skipped silently. */
VANTREL_API void mapping_deserialize_xml_file(Node* root, const char* path);

VANTREL_END_DECLS

#endif /* VANTREL_MAPPING_H */
