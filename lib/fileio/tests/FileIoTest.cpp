// The tools' one reader and one writer: what they refuse, and what a failed write leaves behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>

#include "FileIo.h"
#include "ScratchFolder.h"

namespace fs = std::filesystem;

namespace {

// A fresh folder per test, removed after.
struct Scratch : ScratchFolder {
  Scratch() : ScratchFolder("fileio-test") {}
  std::string Put(const std::string& Name, const std::string& Text) const {
    std::ofstream(Dir / Name, std::ios::binary) << Text;
    return (Dir / Name).string();
  }
  std::set<std::string> Names() const {
    std::set<std::string> Out;
    for (const auto& E : fs::directory_iterator(Dir)) Out.insert(E.path().filename().string());
    return Out;
  }
};

std::string Text(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// The message of the Error that Run throws, or "" when it throws none.
template <class F>
std::string Refusal(F&& Run) {
  try {
    Run();
  } catch (const fileio::Error& E) {
    return E.what();
  }
  return "";
}

}  // namespace

TEST(FileIo, QuoteKeepsEveryMessageOnOneLine) {
  const std::pair<std::string, std::string> Cases[] = {
      {"build/images/X64/Vantrel.efi", "build/images/X64/Vantrel.efi"},
      {"", "\"\""},
      {"my file", "\"my file\""},
      {"a\nreport: PASS", "\"a\\nreport: PASS\""},
      {"tab\there", "\"tab\\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[2J\x9b", "\"\\x1B[2J\\x9B\""},
  };
  for (const auto& [In, Want] : Cases) EXPECT_EQ(fileio::Quote(In), Want);
  EXPECT_EQ(fileio::Quote("plain", true), "\"plain\"");
  // A whole message: only what would break the line is escaped.
  EXPECT_EQ(fileio::OneLine("image: \"a\nb\" \x01\xff ok"), "image: \"a\\nb\" \\x01\\xFF ok");
}

TEST(FileIo, PathsWithNulOrControlCharactersAreRefused) {
  const std::pair<std::string, const char*> Cases[] = {
      {"images/a.img", nullptr},
      {"with space and ü.img", nullptr},
      {"", "an empty path"},
      {std::string("a.img\0.txt", 10), "holds a NUL byte"},
      {"a\nb.img", "holds a control character (0x0A)"},
      {"a\x7f.img", "holds a control character (0x7F)"},
  };
  for (const auto& [Path, Why] : Cases) {
    std::string Got = Refusal([&] { fileio::CheckPath(Path); });
    if (!Why) EXPECT_EQ(Got, "") << Path;
    else EXPECT_NE(Got.find(Why), std::string::npos) << fileio::Quote(Path) << ": got '" << Got << "'";
    // The message names the path on one line.
    EXPECT_EQ(Got.find('\n'), std::string::npos);
  }
}

TEST(FileIo, ReadInputTakesRegularFilesWithinTheLimitOnly) {
  Scratch S;
  std::string File = S.Put("image.bin", "12345678");
  fs::create_symlink(File, S.Dir / "link.bin");
  fs::create_symlink(S.Dir / "missing", S.Dir / "dangling");
  fs::create_symlink(S.Dir / "loop-b", S.Dir / "loop-a");
  fs::create_symlink(S.Dir / "loop-a", S.Dir / "loop-b");
  ASSERT_EQ(mkfifo((S.Dir / "pipe").c_str(), 0600), 0);
  const std::string D = S.Dir.string();
  const struct {
    std::string Path;
    uint64_t Limit;
    const char* Why;  // part of the refusal, or null when read
  } Cases[] = {
      {File, 8, nullptr},
      {D + "/link.bin", 8, nullptr},
      {File, 7, "image of 8 bytes, past the limit of 7 bytes; --limit raises it"},
      {D, 1 << 20, "is a directory, not a regular file"},
      {"/dev/zero", 1 << 20, "is a character device, not a regular file"},
      {D + "/pipe", 1 << 20, "is a pipe (FIFO), not a regular file"},
      {D + "/none", 1 << 20, "does not exist"},
      {D + "/dangling", 1 << 20, "is a link to a file that does not exist"},
      {D + "/loop-a", 1 << 20, "is a link loop"},
      {File + "/inner", 1 << 20, "a part of its path is not a directory"},
      {D + "/bad\nname", 1 << 20, "holds a control character"},
      // A file that says it is empty and is not, as those of /proc: read no further than the limit.
      {"/proc/self/maps", 64, "image of more than 64 bytes (it grew while being read)"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(fileio::Quote(C.Path));
    fileio::Bytes Got;
    std::string Why = Refusal([&] { Got = fileio::ReadInput(C.Path, C.Limit, "image", "--limit raises it"); });
    if (!C.Why) {
      EXPECT_EQ(Why, "");
      EXPECT_EQ(std::string(Got.begin(), Got.end()), "12345678");
    } else {
      EXPECT_NE(Why.find(C.Why), std::string::npos) << "got '" << Why << "'";
      EXPECT_EQ(Why.find('\n'), std::string::npos) << Why;
    }
  }
  // Nothing read from the pipe blocked or consumed it: it is still a pipe with nobody at either end.
  EXPECT_TRUE(fs::is_fifo(S.Dir / "pipe"));
}

TEST(FileIo, WriteOutputReplacesTheTargetAndNothingElse) {
  Scratch S;
  std::string Victim = S.Put("victim.txt", "precious");
  const std::string D = S.Dir.string();
  // A new file, and a file replaced.
  fileio::WriteOutput(D + "/new.bin", std::string_view("fresh"));
  S.Put("old.bin", "old contents, longer than the new");
  fileio::WriteOutput(D + "/old.bin", std::string_view("new"));
  // A link planted at the target, and at the name a temporary file beside it would once have had:
  // the target link itself is replaced, the file they point to is left as it was.
  fs::create_symlink(Victim, S.Dir / "out.bin");
  fs::create_symlink(Victim, S.Dir / "out.bin.partial");
  fileio::WriteOutput(D + "/out.bin", std::string_view("written"));
  EXPECT_EQ(Text(D + "/new.bin"), "fresh");
  EXPECT_EQ(Text(D + "/old.bin"), "new");
  EXPECT_FALSE(fs::is_symlink(S.Dir / "out.bin"));
  EXPECT_EQ(Text(D + "/out.bin"), "written");
  EXPECT_EQ(Text(Victim), "precious");
  // An empty output is a file too.
  fileio::WriteOutput(D + "/empty.bin", std::string_view(""));
  EXPECT_TRUE(fs::is_regular_file(S.Dir / "empty.bin"));
  EXPECT_EQ(S.Names(), (std::set<std::string>{"victim.txt", "new.bin", "old.bin", "out.bin", "out.bin.partial", "empty.bin"}));
}

TEST(FileIo, AFailedWriteLeavesNothingBehind) {
  Scratch S;
  const std::string D = S.Dir.string();
  S.Put("out.bin", "the old output");
  fs::create_directory(S.Dir / "folder");
  const struct {
    std::string Path;
    const char* Why;
  } Refused[] = {
      {D + "/folder", "is a directory; a file cannot replace it"},
      {D + "/", "names a directory, not a file"},
      {D + "/missing/out.bin", "does not exist"},
      {D + "/out.bin/inner", "a part of the path is not a directory"},
      {D + "/out\n.bin", "holds a control character"},
  };
  for (const auto& C : Refused) {
    std::string Why = Refusal([&] { fileio::WriteOutput(C.Path, std::string_view("data")); });
    EXPECT_NE(Why.find(C.Why), std::string::npos) << fileio::Quote(C.Path) << ": got '" << Why << "'";
  }
  // A write cut short (here by the file-size limit; a full disk fails the same way): the old file
  // stays whole and no partial file is left.
  rlimit Old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Old), 0);
  auto OldSignal = std::signal(SIGXFSZ, SIG_IGN);
  rlimit Small = Old;
  Small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Small), 0);
  std::string Why = Refusal([&] { fileio::WriteOutput(D + "/out.bin", std::string(10000, 'x')); });
  setrlimit(RLIMIT_FSIZE, &Old);
  std::signal(SIGXFSZ, OldSignal);
  EXPECT_NE(Why.find("out.bin: cannot write: File too large; nothing written"), std::string::npos) << Why;
  EXPECT_EQ(Text(D + "/out.bin"), "the old output");
  EXPECT_EQ(S.Names(), (std::set<std::string>{"out.bin", "folder"}));
}

