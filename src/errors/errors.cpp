// The texts of the library's error codes (VantrelError in <vantrel/common.h>).
//
// A module of its own below all others: every layer stores these codes, and a program that
// reports one needs nothing else of the library. The texts are static so that they can be
// printed from any thread and after any failure, allocation failures included.

#include <vantrel/common.h>

namespace {

struct CodeText {
    int code;
    const char* text;
};

constexpr CodeText kTexts[] = {
    {VANTREL_OK, "success"},
    {VANTREL_ERR_FAILED, "operation failed"},
    {VANTREL_ERR_NOT_FOUND, "not found"},
    {VANTREL_ERR_BUFFER_TOO_SMALL, "buffer too small"},
    {VANTREL_ERR_NO_SUCH_GROUP, "no such group, instance or template"},
    {VANTREL_ERR_ACCESS, "access refused"},
    {VANTREL_ERR_VALUE, "value refused"},
    {VANTREL_ERR_SET_REFUSED, "set refused"},
    {VANTREL_ERR_CANNOT_CREATE, "instance cannot be created"},
    {VANTREL_ERR_CHANGESET_FAULTS, "change set refused: see its faults"},
    {VANTREL_ERR_CHANGESET_CONFLICT, "change set conflict: an expectation no longer holds"},
    {VANTREL_ERR_CHANGESET_PENDING, "another user's confirmed commit is pending"},
    {VANTREL_ERR_CHANGESET_MAPPED, "mapped names in change sets are not supported yet"},
    {VANTREL_ERR_CHANGESET_UNDO, "a failed change set's mapped writes are not all taken back"},
    {VANTREL_ERR_CHANGESET_FALLBACK,
     "applied one by one: the parameter daemon does not speak change sets"},
};

} // namespace

extern "C" const char* vantrel_strerror(int code)
{
    for (const CodeText& entry : kTexts)
        if (entry.code == code)
            return entry.text;
    return "unknown error";
}
