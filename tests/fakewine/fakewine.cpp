// Stands in for wine: "wine <program.exe> [arguments...]" checks that the
// Windows program exists and then becomes the fake dedicated server (exec, same
// process ID), passing the program path as argv[0] and the arguments unchanged,
// so the manager's real command line reaches it.
//
// Environment:
//   FAKEWINE_ARGS_FILE   gets argv (one per line)
//   FAKEWINE_SERVER      the program to run instead of the built fake server
//   FAKEWINE_EXIT_CODE   exit at once with this code, running nothing

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (const char* f = std::getenv("FAKEWINE_ARGS_FILE")) {
    std::ofstream out(f, std::ios::trunc);
    for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
  }
  if (const char* code = std::getenv("FAKEWINE_EXIT_CODE")) return std::atoi(code);
  if (argc < 2) {
    std::fprintf(stderr, "Usage: wine PROGRAM [ARGUMENTS...]\n");
    return 1;
  }
  if (::access(argv[1], R_OK) != 0) {
    std::fprintf(stderr, "wine: cannot find '%s'\n", argv[1]);
    return 53;
  }
  const char* server = std::getenv("FAKEWINE_SERVER");
  if (!server || !*server) server = ORVALO_FAKESERVER_PATH;
  std::vector<char*> args(argv + 1, argv + argc);
  args.push_back(nullptr);
  ::execv(server, args.data());
  std::fprintf(stderr, "wine: could not run %s: %s\n", server, std::strerror(errno));
  return 126;
}
