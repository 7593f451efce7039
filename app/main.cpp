#include "core/shell/entry.h"

int main(int argc, char **argv) { halvoren::run_program(argc, argv); }
