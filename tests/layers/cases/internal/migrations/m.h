#pragma once
#include "orvalo/x.h"
