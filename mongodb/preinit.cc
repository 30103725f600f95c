// Keeps the MongoDB C driver out of shared memory from the first instruction
// of every executable that links it.
//
// Unless MONGOC_DISABLE_SHM is set, the driver puts its performance counters
// into a shared-memory segment, /dev/shm/mongoc-<pid>, which only its
// diagnostic tools read. A process that ends without the driver's cleanup
// (killed, or ended by _Exit) leaves its segment behind; a later process
// with the same pid cannot make its own, and the driver then writes "Falling
// back to malloc for counters." to standard error with its default log
// handler. The Debian build initialises the driver while the dynamic loader
// runs the shared libraries' initialisers, before main: before InitDriver
// could set the variable or install its log handler.
//
// So the variable has to be in the environment the executable starts with.
// An entry of the executable's .preinit_array runs before any shared
// library's initialiser, but a variable set there does not last: the C
// library's own initialiser, which runs after it, resets the environment to
// the vector the kernel passed. The entry therefore starts the same file
// again in the same process, with the same arguments and the environment
// plus MONGOC_DISABLE_SHM=1. No shared library has been initialised yet, so
// only the loading is done twice; the image started again finds the variable
// and goes on, and so do the children it starts, which inherit it.
//
// A value the user set is left alone: the driver only asks whether the
// variable is set, so with any value its counters stay in plain memory.
//
// The sanitizer runtimes link their own entries of .preinit_array ahead of
// this one, so they are set up when it runs. An entry of .preinit_array
// counts only in an executable, and an object of a static library is linked
// only when referenced: mongodb/CMakeLists.txt hands this object to every
// executable that links the mongodb target.
#include <sys/auxv.h>
#include <unistd.h>

#include <string_view>
#include <vector>

// The driver's initialiser, referred to weakly so that it does not make the
// linker keep the driver: it is null in an executable that does not load the
// driver (which links only the libraries it refers to), where there is
// nothing to do.
extern "C" [[gnu::weak]] void mongoc_init();

namespace {

constexpr std::string_view kVariable = "MONGOC_DISABLE_SHM=";
char kSetting[] = "MONGOC_DISABLE_SHM=1";

void StartWithDriverOffSharedMemory(int, char** argv, char** envp) {
  if (mongoc_init == nullptr) return;
  std::vector<char*> environment;
  for (char** entry = envp; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).starts_with(kVariable)) return;
    environment.push_back(*entry);
  }
  // A program started by running the dynamic loader as a command: starting
  // the loader again would lose its own arguments.
  if (getauxval(AT_BASE) == 0) return;
  const auto* path = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (path == nullptr) return;
  environment.push_back(kSetting);
  environment.push_back(nullptr);
  // The file's name as it was started (not /proc/self/exe), so that the
  // process keeps its name. When it cannot be started again (the file has
  // gone), the process goes on as it is.
  execve(path, argv, environment.data());
}

[[gnu::used, gnu::section(".preinit_array")]] void (*const kPreinit)(int, char**, char**) =
    StartWithDriverOffSharedMemory;

}  // namespace
