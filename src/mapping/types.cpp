// Value types. int, string and string_utf8 are three constant records; bool types are made on
// demand and shared, one record per distinct (truevalue, falsevalue) pair compared byte for byte,
// kept in the bool type list (newest first) until types_destroy.
#include "mapping/internal.h"

#include <cstring>

namespace {

ValueType int_type = {TYPE_INT, nullptr, nullptr};
ValueType string_type = {TYPE_STRING, nullptr, nullptr};
ValueType string_utf8_type = {TYPE_STRING_UTF8, nullptr, nullptr};

GSList* bool_types = nullptr;

} // namespace

static_assert(sizeof(ValueKind) == 4, "ValueKind is a 32-bit field");

extern "C" {

void types_init(void) {}

void types_destroy(void)
{
    g_slist_free_full(bool_types, g_free);
    bool_types = nullptr;
}

ValueType* int_type_new(void)
{
    return &int_type;
}
ValueType* string_type_new(void)
{
    return &string_type;
}
ValueType* string_utf8_type_new(void)
{
    return &string_utf8_type;
}

ValueType* bool_type_new(const char* truevalue, const char* falsevalue)
{
    if (!truevalue || !falsevalue)
        return nullptr;
    for (GSList* l = bool_types; l; l = l->next) {
        auto* t = static_cast<ValueType*>(l->data);
        if (strcmp(t->truevalue, truevalue) == 0 && strcmp(t->falsevalue, falsevalue) == 0)
            return t;
    }
    auto* t = g_new(ValueType, 1);
    t->kind = TYPE_BOOL;
    t->truevalue = strcache_dup(truevalue);
    t->falsevalue = strcache_dup(falsevalue);
    bool_types = g_slist_prepend(bool_types, t);
    return t;
}

} // extern "C"

unsigned vt::mapping::bool_type_count()
{
    return g_slist_length(bool_types);
}
