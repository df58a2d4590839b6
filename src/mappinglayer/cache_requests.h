// The mapping layer's requests to the configuration cache service: every one of them goes
// through here, and nowhere else in the layer names the cache client. Values and dynamic groups
// travel through the registry's thin wrappers (legacymapping_*), the sync and the close go to the
// cache client itself, as they always have.
//
// The cache client leaves serialising its requests to its callers; the mapping layer holds the
// registry lock from the lookup of a mapping to the end of its request, or around the request
// alone for the sync and the close. Each call takes that lock, so that none can be made without.
#pragma once

#include "mappinglayer/mappinglayer_internal.h"

#include <vantrel/cache.h>
#include <vantrel/registry.h>

namespace vt::ml {

inline int cache_get_property(const RegistryLock&, Property* property, char** value, GError** error)
{
    return legacymapping_get_property(property, value, error);
}

inline int cache_set_property(const RegistryLock&, Mapping* mapping, Property* property,
                              const char* value, Method* sync_method, GError** error)
{
    return legacymapping_set_property(mapping, property, value, sync_method, error);
}

inline int cache_get_dyn_param(const RegistryLock&, Mapping* mapping, int instance, char** value,
                               GError** error)
{
    return legacymapping_get_dyn_param(mapping, instance, value, error);
}

inline int cache_set_dyn_param(const RegistryLock&, Mapping* mapping, int instance,
                               const char* value, GError** error)
{
    return legacymapping_set_dyn_param(mapping, instance, value, error);
}

inline int cache_create_dyn_group(const RegistryLock&, Node* node, int instance, int* new_instance,
                                  GError** error)
{
    return legacymapping_create_dyn_group(node, instance, new_instance, error);
}

inline int cache_delete_dyn_group(const RegistryLock&, Node* node, int instance, GError** error)
{
    return legacymapping_delete_dyn_group(node, instance, error);
}

inline int cache_sync(const RegistryLock&, GError** error)
{
    return valstash_call_syncmethod(error);
}

inline void cache_close(const RegistryLock&)
{
    valstash_close_socket();
}

} // namespace vt::ml
