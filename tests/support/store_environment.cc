#include "tests/support/store_environment.h"

#include <memory>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

std::vector<std::unique_ptr<FerretDb>>& Instances() {
  static std::vector<std::unique_ptr<FerretDb>> instances;
  return instances;
}

class StoreEnvironment : public ::testing::Environment {
 public:
  explicit StoreEnvironment(std::size_t count) : count_(count) {}
  void SetUp() override {
    for (std::size_t i = 0; i < count_; ++i) Instances().push_back(std::make_unique<FerretDb>());
  }
  void TearDown() override { Instances().clear(); }

 private:
  std::size_t count_;
};

}  // namespace

const ::testing::Environment* RegisterStores(std::size_t count) {
  return ::testing::AddGlobalTestEnvironment(new StoreEnvironment(count));
}

FerretDb& Store(std::size_t index) {
  if (index >= Instances().size()) throw std::out_of_range("no such test store");
  return *Instances()[index];
}

}  // namespace testsupport
