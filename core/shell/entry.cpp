#include "core/shell/entry.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <iterator>

#include "core/foundations/chain_params.h"
#include "core/foundations/pow_hash.h"
#include "core/foundations/unhandled_exception.h"
#include "core/shell/cli_parser.h"
#include "core/shell/command.h"
#include "core/shell/commands.h"
#include "core/shell/shell_services.h"
#include "core/shell/console.h"
#include "core/shell/daemon.h"
#include "core/shell/daemon_client.h"
#include "core/shell/daemon_lock.h"
#include "core/shell/event_loop.h"
#include "core/foundations/logging.h"
#include "core/shell/password_step.h"
#include "core/foundations/program_dir.h"
#include "core/shell/prompt.h"
#include "core/shell/simple_config.h"
#include "core/shell/wallet_config_adapter.h"
#include "core/shell/wallet_opening.h"
#include "core/wallet/wallet.h"

namespace halvoren {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void exit_with(int code) { throw EntryExit{code}; }

// An exception leaving any thread's function ends here: it goes to the crash reporter when
// one is installed (given a little time to deliver its report), else to the log.
void setup_thread_excepthook() {
  std::set_terminate([] {
    if (auto e = std::current_exception()) {
      report_unhandled_exception(e, "unhandled exception");
      flush_unhandled_exception_reports(std::chrono::seconds(15));
    } else {
      get_logger("exception_hook").error("unhandled exception");
    }
    std::_Exit(1);
  });
}

// The stack-trace dumper: on the main network only when asked for (and then with a
// warning, since the file shows what the program is doing), elsewhere always, silently.
// Started after any fork, so the thread lives in the process that keeps running.
void start_stack_traces(const SimpleConfig &config) {
  const bool mainnet = net().name == "mainnet";
  if (mainnet && !config.get("run_stacktraces", false).truthy()) return;
  const ShellServices services = shell_services();
  if (!services.start_stack_traces) return;
  Logger log = get_logger("stacktraces");
  try {
    if (config.path().empty()) throw std::runtime_error("no data directory");
    const fs::path file = config.path() / "stacktraces.html";
    services.start_stack_traces(file);
    if (mainnet) {
      log.error(file.string());
      log.error("stacktraces file can contain sensitive information, please remove it manually after use!");
    }
  } catch (const std::exception &e) {
    log.error(std::string("can not run stacktraces: ") + e.what());
  }
}

void stop_stack_traces() {
  const ShellServices services = shell_services();
  if (!services.stop_stack_traces) return;
  try {
    services.stop_stack_traces();
  } catch (...) {
  }
}

std::vector<std::string> preprocess(std::vector<std::string> args) {
  std::erase_if(args, [](const std::string &a) { return a.rfind("-psn", 0) == 0; });
  if (!args.empty() && args[0] == "help") {
    args.erase(args.begin());
    args.push_back("-h");
  }
  auto v = std::find(args.begin(), args.end(), "-v");
  if (v != args.end()) *v = "-v*";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-") {
      if (isatty(STDIN_FILENO)) {
        print_stderr("Cannot get argument from stdin");
        exit_with(1);
      }
      args[i] = std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
      break;
    }
    if (args[i] == "?") {
      args[i] = prompt_line("Enter argument:").value_or("");
    } else if (args[i] == ":") {
      auto answer = prompt_line("Enter argument (will not echo):", false);
      if (!answer || answer->empty()) {
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
        --i;
      } else {
        args[i] = *answer;
      }
    }
  }
  return args;
}

void insert_default_subcommand(std::vector<std::string> &args) {
  bool help = std::find(args.begin(), args.end(), "-h") != args.end() ||
              std::find(args.begin(), args.end(), "--help") != args.end();
  if (help) return;
  std::vector<std::string> names = subcommand_names();
  bool named = std::any_of(args.begin(), args.end(), [&](const std::string &a) {
    return std::find(names.begin(), names.end(), a) != names.end();
  });
  if (!named) args.insert(args.begin(), "gui");
}

bool truthy(const json::Object &record, std::string_view key) {
  const json::Value *v = record.find(key);
  return v && v->truthy();
}

