// Which configuration file a run reads, and what it says about the others.
#include "engine/config_location.h"
#include "platform/user_folders.h"
#include "support/fixtures.h"

#include <gtest/gtest.h>

namespace corvala {
namespace {

using testing::ScratchFolder;

TEST(ConfigLocation, CorvalaYamlComesFirstElseCodePointOrder) {
  struct Case {
    std::vector<std::string> files;
    std::string chosen;  // empty: none
    std::vector<std::string> passed_over;
  } cases[] = {
      // The copy Explorer makes sorts before the original it was made from.
      {{"corvala.yaml", "corvala - Copy.yaml"}, "corvala.yaml", {"corvala - Copy.yaml"}},
      {{"b.yaml", "corvala.yaml", "A.yaml"}, "corvala.yaml", {"A.yaml", "b.yaml"}},
      {{"Corvala.YAML", "a.yaml"}, "Corvala.YAML", {"a.yaml"}},
      {{"b.yaml", "a.yaml", "Z.yaml"}, "Z.yaml", {"a.yaml", "b.yaml"}},
      {{"corvala.yml", "notes.txt"}, "", {}},
      {{}, "", {}},
  };
  for (const Case& c : cases) {
    ScratchFolder folder;
    for (const std::string& name : c.files) testing::write_file_bytes(folder.file(name), "processing: {}\n");
    fs::create_directories(folder.path() / "sub.yaml");  // a folder is no candidate
    const ConfigSearch search = choose_config_in(folder.path());
    if (c.chosen.empty()) {
      EXPECT_FALSE(search.file.has_value()) << *search.file;
    } else {
      ASSERT_TRUE(search.file.has_value()) << c.chosen;
      EXPECT_EQ(*search.file, folder.file(c.chosen));
    }
    EXPECT_EQ(search.passed_over, c.passed_over) << c.chosen;
  }
}

TEST(ConfigLocation, TheUserFolderComesFromTheEnvironment) {
  ScratchFolder root;
  // Both platforms' variables: each system reads its own.
  testing::ScopedVariable xdg("XDG_CONFIG_HOME", utf8_of(root.path()));
  testing::ScopedVariable app_data("APPDATA", utf8_of(root.path()));
  const auto folder = user_config_folder();
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->parent_path(), root.path());
  EXPECT_TRUE(folder->filename() == "corvala" || folder->filename() == "Corvala") << utf8_of(*folder);

  // A relative XDG_CONFIG_HOME is no setting: the home folder's .config is taken instead.
  testing::ScopedVariable relative("XDG_CONFIG_HOME", std::string("relative/config"));
  const auto fallback = user_config_folder();
  if (fallback && fallback->filename() == "corvala") {
    EXPECT_EQ(fallback->parent_path().filename(), ".config") << utf8_of(*fallback);
  }
}

}  // namespace
}  // namespace corvala
