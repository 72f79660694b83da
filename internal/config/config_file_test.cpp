/*
 * Checks how the configuration file is located, tested for existence and read, using real files,
 * links, a FIFO and a device. Paths are cleaned as text alone, while the search and the reading
 * depend on what the file system reports. Error texts are compared whole, because start-up prints
 * them as they are and they must name the operation and the path.
 */
#include "internal/config/config_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/config/file_exists.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace riskd::config {
namespace {

using riskd::testing::TempDir;
using riskd::testing::WriteFile;

TEST(ConfigFileTest, CleanPathDropsRedundantSeparatorsAndDotSegments) {
  // In "/work//dir/../config" the empty part is skipped and ".." takes "dir" off again, leaving
  // "/work/config". A ".." with nothing before it is dropped from an absolute path, as the root
  // has no parent, but kept in a relative one.
  const std::pair<const char*, const char*> cases[] = {
      {"/work/./config", "/work/config"},
      {"/work//dir/../config", "/work/config"},
      {"/../config", "/config"},
      {"/a/b/c/../../config/", "/a/config"},
      {"a/./b/..", "a"},
      {"../x", "../x"},
      {"", "."},
      {"/", "/"},
  };
  for (const auto& [path, clean] : cases) EXPECT_EQ(CleanPath(path), clean) << path;
}

TEST(ConfigFileTest, ConfigFolderIsAbsoluteUnderTheWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  Result<std::string> folder = ConfigFolder();
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder.value(), CleanPath(std::string(cwd) + "/config"));
}

TEST(ConfigFileTest, SearchTakesYamlThenYmlAndSkipsFolders) {
  TempDir dir;
  // Searches afresh at each call and folds path and error into one string, so every change to the
  // folder below is checked by one comparison.
  auto found = [&] {
    Result<std::string> path = FindConfigFile(dir.path());
    return path.ok() ? path.value() : path.status().text();
  };
  EXPECT_EQ(found(), "Config File \"config\" Not Found in \"[" + dir.path() + "]\"");

  WriteFile(dir / "config.yml", "a: 1\n");
  EXPECT_EQ(found(), dir / "config.yml");
  ASSERT_EQ(::mkdir((dir / "config.yaml").c_str(), 0755), 0);
  EXPECT_EQ(found(), dir / "config.yml") << "a folder named config.yaml is not a file";
  ASSERT_EQ(::rmdir((dir / "config.yaml").c_str()), 0);
  // Both names now lead to the same content; the path returned is that of the link, since
  // config.yaml is tried first.
  ASSERT_EQ(::symlink("config.yml", (dir / "config.yaml").c_str()), 0);
  EXPECT_EQ(found(), dir / "config.yaml") << "links are followed";
  // stat follows the link and fails on the missing target, so neither name is left to find.
  ASSERT_EQ(::unlink((dir / "config.yml").c_str()), 0);
  EXPECT_EQ(found(), "Config File \"config\" Not Found in \"[" + dir.path() + "]\"")
      << "a dangling link is no file";
}

TEST(ConfigFileTest, NotFoundTextQuotesTheFolder) {
  // The folder need not exist: stat fails for both names and the text is built from the argument,
  // its inner quotes escaped.
  Result<std::string> path = FindConfigFile("/no such/\"dir\"");
  ASSERT_FALSE(path.ok());
  EXPECT_EQ(path.status().text(), R"(Config File "config" Not Found in "[/no such/\"dir\"]")");
}

TEST(ConfigFileTest, ReadWholeFileReturnsContentOrNamesTheFailure) {
  TempDir dir;
  // Larger than the 16384-byte read buffer, so the content has to be joined from at least seven
  // reads.
  const std::string big(100000, 'x');
  WriteFile(dir / "config.yaml", big);
  Result<std::string> content = ReadWholeFile(dir / "config.yaml");
  ASSERT_TRUE(content.ok());
  EXPECT_EQ(content.value(), big);

  Result<std::string> missing = ReadWholeFile(dir / "missing.yaml");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().text(),
            "open " + (dir / "missing.yaml") + ": No such file or directory");
  // Opening a folder read-only succeeds, so the refusal comes from the check after fstat and says
  // "read", not "open".
  Result<std::string> folder = ReadWholeFile(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.status().text(), "read " + dir.path() + ": Is a directory");
}

