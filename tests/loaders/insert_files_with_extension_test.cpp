// File and directory expansion of the file loaders, through a loader that
// takes ".txt" files and records each request it processes.
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/loaders/recording_loader.h"
#include "tests/loaders/temp_tree.h"

namespace {

namespace fs = std::filesystem;
using quillmark_test::RecordingLoader;
using quillmark_test::TempTree;
using RAGLibrary::DataExtractRequestStruct;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// RecordCount is called before Requests is read, and its value is dropped. Targets are then listed
// in the order Requests stores them.
std::vector<std::string> Targets(RecordingLoader& loader) {
  loader.RecordCount();
  std::vector<std::string> targets;
  for (const DataExtractRequestStruct& request : loader.Requests()) targets.push_back(request.targetIdentifier);
  return targets;
}

TEST(InsertFilesWithExtension, WalksNestedFoldersAndTakesOnlyTheExactExtension) {
  TempTree tree;
  // Only names ending in lower-case ".txt" with something before the dot are taken. b.TXT,
  // c.txt.bak and the file named ".txt" are left out, while ..txt and x.b.txt count.
  tree.Write("docs/a.txt", "a");
  tree.Write("docs/b.TXT", "b");
  tree.Write("docs/c.txt.bak", "c");
  tree.Write("docs/.txt", "only the extension");
  tree.Write("docs/x.b.txt", "two dots");
  tree.Write("docs/..txt", "dot dot");
  tree.Write("docs/sub/d.txt", "d");
  tree.Write("docs/sub/deeper/e.txt", "e");
  tree.Write("docs/sub/notes.pdf", "pdf");
  // A directory named like a match is not a regular file and is skipped.
  tree.Dir("docs/empty.txt");
  tree.Dir("docs/empty");
  // link.txt is taken under its own name, and dangling.txt leads nowhere and is skipped. The
  // directory link sublink is not followed, or d.txt and e.txt would appear a second time under
  // it.
  fs::create_symlink(tree.Path("docs/a.txt"), tree.Path("docs/link.txt"));
  fs::create_symlink(tree.Path("docs/missing"), tree.Path("docs/dangling.txt"));
  fs::create_directory_symlink(tree.Path("docs/sub"), tree.Path("docs/sublink"));

  // Runs once inline and once with two workers. Both must give the same set of targets, so the
  // check ignores order.
  for (int workers : {0, 2}) {
    SCOPED_TRACE(workers);
    RecordingLoader loader(workers);
    ::testing::internal::CaptureStdout();
    loader.InsertDataToExtract({{tree.Path("docs"), 7}});
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string docs = tree.Path("docs");
    EXPECT_THAT(Targets(loader),
                UnorderedElementsAre(docs + "/a.txt", docs + "/x.b.txt", docs + "/..txt", docs + "/sub/d.txt",
                                     docs + "/sub/deeper/e.txt", docs + "/link.txt"));
    // The limit 7 of the folder request is carried to every file found under it.
    for (const DataExtractRequestStruct& request : loader.Requests()) EXPECT_EQ(request.extractContentLimit, 7u);
    EXPECT_THAT(out, HasSubstr("IsRegularFile: " + docs + "/sub/d.txt\n"));
    // Six newlines: one announcement for each file taken and nothing for any skipped entry.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 6);
  }
}

TEST(InsertFilesWithExtension, FilesNamedDirectlyMissingPathsAndRepeats) {
  TempTree tree;
  std::string a = tree.Write("in/a.txt", "a");
  std::string pdf = tree.Write("in/b.pdf", "b");
  RecordingLoader loader(0);
  ::testing::internal::CaptureStdout();
  // The missing path and the directly named .pdf are dropped without output. Each request for
  // a.txt keeps the limit of the request that led to it: 1 when named directly, 2 through the
  // folder.
  loader.InsertDataToExtract({{a, 1}, {tree.Path("nowhere.txt"), 0}, {pdf, 0}, {tree.Path("in"), 2}});
  std::string out = ::testing::internal::GetCapturedStdout();
  // Named directly and again through its folder: two requests.
  EXPECT_THAT(Targets(loader), ElementsAre(a, a));
  EXPECT_EQ(loader.Requests()[0].extractContentLimit, 1u);
  EXPECT_EQ(loader.Requests()[1].extractContentLimit, 2u);
  EXPECT_EQ(out, "IsRegularFile: " + a + "\nIsRegularFile: " + a + "\n");
}

TEST(InsertFilesWithExtension, AnEmptyResultStillRunsOneInlineBatch) {
  TempTree tree;
  tree.Write("only.pdf", "x");
  // Three inputs that yield no file: an empty list, a file with another extension, and a missing
  // path.
  for (const std::vector<DataExtractRequestStruct>& paths :
       {std::vector<DataExtractRequestStruct>{}, std::vector<DataExtractRequestStruct>{{tree.Path("only.pdf"), 0}},
        std::vector<DataExtractRequestStruct>{{tree.Path("missing"), 0}}}) {
    RecordingLoader loader(0);
    ::testing::internal::CaptureStdout();
    loader.InsertDataToExtract(paths);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), IsEmpty());
    std::vector<std::string> seen;
    for (const quillmark_test::Event& event : loader.Events()) seen.push_back(event.what);
    // Even with nothing to load, one batch start and one end are recorded, and nothing is printed.
    EXPECT_THAT(seen, ElementsAre("start", "end"));
  }
}

