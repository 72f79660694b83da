/*
 * Checks path cleaning against tables of inputs and wanted results, first as plain lexical
 * cleaning and then in the form the router uses. The second test also holds the quick check
 * IsCleanRoutePath against CleanRoutePath, so that the two cannot drift apart on the paths listed.
 */
#include "internal/rest/path_clean.h"

#include <gtest/gtest.h>

namespace riskd::rest {
namespace {

TEST(CleanPath, IsLexicalCleaning) {
  // In "abc/def/../../../ghi/jkl/../../../mno" two ".." remove "def" and "abc" and the third
  // stays; two more remove "jkl" and "ghi" and the next stays as well, which gives "../../mno".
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
  // The last byte of the input decides on the trailing slash: "/risk/score/." ends in a dot and
  // gives "/risk/score", while "/risk/score/./" keeps its slash.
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
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanRoutePath(in), want) << "in: " << in;
    // Never says clean when cleaning changes it; says so for the usual path.
    if (IsCleanRoutePath(in)) EXPECT_EQ(want, std::string_view(in)) << "in: " << in;
  }
  // Segments such as "..c" and "..." only begin with dots and must pass as they are.
  for (const char* clean : {"/", "/risk/score/abc", "/risk/score/abc/", "/a.b/..c/.../"}) {
    EXPECT_TRUE(IsCleanRoutePath(clean)) << clean;
    EXPECT_EQ(CleanRoutePath(clean), clean);
  }
  // Cleaning really changes each of these, so a false here is not a needless one.
  for (const char* unclean : {"", "a", "//", "/a//b", "/a/./b", "/a/..", "/.", "/a/b/../"}) {
    EXPECT_FALSE(IsCleanRoutePath(unclean)) << unclean;
    EXPECT_NE(CleanRoutePath(unclean), unclean);
  }
}

}  // namespace
}  // namespace riskd::rest
