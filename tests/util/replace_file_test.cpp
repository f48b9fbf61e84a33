#include "util/replace_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/temp_dir.hpp"

namespace velta::util {
namespace {

std::string replace_file_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

unsigned replace_file_mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(ReplaceFile, WritesTheContentWithTheModeAndLeavesNoTemporary) {
  test_support::TempDir dir;
  const std::string path = dir.sub("file.txt");
  struct Case {
    const char* content;
    std::uint32_t mode;
  };
  // The second write replaces a wider file with a narrower one, the third widens it again.
  for (const Case& c : {Case{"first", kDefaultFileMode}, Case{"secret", 0600}, Case{"", 0644}}) {
    ASSERT_TRUE(replace_file_contents(path, std::string_view(c.content), c.mode)) << c.content;
    EXPECT_EQ(replace_file_read(path), c.content);
    EXPECT_EQ(replace_file_mode(path), c.mode) << c.content;
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ReplaceFile, AMissingFolderIsAnError) {
  test_support::TempDir dir;
  EXPECT_FALSE(replace_file_contents(dir.sub("none/file.txt"), std::string_view("x")));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "none"));
}

}  // namespace
}  // namespace velta::util
