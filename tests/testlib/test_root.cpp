// Every test process gets a system root of its own in a temporary folder, made
// before the first test and removed after the last, so tests never share state.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/sysroot.h"
#include "tests/testlib/testlib.h"

namespace {

class RootEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* inherited = std::getenv("XQ_SYSTEM_ROOT");
    // A child started by a test keeps its parent's root.
    if (inherited && std::getenv("XQ_TEST_CHILD")) return;
    std::string tmpl = (std::filesystem::temp_directory_path() / "xqtest-XXXXXX").string();
    char* made = mkdtemp(tmpl.data());
    ASSERT_NE(made, nullptr);
    root_ = made;
    setenv("XQ_SYSTEM_ROOT", root_.c_str(), 1);
    // The layer fixes its root at first use; a root chosen before main would be shared.
    if (xq::sysroot::root() != std::filesystem::path(root_).lexically_normal().string()) {
      std::fprintf(stderr, "test root: the layer already uses %s; run tests without XQ_SYSTEM_ROOT\n",
                   xq::sysroot::root().c_str());
      std::abort();
    }
  }
  void TearDown() override {
    if (root_.empty() || std::getenv("XQ_KEEP_ROOT")) return;
    std::error_code ec;
    std::filesystem::remove_all(xq::sysroot::runtime_dir(), ec);
    std::filesystem::remove_all(root_, ec);
  }

 private:
  std::string root_;
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new RootEnvironment);

}  // namespace
