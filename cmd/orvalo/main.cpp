#include "games/assettocorsaevo/game.h"
#include "orvalo/app/startup.h"
#include "orvalo/app/startup_signals.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that only the interrupt watcher receives them.
  orvalo::BlockShutdownSignals();
  return orvalo::Main(std::vector<std::string>(argv, argv + argc),
                      [] { return orvalo::assettocorsaevo::NewGame(); });
}
