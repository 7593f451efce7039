#include <cstdio>
#include <string>
#include "core/foundations/version.h"
int main(int argc, char **argv) {
  if (argc > 1 && std::string(argv[1]) == "version") { std::printf("%s\n", std::string(halvoren::HALVOREN_VERSION).c_str()); return 0; }
  return 1;
}
