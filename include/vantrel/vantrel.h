/* libvantrel: every public header in one. */
#ifndef VANTREL_VANTREL_H
#define VANTREL_VANTREL_H

#include <vantrel/common.h>
#include <vantrel/log.h>
/* data representation */
#include <vantrel/datarep.h>

/* legacy client */
#include <vantrel/legacy.h>

/* mapping model */
#include <vantrel/mapping.h>

/* access control */
#include <vantrel/auth.h>

/* configuration cache client */
#include <vantrel/cache.h>

/* mapping registry and mapping layer */
#include <vantrel/mappinglayer.h>
#include <vantrel/registry.h>

/* front */
#include <vantrel/front.h>

/* watch: change notification */
#include <vantrel/changeset.h>
#include <vantrel/watch.h>

/* the schema */
#include <vantrel/schema.h>

#endif /* VANTREL_VANTREL_H */
