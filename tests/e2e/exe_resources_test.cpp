// The built program as Explorer sees it: name, version, description, icon, and a manifest that
// makes UTF-8 the code page and allows long paths.
#include <gtest/gtest.h>

#include "support/fixtures.h"

namespace corvala {
namespace {

TEST(Executable, CarriesItsVersionIconAndManifest) {
  const auto resources = testing::exe_resources(CORVALA_EXE);
  if (!resources) GTEST_SKIP() << "programs of this system carry no resources";
  EXPECT_EQ(resources->product_name, "Corvala");
  EXPECT_EQ(resources->file_version.rfind("1.", 0), 0u) << resources->file_version;
  EXPECT_FALSE(resources->description.empty());
  EXPECT_TRUE(resources->icon);
  const std::string& manifest = resources->manifest;
  EXPECT_NE(manifest.find(">UTF-8</activeCodePage>"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(">true</longPathAware>"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
}

}  // namespace
}  // namespace corvala