void select_chain(const json::Object &record) {
  if (truthy(record, "force_mainnet")) set_mainnet();
  else if (truthy(record, "testnet")) set_testnet();
  else if (truthy(record, "regtest")) set_regtest();
  else set_mainnet();
}

// Prints a command's result: text as it is, an "error" object on standard error (status
// 1), anything else as JSON; nothing for an absent result.
int print_result(const json::Value &result) {
  if (result.is_null()) return 0;
  if (result.is_string()) {
    print_msg(result.as_string());
    return 0;
  }
  if (const json::Value *error = result.find("error"); error && error->truthy()) {
    print_stderr(error->is_string() ? error->as_string() : json::dump(*error));
    return 1;
  }
  print_msg(json_encode(result));
  return 0;
}

// Reads the call's arguments: parameters from the configuration (JSON-decoded except
// for setconfig, keeping the typed text), the wallet and password options from the
// option record, every other option from the configuration.
int print_failure(const std::exception &e) {
  std::string text = e.what();
  print_stderr(text.empty() ? std::string("Exception") : text);
  return 1;
}

int run_offline(const Command &cmd, SimpleConfig &config, json::Object &record) {
  if (cmd.requires_network) {
    print_msg("This command cannot be run offline");
    return 1;
  }
  OpenedWallet opened;
  json::Value result;
  try {
    password_step(cmd, config, record, /*server=*/false);
    Password password;
    if (const json::Value *pw = record.find("password"); pw && pw->is_string()) password = pw->as_string();
    CommandArgs args = command_args(
        cmd, [&config](std::string_view name) { return config.get(name); }, record,
        [&config]() { return config.get_wallet_path().string(); });
    if (cmd.needs_wallet(record)) {
      opened = open_wallet_for_command(config.get_wallet_path(), password, std::make_shared<WalletConfigAdapter>(config));
      if (cmd.needs_password(record)) check_command_password(*opened.wallet, password);
      args.wallet = opened.wallet;
    }
    Commands commands(config);
    result = event_loop().run_sync(commands.call(cmd, std::move(args)));
    put_wallet_away(opened);
  } catch (const EntryExit &) {
    throw;
  } catch (const std::exception &e) {
    return print_failure(e);
  }
  return print_result(result);
}

int run_online(const Command &cmd, SimpleConfig &config, json::Object &record) {
  double timeout = 60;
  json::Value t = config.get("timeout", 60);
  if (t.is_number()) timeout = static_cast<double>(t.as_decimal().to_int64());
  try {
    password_step(cmd, config, record, /*server=*/true);
    json::Value result = daemon_request(config, "run_cmdline", json::Array{json::Value(record)}, timeout);
    return print_result(result);
  } catch (const DaemonNotRunning &) {
    print_msg("Daemon not running; try 'halvoren-zuno daemon -d'");
    if (!cmd.requires_network) print_msg("To run this command without a daemon, use --offline");
    return 1;
  } catch (const std::exception &e) {
    return print_failure(e);
  }
}

