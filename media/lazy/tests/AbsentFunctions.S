/* Trampolines whose first call cannot be bound: a library that is not there, and a name that its library */
/* (the C library, always loaded) does not define. */
#include "LazyTrampolines.h"

KIVO_LAZY_LIBRARY(absent, "libkivo-absent.so.0", "absent library")
KIVO_LAZY_FUNCTION(absent, kivo_lazy_absent_library_function)

KIVO_LAZY_LIBRARY(libc, "libc.so.6", "C library")
KIVO_LAZY_FUNCTION(libc, kivo_lazy_absent_function)

KIVO_LAZY_END
