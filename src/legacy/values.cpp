// Requests that carry data trees: the get (command 0) and the strings made from it, and the
// set of an encoded tree (command 1).
//
// The get answer is a 16-bit length L and one encoded tree. The tree is decoded by the bounded
// decoder over the L bytes the answer announces, and only when those L bytes did arrive; a tree
// that uses fewer or more bytes than L is a lying answer: the tree is released and the get fails.

#include "legacy/client.h"

#include "datarep/encoding.h"

#include <vantrel/datarep.h>
#include <vantrel/log.h>

#include <cstdlib>
#include <cstring>

using namespace vt::legacy;

namespace {

using Tree = vt::DataPtr;

// Tells trees with children from single values by their type name, since the string getters refuse
// LIST and HASH. Both callers rule out a null tree first.
bool is_container(const Data* d)
{
    const char* t = legacy_drep_getDatatypeName(d);
    return std::strcmp(t, "LIST") == 0 || std::strcmp(t, "HASH") == 0;
}

} // namespace

extern "C" {

Data* legacy_cli_getComplexParam(const char* name, Options* options, int* err)
{
    RequestScope e(err, options);
    e = VANTREL_OK;
    if (!name || !options) {
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    const GetRequest layout{static_cast<unsigned>(options->daemonFlags), options->uid, options->gid,
                            static_cast<unsigned>(options->quiet), name};
    Payload p = exchange(layout, *options, "The parameter name is too long.");
    if (!p) {
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    switch (p.status()) {
    case kStatusOk:
        break;
    case kStatusRefused:
        e = VANTREL_ERR_ACCESS;
        return nullptr;
    case kStatusNotFound:
        e = VANTREL_ERR_NOT_FOUND;
        return nullptr;
    default:
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    GetAnswer answer;
    if (!p.read(answer)) {
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    const size_t announced = answer.element.size();
    size_t used = 0;
    Tree tree(legacy_drep_decodeBounded(reinterpret_cast<const uint8_t*>(answer.element.data()),
                                        announced, &used));
    if (!tree || used != announced) {
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    return tree.release();
}

char* legacy_cli_getCustomParam(const char* name, Options* options, int* err)
{
    RequestScope e(err, options);
    if (!name) {
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    Tree tree(legacy_cli_getComplexParam(name, options, err));
    if (e.get() != VANTREL_OK || !tree)
        return nullptr;
    if (is_container(tree.get())) {
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    return legacy_drep_getStringFromCustom(tree.get(), nullptr);
}

// Returns text that is already valid UTF-8 untouched and reads anything else as ISO-8859-1: a lone
// byte E9 becomes C3 A9.
char* legacy_cli_getCustomParam_utf8(const char* name, Options* options, int* err)
{
    vt::ErrSlot e(err);
    char* value = legacy_cli_getCustomParam(name, options, err);
    if (e.get() != VANTREL_OK || !value)
        return value;
    if (g_utf8_validate(value, -1, nullptr))
        return value;
    GError* error = nullptr;
    char* converted = g_convert(value, -1, "UTF-8", "ISO-8859-1", nullptr, nullptr, &error);
    // The original string is finished with whether or not the conversion worked, so it is released
    // before the result is tested.
    std::free(value);
    if (!converted) {
        g_clear_error(&error);
        e = VANTREL_ERR_FAILED;
        return nullptr;
    }
    return converted;
}

int legacy_cli_getCustomParamToBuf(const char* name, Options* options, int* err, char* buf,
                                   int size)
{
    RequestScope e(err, options);
    Tree tree(legacy_cli_getComplexParam(name, options, err));
    if (e.get() != VANTREL_OK || !tree)
        return -1;
    if (is_container(tree.get())) {
        e = VANTREL_ERR_FAILED;
        return -1;
    }
    int result = legacy_drep_getStringFromCustomToBuf(tree.get(), buf, size);
    if (result == -2) {
        e = VANTREL_ERR_BUFFER_TOO_SMALL;
        return -1;
    }
    return result;
}

void legacy_cli_setComplexParam(const char* name, Data* value, Options* options, int* err)
{
    RequestScope e(err, options);
    e = VANTREL_OK;
    if (!name || !options) {
        e = VANTREL_ERR_FAILED;
        return;
    }
    uint32_t d = 0;
    std::unique_ptr<unsigned char, decltype(&std::free)> encoded(
        legacy_drep_getBytesFromData(value, &d), &std::free);
    if (!encoded) {
        e = VANTREL_ERR_FAILED;
        return;
    }
    const SetRequest layout{kSetTree, identity_of(*options), name,
                            std::string_view(reinterpret_cast<const char*>(encoded.get()), d),
                            static_cast<unsigned>(options->syncMode)};
    Payload p = exchange(layout, *options, nullptr);
    e = p && p.status() == kStatusOk ? VANTREL_OK : VANTREL_ERR_FAILED;
}

} // extern "C"
