#include "libs/a/a.h"
#include "tests/fakegame/fakegame.h"
#include "games/assettocorsaevo/game.h"
