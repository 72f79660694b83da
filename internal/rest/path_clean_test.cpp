#include "internal/rest/path_clean.h"

#include <gtest/gtest.h>

namespace riskd::rest {
namespace {

TEST(CleanPath, IsLexicalCleaning) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"./", "."},
      {"../", ".."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/...", "/..."},
      {"/a/.../b/..", "/a/..."},
      {"/a/.b/..c", "/a/.b/..c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << "in: " << in;
}

TEST(CleanRoutePath, KeepsTheTrailingSlashAndRoots) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"*", "/*"},
      {"abc", "/abc"},
      {"/risk/score/abc", "/risk/score/abc"},
      {"/risk/score/abc/", "/risk/score/abc/"},
      {"/risk/score/abc//", "/risk/score/abc/"},
      {"/risk//score/abc", "/risk/score/abc"},
      {"/risk/score/x/../abc", "/risk/score/abc"},
      {"/risk/score/.", "/risk/score"},
      {"/risk/score/./", "/risk/score/"},
      {"/..", "/"},
      {"/../", "/"},
      {"//", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanRoutePath(in), want) << "in: " << in;
}

}  // namespace
}  // namespace riskd::rest
