#include "tests/support/ferretdb.h"

#include <arpa/inet.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "mongodb/mongodb.h"

namespace testsupport {

namespace {

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free port");
  }
  close(fd);
  return ntohs(addr.sin_port);
}

bool Pings(const std::string& address) {
  mongodb::InitDriver();
  const std::string uri_text = "mongodb://" + address +
                               "/?serverSelectionTimeoutMS=500&connectTimeoutMS=500";
  std::unique_ptr<mongoc_client_t, decltype(&mongoc_client_destroy)> client(
      mongoc_client_new(uri_text.c_str()), mongoc_client_destroy);
  if (!client) return false;
  bson_t* ping = BCON_NEW("ping", BCON_INT32(1));
  bson_error_t error;
  const bool ok = mongoc_client_command_simple(client.get(), "admin", ping, nullptr,
                                               nullptr, &error);
  bson_destroy(ping);
  return ok;
}

}  // namespace

std::string FerretDbBinary() {
  if (const char* env = std::getenv("KESTROVA_FERRETDB")) return env;
  return KESTROVA_FERRETDB_DEFAULT;
}

FerretDb::FerretDb(std::vector<std::string> extra_args)
    : extra_args_(std::move(extra_args)) {
  char tmpl[] = "/tmp/kestrova-ferretdb-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  port_ = FreePort();
  Start();
}

FerretDb::~FerretDb() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string FerretDb::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FerretDb::Log() const {
  std::ifstream in(dir_ + "/ferretdb.log");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void FerretDb::Start() {
  const std::string binary = FerretDbBinary();
  std::vector<std::string> args = {
      binary,
      "--handler=sqlite",
      "--sqlite-url=file:" + dir_ + "/",
      "--state-dir=" + dir_,
      "--listen-addr=" + address(),
      "--debug-addr=-",
      "--telemetry=disable",
      "--log-level=warn",
  };
  args.insert(args.end(), extra_args_.begin(), extra_args_.end());
  // Everything the child needs is made before fork: a child of a threaded
  // process may only call async-signal-safe functions until exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string log_path = dir_ + "/ferretdb.log";
  const int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (log_fd >= 0) {
      dup2(log_fd, STDOUT_FILENO);
      dup2(log_fd, STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (log_fd >= 0) close(log_fd);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("FerretDB (" + binary + ") exited at start:\n" + Log());
    }
    if (Pings(address())) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Stop();
  throw std::runtime_error("FerretDB did not answer within 60 s:\n" + Log());
}

void FerretDb::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void DropAllDatabases(const std::string& address) {
  mongodb::InitDriver();
  const std::string uri_text = "mongodb://" + address + "/";
  std::unique_ptr<mongoc_client_t, decltype(&mongoc_client_destroy)> client(
      mongoc_client_new(uri_text.c_str()), mongoc_client_destroy);
  bson_error_t error;
  char** names = mongoc_client_get_database_names_with_opts(client.get(), nullptr, &error);
  if (names == nullptr) throw std::runtime_error(std::string("listDatabases: ") + error.message);
  for (char** n = names; *n != nullptr; ++n) {
    const std::string name = *n;
    if (name == "admin" || name == "local" || name == "config") continue;
    mongoc_database_t* db = mongoc_client_get_database(client.get(), name.c_str());
    mongoc_database_drop(db, &error);
    mongoc_database_destroy(db);
  }
  bson_strfreev(names);
}

}  // namespace testsupport
