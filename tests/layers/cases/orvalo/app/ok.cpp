#include "orvalo/app/y.h"
#include "orvalo/x.h"
#include "internal/migrations/m.h"
