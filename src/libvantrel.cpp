// libvantrel: the shared object is assembled from the modules under src/; this unit only gives
// the target a source of its own.
