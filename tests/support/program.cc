/*
 * Starts the kestrova binary as a forked child that waits at a pipe until an optional callback has
 * run, then executes in its own directory with its output going to files. Stdout and Stderr reread
 * those files on each call, and WaitFor polls them. WaitForExit reaps the child and caches its
 * status; after that pid_ is -1, so Kill and later waits no longer touch the process.
 */
#include "tests/support/program.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "util/scope_exit.h"

extern char** environ;

namespace testsupport {

Program::Program(const std::string& config_json, const BeforeStart& before_start)
    : Program(
          [&config_json](const std::string& dir) {
            WriteFile(dir + "/config.json", config_json);
          },
          before_start) {}

// dir_ exists before the body runs, so lay_out sees an empty directory and the child can chdir
// into it.
Program::Program(const LayOut& lay_out, const BeforeStart& before_start) : dir_("program") {
  lay_out(dir_.path());
  std::string binary = KESTROVA_BINARY;
  // Everything the child needs is made before fork: a child of a threaded
  // process may only call async-signal-safe functions until exec.
  const std::string out_path = dir_.File("stdout");
  const std::string err_path = dir_.File("stderr");
  const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv{binary.data(), nullptr};
  std::vector<char*> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("MONGOC_DISABLE_SHM=")) {
      environment.push_back(*entry);
    }
  }
  environment.push_back(nullptr);
  // The child starts the binary once this end of the pipe is closed, after
  // `before_start`.
  int go[2];
  // O_CLOEXEC keeps both pipe ends out of the executed binary.
  if (pipe2(go, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ < 0) {
    for (const int fd : {go[0], go[1], out_fd, err_fd}) close(fd);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // The child is killed if this process dies first.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(go[1]);
    char byte;
    // The child has closed its own write end, so read returns 0 once the parent closes go[1]; a
    // read interrupted by a signal is retried.
    while (read(go[0], &byte, 1) < 0 && errno == EINTR) {
    }
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    // Exit codes 126 and 127 come back from WaitForExit as the child's status.
    if (chdir(dir_.path().c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), environment.data());
    _exit(127);
  }
  started_ = pid_;
  close(go[0]);
  close(out_fd);
  close(err_fd);
  // Closing go[1] on any way out of the constructor releases the child, which happens only after
  // before_start has run.
  const util::ScopeExit start([&go] { close(go[1]); });
  try {
    if (before_start) before_start(pid_);
  } catch (...) {
    // A constructor that throws runs no destructor, so the child is killed here while it still
    // waits at the pipe, before it can start the binary.
    Kill();
    throw;
  }
}

Program::~Program() { Kill(); }

std::string Program::Stdout() const { return ReadFile(dir_.File("stdout")); }
std::string Program::Stderr() const { return ReadFile(dir_.File("stderr")); }

bool Program::WaitForStdout(const Condition& done, std::chrono::milliseconds deadline) const {
  return WaitFor(&Program::Stdout, done, deadline);
}

bool Program::WaitForStderr(const Condition& done, std::chrono::milliseconds deadline) const {
  return WaitFor(&Program::Stderr, done, deadline);
}

bool Program::WaitFor(std::string (Program::*read)() const, const Condition& done,
                      std::chrono::milliseconds deadline) const {
  const auto until = std::chrono::steady_clock::now() + deadline;
  // done is checked before the deadline, so a zero deadline still looks once; the file is reread
  // every 20 ms.
  while (!done((this->*read)())) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::optional<int> Program::WaitForExit(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!status_) {
    int raw = 0;
    if (pid_ > 0 && waitpid(pid_, &raw, WNOHANG) == pid_) {
      // A child ended by a signal gives 128 plus the signal's number, so SIGKILL (9) gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      pid_ = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

bool Program::Running() { return !WaitForExit(std::chrono::milliseconds(0)); }

void Program::Kill() {
  // pid_ is -1 before a start and after any reap, so a second Kill does nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int raw = 0;
  waitpid(pid_, &raw, 0);
  status_ = 128 + SIGKILL;
  pid_ = -1;
}

}  // namespace testsupport
