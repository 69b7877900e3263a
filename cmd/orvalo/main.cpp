#include "pkg/logging/logging.h"

int main() {
  orvalo::logging::Infof("orvalo {}", "v1.6.1");
  return 0;
}
