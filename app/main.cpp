#include "core/services/services.h"
#include "core/shell/entry.h"

int main(int argc, char **argv) {
  halvoren::install_services();
  halvoren::run_program(argc, argv);
}
