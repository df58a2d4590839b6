/* libvantrel: every public header in one. */
#ifndef VANTREL_VANTREL_H
#define VANTREL_VANTREL_H

#include <vantrel/common.h>
#include <vantrel/log.h>

#endif /* VANTREL_VANTREL_H */
