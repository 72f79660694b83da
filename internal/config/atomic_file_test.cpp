/*
 * Exercises AtomicFile on real temporary folders and judges it by what a reader sees there: the
 * names in the folder and the content under the final name. The tests follow a file through Create
 * and Write to either Commit or destruction, then look at leftovers of an earlier writer. The
 * first two run once for each Kind, since both ways of writing must give the same end result.
 */
#include "internal/config/atomic_file.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace riskd::config {
namespace {

using riskd::testing::FolderEntries;
using riskd::testing::ReadFile;
using riskd::testing::TempDir;
using riskd::testing::WriteFile;

using Names = std::vector<std::string>;

// What a reader of the folder sees while the file is written: nothing with
// an unnamed file, one hidden name without O_TMPFILE.
TEST(AtomicFileTest, TheFileHasItsNameOnlyOnceCommitted) {
  for (AtomicFile::Kind kind : {AtomicFile::Kind::kUnnamedFirst, AtomicFile::Kind::kNamed}) {
    TempDir dir;
    const std::string folder = dir / "config";
    Result<AtomicFile> file = AtomicFile::Create(folder, "config.yaml", kind);
    ASSERT_TRUE(file.ok()) << file.status().text();
    ASSERT_TRUE(file.value().Write("a: 1\n").ok());
    const Names writing = FolderEntries(folder);
    if (kind == AtomicFile::Kind::kUnnamedFirst) {
      // Holds only where the temporary folder's file system has O_TMPFILE; elsewhere Create falls
      // back to a named temporary.
      EXPECT_TRUE(writing.empty()) << writing[0];
    } else {
      ASSERT_EQ(writing.size(), 1u);
      // rfind from position 0 can match only at the start, so this is a prefix test that leaves
      // the random ending open.
      EXPECT_EQ(writing[0].rfind(".config.yaml.download-", 0), 0u) << writing[0];
    }
    ASSERT_TRUE(file.value().Commit().ok());
    EXPECT_EQ(FolderEntries(folder), Names{"config.yaml"});
    EXPECT_EQ(ReadFile(folder + "/config.yaml"), "a: 1\n");
  }
}

TEST(AtomicFileTest, AFileNotCommittedLeavesNothingAndTheOldFileAsItWas) {
  for (AtomicFile::Kind kind : {AtomicFile::Kind::kUnnamedFirst, AtomicFile::Kind::kNamed}) {
    TempDir dir;
    WriteFile(dir / "config.yaml", "old: 1\n");
    {
      // The inner scope destroys the file without Commit, so its destructor has run before the
      // folder is listed.
      Result<AtomicFile> file = AtomicFile::Create(dir.path(), "config.yaml", kind);
      ASSERT_TRUE(file.ok()) << file.status().text();
      ASSERT_TRUE(file.value().Write("new: 1\n").ok());
    }
    EXPECT_EQ(FolderEntries(dir.path()), Names{"config.yaml"});
    EXPECT_EQ(ReadFile(dir / "config.yaml"), "old: 1\n");
  }
}

// A process killed while writing under a temporary name cannot remove it;
// the next writer of the same name does.
TEST(AtomicFileTest, TemporariesOfAKilledWriterAreRemovedByTheNext) {
  TempDir dir;
  // The first two carry the full prefix for config.yaml, one with an empty random part, and must
  // go. The third belongs to config.yml and the fourth lacks the leading dot, so both must stay.
  for (const char* name : {".config.yaml.download-k1ll3d00", ".config.yaml.download-",
                           ".config.yml.download-other00", "config.yaml.download-visible"}) {
    WriteFile(dir / name, "part");
  }
  Result<AtomicFile> file = AtomicFile::Create(dir.path(), "config.yaml");
  ASSERT_TRUE(file.ok()) << file.status().text();
  EXPECT_EQ(FolderEntries(dir.path()),
            (Names{".config.yml.download-other00", "config.yaml.download-visible"}));
}

}  // namespace
}  // namespace riskd::config
