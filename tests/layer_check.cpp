// Built against one layer's library alone, this includes a header of a layer
// above it, or beside it, which that layer must not see: the build has to
// stop at this #include, for want of the header (the layer_check tests).
#include QUORVEL_HEADER_ABOVE
