// Must not compile: product code has no simulator header on its include path.
#include "kvsim/machine.h"
