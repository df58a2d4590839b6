#include "values.h"

#include <vantrel/datarep.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace vtd {

namespace {

struct TreeDeleter {
    void operator()(Data* d) const { legacy_drep_recursiveClearData(d); }
};
using Tree = std::unique_ptr<Data, TreeDeleter>;

unsigned le16(const unsigned char* p)
{
    return p[0] | (p[1] << 8);
}

// Walks one element, checking that every inner length stays inside [0, len).
bool element_fits(const unsigned char* p, size_t len, size_t* used, int depth)
{
    if (depth > 64 || len < 4)
        return false;
    size_t total = le16(p), name_len = le16(p + 2);
    if (total > len || 4 + name_len > total)
        return false;
    std::string_view name(reinterpret_cast<const char*>(p + 4), name_len);
    size_t pos = 4 + name_len;
    if (name == "LIST") {
        while (pos < total) {
            size_t u = 0;
            if (!element_fits(p + pos, total - pos, &u, depth + 1))
                return false;
            pos += u;
        }
        *used = total;
        return true;
    }
    if (name == "HASH") {
        while (pos < total) {
            if (pos + 2 > total)
                return false;
            size_t key_len = le16(p + pos);
            pos += 2 + key_len;
            if (pos > total)
                return false;
            size_t u = 0;
            if (!element_fits(p + pos, total - pos, &u, depth + 1))
                return false;
            pos += u;
        }
        *used = total;
        return true;
    }
    if (pos + 2 > total)
        return false;
    size_t value_len = le16(p + pos);
    if (pos + 2 + value_len > total)
        return false;
    *used = pos + 2 + value_len;
    return true;
}

Tree make_scalar(const std::string& type)
{
    Tree node(legacy_drep_createData());
    if (legacy_drep_initializeScalar(node.get(), SCALAR_CUSTOM, type.c_str()) != 0)
        return nullptr;
    return node;
}

} // namespace

bool type_known(const std::string& type)
{
    for (const auto& row : customScalarTypes)
        if (type == row.name)
            return true;
    return false;
}

bool normalize_value(const std::string& type, const std::string& text, std::string* out)
{
    if (text.find('\0') != std::string::npos || !type_known(type))
        return false;
    Tree node = make_scalar(type);
    if (!node || legacy_drep_assignStringToCustom(node.get(), text.c_str(), nullptr) != 0)
        return false;
    // The scalar's own text call reports a failure (an interface name that vanished meanwhile)
    // as a status instead of ending the process.
    int status = -1;
    char* s = scalar_strGet(&node->content.scalar, &status);
    if (status != 0 || !s) {
        std::free(s);
        return false;
    }
    out->assign(s);
    std::free(s);
    return true;
}

bool encode_value(const std::string& type, const std::string& text, std::string* out)
{
    Tree node = make_scalar(type);
    if (!node || legacy_drep_assignStringToCustom(node.get(), text.c_str(), nullptr) != 0)
        return false;
    uint32_t len = 0;
    unsigned char* bytes = legacy_drep_getBytesFromData(node.get(), &len);
    if (!bytes)
        return false;
    out->assign(reinterpret_cast<const char*>(bytes), len);
    std::free(bytes);
    return true;
}

bool decode_scalar(const unsigned char* bytes, size_t len, std::string* type, std::string* text)
{
    size_t used = 0;
    if (!element_fits(bytes, len, &used, 0) || used != len)
        return false;
    uint32_t consumed = 0;
    Tree node(legacy_drep_buildDataFromBytes(bytes, &consumed));
    if (!node || consumed != len || node->kind != DATA_SCALAR ||
        node->content.scalar.kind != SCALAR_CUSTOM)
        return false;
    char* s = legacy_drep_getStringFromCustom(node.get(), nullptr);
    if (!s)
        return false;
    type->assign(legacy_drep_getDatatypeName(node.get()));
    text->assign(s);
    std::free(s);
    return true;
}

} // namespace vtd
