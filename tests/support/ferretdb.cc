/*
 * Runs a FerretDB server as a child process on a free port, with its data and state in a temporary
 * directory. Start forks and execs it, then polls with a ping until it answers, it exits, or 60 s
 * pass. Stop kills and reaps the child, and the destructor calls Stop.
 */
#include "tests/support/ferretdb.h"

#include <fcntl.h>
#include <mongoc/mongoc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include "mongodb/bson_codec.h"
#include "mongodb/mongodb.h"
#include "tests/support/ports.h"

namespace testsupport {

namespace {

// Short timeouts keep each failed probe to about half a second while the server is still starting.
// A URI the driver rejects counts as no answer.
bool Pings(const std::string& address) {
  mongodb::InitDriver();
  const std::string uri_text = "mongodb://" + address +
                               "/?serverSelectionTimeoutMS=500&connectTimeoutMS=500";
  std::unique_ptr<mongoc_client_t, decltype(&mongoc_client_destroy)> client(
      mongoc_client_new(uri_text.c_str()), mongoc_client_destroy);
  if (!client) return false;
  mongodb::Bson ping;
  BSON_APPEND_INT32(ping.get(), "ping", 1);
  bson_error_t error;
  return mongoc_client_command_simple(client.get(), "admin", ping.get(), nullptr, nullptr,
                                      &error);
}

}  // namespace

std::string FerretDbBinary() {
  // The environment variable takes precedence over the default fixed at build time.
  if (const char* env = std::getenv("KESTROVA_FERRETDB")) return env;
  const std::string configured = KESTROVA_FERRETDB_DEFAULT;
  if (configured.empty()) {
    throw std::runtime_error(
        "no FerretDB binary: none was found when the build was configured, and "
        "KESTROVA_FERRETDB is not set (scripts/install-deps.sh builds one)");
  }
  return configured;
}

FerretDb::FerretDb(std::vector<std::string> extra_args)
    : extra_args_(std::move(extra_args)), dir_("ferretdb"), port_(FreePort()) {
  Start();
}

FerretDb::~FerretDb() { Stop(); }

std::string FerretDb::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FerretDb::Log() const { return ReadFile(dir_.File("ferretdb.log")); }

void FerretDb::Start() {
  const std::string binary = FerretDbBinary();
  std::vector<std::string> args = {
      binary,
      "--handler=sqlite",
      "--sqlite-url=file:" + dir_.path() + "/",
      "--state-dir=" + dir_.path(),
      "--listen-addr=" + address(),
      "--debug-addr=-",
      "--telemetry=disable",
      "--log-level=warn",
  };
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  // Everything the child needs is made before fork: a child of a threaded
  // process may only call async-signal-safe functions until exec.
  std::vector<char*> argv;
  // The pointers refer into args, which lives until Start returns; that covers the exec in the
  // child.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log_path = dir_.File("ferretdb.log");
  // Append mode keeps earlier output in the log. If the open fails, the child keeps the parent's
  // stdout and stderr.
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Makes the kernel kill the server when its parent goes away, so it does not outlive a test
    // process that ends without running the destructor.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (log_fd >= 0) {
      dup2(log_fd, STDOUT_FILENO);
      dup2(log_fd, STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    // Exit code 127 reports a failed exec, which the parent sees in its wait loop below.
    _exit(127);
  }
  if (log_fd >= 0) close(log_fd);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    // WNOHANG polls without blocking. pid_ is reset before the throw so that Stop will not signal
    // a pid that has already been reaped.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("FerretDB (" + binary + ") exited at start:\n" + Log());
    }
    if (Pings(address())) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A constructor that throws never runs the destructor, so the child is killed here first.
  Stop();
  throw std::runtime_error("FerretDB did not answer within 60 s:\n" + Log());
}

void FerretDb::Stop() {
  // The guard makes Stop safe to call twice and a no-op after a failed start.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  // Reaping the child keeps it from lingering as a zombie.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace testsupport