TEST(ConfigFileTest, ReadWholeFileTakesOnlyRegularFilesWithinTheLimit) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo.yaml").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero.yaml").c_str()), 0);
  // These two sizes sit on either side of the bound: 1048576 bytes are read whole, one byte more
  // is refused from the size fstat reports.
  WriteFile(dir / "limit.yaml", std::string(kMaxConfigBytes, 'x'));
  WriteFile(dir / "over.yaml", std::string(kMaxConfigBytes + 1, 'x'));
  ASSERT_EQ(::symlink("limit.yaml", (dir / "link.yaml").c_str()), 0);
  const std::string too_large = ": larger than 1048576 bytes, the limit of a configuration file";
  struct Case {
    std::string path;
    std::string error;  // empty: read whole
  };
  const Case cases[] = {
      {dir / "limit.yaml", ""},
      {dir / "link.yaml", ""},
      // Opening a FIFO without a writer would block a plain open for ever.
      {dir / "fifo.yaml", "read " + (dir / "fifo.yaml") + ": not a regular file (a FIFO)"},
      {dir / "zero.yaml",
       "read " + (dir / "zero.yaml") + ": not a regular file (a character device)"},
      {dir / "over.yaml", "read " + (dir / "over.yaml") + too_large},
  };
  for (const Case& c : cases) {
    Result<std::string> content = ReadWholeFile(c.path);
    if (c.error.empty()) {
      ASSERT_TRUE(content.ok()) << c.path << ": " << content.status().text();
      EXPECT_EQ(content.value().size(), kMaxConfigBytes) << c.path;
    } else {
      ASSERT_FALSE(content.ok()) << c.path;
      EXPECT_EQ(content.status().text(), c.error);
    }
  }
}

TEST(ConfigFileTest, ReadWholeFileStopsAtTheLimitWhenTheSizeIsNotKnownAhead) {
  // A regular file whose reported size is 0 while it has content.
  Result<std::string> content = ReadWholeFile("/proc/self/maps", 16);
  // The reported size of 0 passes the first check, so the read loop has to enforce the limit: it
  // asks for at most 17 bytes and refuses once the content exceeds 16.
  ASSERT_FALSE(content.ok());
  EXPECT_EQ(content.status().text(),
            "read /proc/self/maps: larger than 16 bytes, the limit of a configuration file");
}

TEST(ConfigFileTest, FileExistsAnswersAndLogsEitherWay) {
  TempDir dir;
  WriteFile(dir / "file.yaml", "");
  ASSERT_EQ(::mkdir((dir / "folder.yaml").c_str(), 0755), 0);
  struct Case {
    std::string path;
    bool exists;
    const char* logged;
  };
  // A folder is logged as found yet answered with false: the record tells that the path exists,
  // the result whether it can serve as a file.
  const Case cases[] = {
      {dir / "file.yaml", true, "msg=\"Configuration file found.\""},
      {dir / "folder.yaml", false, "msg=\"Configuration file found.\""},
      {dir / "missing.yaml", false, "msg=\"Configuration file was not found.\""},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    Result<bool> exists = fileExists(c.path);
    // Capturing ends before the first assertion, as a failing ASSERT returns at once and would
    // leave stderr captured.
    const std::string logged = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(exists.ok()) << c.path;
    EXPECT_EQ(exists.value(), c.exists) << c.path;
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  }
}

TEST(ConfigFileTest, FileExistsFailsWhenThePathCannotBeLookedAt) {
  TempDir dir;
  WriteFile(dir / "config", "a file where the folder should be");
  // A parent that is a regular file gives ENOTDIR, which must be an error and not "false":
  // InitConfig answers false with a download, but stops on an error.
  Result<bool> exists = fileExists(dir / "config/config.yaml");
  ASSERT_FALSE(exists.ok());
  EXPECT_EQ(exists.status().text(), "stat " + (dir / "config/config.yaml") + ": Not a directory");
}

}  // namespace
}  // namespace riskd::config
