// Group listings: a context stepped one entry per request (commands 3 and 5) and the name/value
// list of a whole group in one request (command 9).
//
// The strings inside a stepping answer are checked against the payload before anything in the
// context changes, so an answer that claims more bytes than it carries leaves the context as it
// was and the step fails with VANTREL_ERR_FAILED.
//
// The index travels in 16 bits. A step whose index would not fit fails and ends the listing:
// sending its low 16 bits would ask for entry 0 again, and a group of more entries would then be
// listed round and round without end.

#include "legacy/client.h"

#include <vantrel/log.h>

#include <array>
#include <cstring>
#include <string_view>

static_assert(offsetof(GroupContext, paramName) == 0);
static_assert(offsetof(GroupContext, atEnd) == 5 * sizeof(char*));
static_assert(offsetof(GroupContext, iter) == sizeof(GroupContext) - sizeof(ListIter*));
static_assert(offsetof(NameValueList, cursor) == 0 &&
              offsetof(NameValueList, buffer) == sizeof(char*));

using namespace vt::legacy;

namespace {

constexpr int kParamListing = 0;
constexpr int kChildListing = 1;
// The last index a step request can carry.
constexpr int kMaxStepIndex = 0xFFFF;

GroupContext* open_listing(const char* group, Options* options, int* err, int kind)
{
    RequestScope e(err, options);
    e = VANTREL_ERR_FAILED;
    if (!group)
        return nullptr;
    auto* ctx = static_cast<GroupContext*>(g_try_malloc0(sizeof(GroupContext)));
    char* copy = ctx ? static_cast<char*>(g_try_malloc(std::strlen(group) + 1)) : nullptr;
    if (!ctx || !copy) {
        logerr(kModule, "Memory allocation failed.");
        g_free(ctx);
        return nullptr;
    }
    std::strcpy(copy, group);
    ctx->group = copy;
    ctx->listKind = kind;
    e = VANTREL_OK;
    return ctx;
}

// Replaces *slot with a NUL-terminated copy of s. False when it cannot be allocated; the slot
// is then NULL.
bool replace_string(char** slot, std::string_view s)
{
    auto* p = static_cast<char*>(g_try_realloc(*slot, s.size() + 1));
    if (!p) {
        g_free(*slot);
        *slot = nullptr;
        return false;
    }
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    *slot = p;
    return true;
}

// The strings of a stepping answer and where they go, or count 0 when the answer claims more
// than it carries.
struct StepStrings {
    std::array<std::string_view, 3> strings;
    std::array<char**, 3> slots;
    size_t count = 0;
};

StepStrings read_step_answer(const Payload& p, GroupContext* ctx, int kind)
{
    StepStrings out;
    LeReader r = p.body();
    if (kind == kParamListing) {
        ParamStepAnswer a;
        if (a.read(r))
            out = {{a.name, a.short_name, a.extra},
                   {&ctx->paramName, &ctx->paramShortName, &ctx->paramExtra},
                   3};
    } else {
        ChildStepAnswer a;
        if (a.read(r))
            out = {{a.name, a.short_name, {}}, {&ctx->childName, &ctx->childShortName, nullptr}, 2};
    }
    return out;
}

void step(GroupContext* ctx, Options* options, int* err, int kind)
{
    RequestScope e(err, options);
    e = VANTREL_ERR_FAILED;
    if (!ctx || !options || ctx->listKind != kind || !ctx->group)
        return;
    if (ctx->index < 0 || ctx->index > kMaxStepIndex) {
        logerr(kModule, "The listing has more entries than a step can reach.");
        ctx->atEnd = 1;
        return;
    }
    const StepRequest layout{kind == kParamListing ? kCmdParamStep : kCmdChildStep,
                             static_cast<unsigned>(options->daemonFlags), ctx->group,
                             static_cast<unsigned>(ctx->index)};
    Payload p = exchange(layout, *options, "The path is too long.");
    if (!p)
        return;
    if (p.status() == kStatusNotFound) {
        ctx->atEnd = 1;
        e = VANTREL_OK;
        return;
    }
    if (p.status() != kStatusOk)
        return;

    const StepStrings answer = read_step_answer(p, ctx, kind);
    if (answer.count == 0)
        return; // the answer claims more than it carries
    for (size_t i = 0; i < answer.count; ++i) {
        if (!replace_string(answer.slots[i], answer.strings[i])) {
            logerr(kModule, "Memory allocation failed.");
            return;
        }
    }
    e = VANTREL_OK;
    ctx->index += 1;
}

} // namespace

extern "C" {

GroupContext* legacy_cli_getParamsInGroup(const char* group, Options* options, int* err)
{
    return open_listing(group, options, err, kParamListing);
}

GroupContext* legacy_cli_getChildGroupsInGroup(const char* group, Options* options, int* err)
{
    return open_listing(group, options, err, kChildListing);
}

void legacy_cli_getParamInGroup(GroupContext* ctx, Options* options, int* err)
{
    step(ctx, options, err, kParamListing);
}

void legacy_cli_getChildGroupInGroup(GroupContext* ctx, Options* options, int* err)
{
    step(ctx, options, err, kChildListing);
}

void legacy_cli_cleanupGroupContext(GroupContext* ctx)
{
    RequestLock lock;
    if (!ctx)
        return;
    g_free(ctx->paramName);
    g_free(ctx->paramExtra);
    g_free(ctx->childName);
    g_free(ctx->childShortName);
    g_free(ctx->group);
    g_free(ctx->paramShortName);
    g_free(ctx);
}

NameValueList* legacy_cli_getNameValueList(const char* group, Options* options, int* err)
{
    RequestScope e(err, options);
    e = VANTREL_ERR_FAILED;
    if (!group || !options)
        return nullptr;
    const NameValueListRequest layout{identity_of(*options),
                                      static_cast<unsigned>(options->namesOnly), group};
    Payload p = exchange(layout, *options, "The path is too long.");
    if (!p)
        return nullptr;
    if (p.status() != kStatusOk) {
        e = p.status() == kStatusNotFound ? VANTREL_ERR_NOT_FOUND : VANTREL_ERR_FAILED;
        return nullptr;
    }
    // The caller reads the text as a C string: it must end inside the payload.
    NameValueListAnswer text;
    if (!p.read(text))
        return nullptr;
    auto* list = static_cast<NameValueList*>(g_try_malloc(sizeof(NameValueList)));
    if (!list) {
        logerr(kModule, "Memory allocation failed.");
        return nullptr;
    }
    list->buffer = reinterpret_cast<char*>(p.data.release());
    list->cursor = list->buffer + 1;
    e = VANTREL_OK;
    return list;
}

void legacy_cli_cleanupNameValueList(NameValueList* list)
{
    RequestLock lock;
    if (!list)
        return;
    g_free(list->buffer);
    g_free(list);
}

} // extern "C"
