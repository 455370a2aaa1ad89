/* The group checksum's XXH3, compiled from the system's xxhash header, which
   carries the implementation: the native build links the same code. */
#define XXH_STATIC_LINKING_ONLY
#define XXH_IMPLEMENTATION
#include <xxhash.h>
