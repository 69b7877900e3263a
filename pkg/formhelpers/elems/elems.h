#pragma once
// The program's ready-made form elements.

#include "pkg/formhelpers/elems/dual_range.h"
#include "pkg/formhelpers/elems/local_time.h"
#include "pkg/formhelpers/elems/optional_string.h"
#include "pkg/formhelpers/elems/race_length.h"
#include "pkg/formhelpers/elems/recaptcha.h"
#include "pkg/formhelpers/elems/render.h"
#include "pkg/formhelpers/elems/tabs.h"