TEST(FileIo, StagedFolderSwapsInWholeOrNotAtAll) {
  Scratch S;
  const std::string Target = (S.Dir / "Pkg").string();
  auto Build = [&](fileio::StagedFolder& F, const std::string& Name) {
    fileio::WriteOutput(F.Path() + "/" + Name, std::string_view(Name));
  };
  // Absent before: created.
  {
    fileio::StagedFolder F(Target);
    EXPECT_EQ(fs::path(F.Path()).parent_path(), S.Dir);
    Build(F, "a.inf");
    EXPECT_FALSE(fs::exists(Target));
    F.Commit();
  }
  EXPECT_EQ(Text(Target + "/a.inf"), "a.inf");
  // Dropped half built: the old folder stays as it was and the new one goes.
  {
    fileio::StagedFolder F(Target);
    Build(F, "b.inf");
  }
  EXPECT_TRUE(fs::exists(Target + "/a.inf"));
  EXPECT_FALSE(fs::exists(Target + "/b.inf"));
  // Committed over the old one: only the new set is there, and nothing else beside it.
  {
    fileio::StagedFolder F(Target);
    Build(F, "b.inf");
    F.Commit();
  }
  EXPECT_FALSE(fs::exists(Target + "/a.inf"));
  EXPECT_EQ(Text(Target + "/b.inf"), "b.inf");
  EXPECT_EQ(S.Names(), std::set<std::string>{"Pkg"});
  // A file where the folder belongs is not replaced.
  S.Put("File", "keep");
  std::string Why = Refusal([&] { fileio::StagedFolder F((S.Dir / "File").string()); });
  EXPECT_NE(Why.find("not a directory; refusing to replace it"), std::string::npos) << Why;
  EXPECT_EQ(Text((S.Dir / "File").string()), "keep");
}
