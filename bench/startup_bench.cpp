// Start to exit of the program for commands that need no wallet: nothing heavy may
// be initialised on that path.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

void run_program(const std::vector<std::string> &args, const std::string &datadir) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    setenv("ZUNO_HALVORENDIR", datadir.c_str(), 1);
    std::string program = std::string(HALVOREN_BINARY_DIR) + "/halvoren-zuno";
    std::vector<char *> argv{program.data()};
    std::vector<std::string> copy = args;
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
}

void BM_StartCommand(benchmark::State &state, std::vector<std::string> args) {
  char templ[] = "/tmp/halvoren-bench-XXXXXX";
  std::string dir = mkdtemp(templ);
  run_program({"-o", "setconfig", "alias", "bench"}, dir);
  for (auto _ : state) run_program(args, dir);
  std::filesystem::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_StartCommand, version, std::vector<std::string>{"-o", "version"})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_StartCommand, getconfig, std::vector<std::string>{"-o", "getconfig", "alias"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
