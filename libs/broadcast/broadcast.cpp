// The broadcaster is a template; this unit only gives the library an object file.
#include "libs/broadcast/broadcast.h"
