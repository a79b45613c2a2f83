// Temporary until the strings family lands.
#include <cstdlib>
#include "platform/strings.h"
XQ_API HLOCAL WINAPI LocalAlloc(UINT f, SIZE_T n) { return (f & LMEM_ZEROINIT) ? calloc(1, n ? n : 1) : malloc(n ? n : 1); }
XQ_API HLOCAL WINAPI LocalFree(HLOCAL h) { free(h); return nullptr; }
