// The program with the end-to-end test game in place of the game adapter.
#include "orvalo/app/startup.h"
#include "orvalo/app/startup_signals.h"
#include "tests/e2e/e2egame.h"

int main(int argc, char** argv) {
  orvalo::BlockShutdownSignals();
  return orvalo::Main(std::vector<std::string>(argv, argv + argc),
                      [] { return std::make_shared<orvalo::e2egame::Game>(); });
}