TEST(InsertFilesWithExtension, RelativePathsKeepTheirTextAsGiven) {
  TempTree tree;
  tree.Write("rel/a.txt", "a");
  fs::path previous = fs::current_path();
  // The working directory is changed so "rel" resolves; the targets must keep the relative form
  // "rel/a.txt" rather than an absolute path.
  fs::current_path(tree.Root());
  RecordingLoader loader(0);
  ::testing::internal::CaptureStdout();
  loader.InsertDataToExtract({{"rel", 0}});
  std::string out = ::testing::internal::GetCapturedStdout();
  // Restored before any check, so later tests run from the original directory.
  fs::current_path(previous);
  EXPECT_THAT(Targets(loader), ElementsAre("rel/a.txt"));
  EXPECT_EQ(out, "IsRegularFile: rel/a.txt\n");
}

TEST(InsertFilesWithExtension, AFileSystemErrorLeavesWithNothingDistributed) {
  TempTree tree;
  std::string a = tree.Write("a.txt", "a");
  tree.Dir("loops");
  // A link pointing to itself makes a file system query inside the walk throw.
  fs::create_symlink(tree.Path("loops/self.txt"), tree.Path("loops/self.txt"));
  const std::vector<DataExtractRequestStruct> cases[] = {
      {{a, 0}, {tree.Path(std::string(300, 'x')), 0}},  // name too long
      {{a, 0}, {tree.Path("loops"), 0}},                  // a link to itself inside the walk
  };
  // With zero or one worker, the exception leaves InsertDataToExtract before any request is handed
  // out, even though a.txt comes first in the list.
  for (int workers : {0, 1}) {
    for (const std::vector<DataExtractRequestStruct>& paths : cases) {
      RecordingLoader loader(workers);
      ::testing::internal::CaptureStdout();
      EXPECT_THROW(loader.InsertDataToExtract(paths), fs::filesystem_error);
      ::testing::internal::GetCapturedStdout();
      EXPECT_EQ(loader.RecordCount(), 0u);
      // Events is read only after StopWorkers. The only events allowed are batch start and end,
      // never a processed request.
      loader.StopWorkers();
      for (const quillmark_test::Event& event : loader.Events()) {
        EXPECT_TRUE(event.what == "start" || event.what == "end") << event.what;
      }
    }
  }
}

}  // namespace