// Tells the parent of a detached daemon how the start went, once.
class StartReport {
 public:
  StartReport() = default;
  StartReport(const StartReport &) = delete;
  StartReport &operator=(const StartReport &) = delete;
  ~StartReport() { send("error: the daemon ended while starting"); }
  void attach(int fd) { fd_ = fd; }
  void send(const std::string &text) {
    if (fd_ < 0) return;
    const std::string line = text + "\n";
    [[maybe_unused]] ssize_t n = write(fd_, line.data(), line.size());
    close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The parent of a detached daemon: waits (at most a minute) until the child listens.
int wait_for_detached_daemon(pid_t pid, int fd) {
  std::string reply;
  char chunk[256];
  pollfd p{fd, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (reply.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (poll(&p, 1, 1000) <= 0) continue;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    reply.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  if (reply.rfind("ok", 0) == 0) {
    print_stderr("starting daemon (PID " + std::to_string(pid) + ")");
    return 0;
  }
  const size_t end = reply.find('\n');
  print_stderr(reply.empty() ? std::string("the daemon did not start") : reply.substr(0, end));
  return 1;
}

// `daemon` and `daemon -d`: one daemon per data directory, decided by its lock file.
int run_daemon_command(SimpleConfig &config, const json::Object &record) {
  std::optional<DaemonLock> lock;
  try {
    lock = DaemonLock::acquire(get_lockfile(config));
  } catch (const std::exception &e) {
    print_stderr(e.what());
    return 1;
  }
  if (!lock) {
    print_msg("Daemon already running");
    return 1;
  }
  StartReport report;
  if (truthy(record, "detach")) {
    // Before any thread exists: only the forking thread survives a fork.
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
      print_stderr("pipe failed");
      return 1;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
      print_stderr("fork failed");
      return 1;
    }
    if (pid > 0) {
      close(pipe_fds[1]);
      return wait_for_detached_daemon(pid, pipe_fds[0]);  // the child holds the lock on
    }
    close(pipe_fds[0]);
    report.attach(pipe_fds[1]);
    setsid();
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, STDIN_FILENO);
      dup2(devnull, STDOUT_FILENO);
      dup2(devnull, STDERR_FILENO);
      if (devnull > STDERR_FILENO) close(devnull);
    }
  }
  start_stack_traces(config);
  configure_logging(config);
  event_loop().start();
  std::unique_ptr<Daemon> daemon;
  try {
    daemon = std::make_unique<Daemon>(config, std::move(lock));
  } catch (const std::exception &e) {
    report.send(std::string("error: ") + e.what());
    print_stderr(e.what());
    return 1;
  }
  report.send("ok");
  daemon->run_daemon();
  return 0;
}

int dispatch(const ArgParser &parser, SimpleConfig &config, json::Object &record) {
  std::string cmdname = record.at("cmd").as_string();
  if (cmdname == "gui") {
    configure_logging(config);
    // The desktop application is a separate front end; without it, say how to use
    // the program instead of failing.
    std::fputs(parser.format_help().c_str(), stdout);
    return 0;
  }
  const Command &cmd = known_commands().at(cmdname);
  if (truthy(record, "offline")) return run_offline(cmd, config, record);
  return run_online(cmd, config, record);
}

int run(const std::vector<std::string> &raw_args) {
  setup_thread_excepthook();
  std::vector<std::string> args = preprocess(raw_args);
  insert_default_subcommand(args);

  auto parser = make_cli_parser();
  json::Object record;
  try {
    parser->parse(args, record);
  } catch (const HelpRequested &help) {
    std::fputs(help.text().c_str(), stdout);
    return 0;
  } catch (const ArgParseError &e) {
    std::fputs(e.full_text(parser->prog()).c_str(), stderr);
    return 1;
  }

  std::error_code ec;
  record.set("cwd", fs::current_path(ec).string());
  bool portable = fs::exists(program_dir() / "is_portable");
  if (portable) {
    record.set("portable", true);
    record.set("halvoren_path", (program_dir() / "halvoren_data").string());
  }
  if (record.contains("server")) record.set("auto_connect", false);

  if (const json::Value *url = record.find("url"); url && url->is_string()) {
    std::string lower = url->as_string();
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.rfind("zuno:", 0) != 0 && lower.rfind("pay:", 0) != 0) {
      print_stderr("unknown command: " + url->as_string());
      return 1;
    }
  }

  select_chain(record);
  load_chain_data_files((program_dir() / "chaindata").string());
  try {
    load_pow_hash();
  } catch (const std::exception &e) {
    print_stderr(e.what());
    return 1;
  }

  std::unique_ptr<SimpleConfig> config;
  try {
    config = std::make_unique<SimpleConfig>(record);
  } catch (const std::exception &e) {
    print_stderr(e.what());
    return 1;
  }

  if (record.at("cmd").as_string() == "daemon") return run_daemon_command(*config, record);

  start_stack_traces(*config);
  event_loop().start();
  return dispatch(*parser, *config, record);
}

}  // namespace

void run_program(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code;
  try {
    code = run(args);
  } catch (const EntryExit &e) {
    code = e.code;
  } catch (const std::exception &e) {
    get_logger("main").error(std::string("uncaught exception: ") + e.what());
    print_stderr(e.what());
    code = 1;
  }
  stop_stack_traces();
  sys_exit(code);
}

}  // namespace halvoren
