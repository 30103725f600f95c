/*
 * Registers a googletest global environment that constructs the requested number of FerretDb
 * instances before the tests and destroys them all afterwards; Store hands them out by index from
 * a function-local list.
 */
#include "tests/support/store_environment.h"

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

namespace testsupport {

namespace {

std::vector<std::unique_ptr<FerretDb>>& Instances() {
  static std::vector<std::unique_ptr<FerretDb>> instances;
  return instances;
}

class StoreEnvironment : public ::testing::Environment {
 public:
  StoreEnvironment(std::size_t count, std::vector<std::string> extra_args)
      : count_(count), extra_args_(std::move(extra_args)) {}
  void SetUp() override {
    try {
      for (std::size_t i = 0; i < count_; ++i) {
        Instances().push_back(std::make_unique<FerretDb>(extra_args_));
      }
    } catch (const std::exception& e) {
      // FAIL records a fatal failure instead of letting the exception escape; instances made
      // before the failure stay in the list and are destroyed in TearDown.
      FAIL() << "the test stores did not start: " << e.what();
    }
  }
  void TearDown() override { Instances().clear(); }

 private:
  std::size_t count_;
  std::vector<std::string> extra_args_;
};

}  // namespace

const ::testing::Environment* RegisterStores(std::size_t count,
                                             std::vector<std::string> extra_args) {
  // googletest takes ownership of the environment it is given.
  return ::testing::AddGlobalTestEnvironment(
      new StoreEnvironment(count, std::move(extra_args)));
}

FerretDb& Store(std::size_t index) {
  if (index >= Instances().size()) throw std::out_of_range("no such test store");
  return *Instances()[index];
}

}  // namespace testsupport
