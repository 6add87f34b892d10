/*
 * Reads an input whole under a size limit, and replaces files and folders by building the new one
 * under another name first. WriteOutput and StagedFolder share one path: SplitPath gives the
 * parent folder, FreshName a hidden name inside it, and a rename within that folder puts the
 * result in place before SyncFolder flushes the parent. ReadInput, WriteOutput and StagedFolder
 * run CheckPath before they touch the file system and report failure by throwing Error. The
 * messages are built from errno, so it has to be saved before a cleanup call can change it.
 */
#include "FileIo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

namespace fileio {
namespace {

std::string ErrnoText(int E) { return std::strerror(E); }

// Space is excluded, so a path such as my file gets quoted. The single quote counts as not plain
// too, though Quote adds no backslash before it.
bool PlainByte(unsigned char C) { return C > 0x20 && C < 0x7F && C != '"' && C != '\\' && C != '\''; }

// What a path names, when it is not a regular file.
std::string KindOf(mode_t Mode) {
  if (S_ISDIR(Mode)) return "is a directory";
  if (S_ISCHR(Mode)) return "is a character device";
  if (S_ISBLK(Mode)) return "is a block device";
  if (S_ISFIFO(Mode)) return "is a pipe (FIFO)";
  if (S_ISSOCK(Mode)) return "is a socket";
  return "is not a regular file";
}

// Why a path could not be reached, in the words a user acts on.
std::string WhyNot(const std::string& Path, int E) {
  switch (E) {
    case ENOENT: {
      struct stat L;
      // stat follows links, so its ENOENT may be about the link's target. lstat looks at the name
      // itself and tells a dangling link from a name that is not there.
      if (lstat(Path.c_str(), &L) == 0 && S_ISLNK(L.st_mode)) return "is a link to a file that does not exist";
      return "does not exist";
    }
    case ELOOP: return "is a link loop (too many levels of symbolic links)";
    case EACCES: return "cannot be read: permission denied";
    case ENOTDIR: return "cannot be reached: a part of its path is not a directory";
    case ENAMETOOLONG: return "cannot be reached: the path is too long";
    default: return "cannot be read: " + ErrnoText(E);
  }
}

// Owns one descriptor, with -1 for none. Code that closes N itself must set it back to -1, or the
// destructor closes the same number again, which may by then belong to another file.
struct Fd {
  int N = -1;
  ~Fd() {
    if (N >= 0) close(N);
  }
};

// Splits at the last slash: out.bin gives "." and out.bin, /out.bin gives "/" and out.bin, and
// a/b/ gives a/b and an empty name, which the callers refuse.
std::pair<std::string, std::string> SplitPath(const std::string& Path) {
  size_t Slash = Path.rfind('/');
  if (Slash == std::string::npos) return {".", Path};
  return {Slash == 0 ? "/" : Path.substr(0, Slash), Path.substr(Slash + 1)};
}

// A name beside Base in Dir that nothing has yet: the caller creates it exclusively and tries
// again if something took it meanwhile.
std::string FreshName(const std::string& Dir, const std::string& Base, const char* Kind) {
  static std::mt19937_64 Random{std::random_device{}()};
  char Suffix[24];
  // The mask keeps 48 bits, printed as 12 hex digits. With the kind "partial" the longest name is
  // 1 + 200 + 1 + 7 + 1 + 12 = 222 bytes.
  std::snprintf(Suffix, sizeof Suffix, "%012llx", static_cast<unsigned long long>(Random() & 0xFFFFFFFFFFFFull));
  // Long names are cut so that the fresh one still fits a file system's 255-byte names.
  return Dir + "/." + Base.substr(0, 200) + "." + Kind + "-" + Suffix;
}

constexpr int Attempts = 100;

// Best effort: a rename is durable once the folder that holds it is flushed.
void SyncFolder(const std::string& Dir) {
  Fd D{open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (D.N >= 0) fsync(D.N);
}

std::string WriteProblem(const std::string& Dir, int E) {
  // The files are opened with O_CREAT, so a missing file is no error there and ENOENT points at
  // the folder instead.
  if (E == ENOENT) return "the directory " + Quote(Dir) + " does not exist";
  if (E == ENOTDIR) return "a part of the path is not a directory";
  if (E == EACCES) return "permission denied in the directory " + Quote(Dir);
  if (E == ENOSPC) return "no space left on the device";
  return ErrnoText(E);
}

}  // namespace

std::string OneLine(std::string_view Text) {
  std::string Out;
  // The byte is unsigned so that values from 0x80 up fail the printable test as large numbers and
  // print as two hex digits, not as a sign-extended int.
  for (unsigned char C : Text) {
    if (C == '\n') Out += "\\n";
    else if (C == '\r') Out += "\\r";
    else if (C == '\t') Out += "\\t";
    else if (C >= 0x20 && C < 0x7F) Out += char(C);
    else {
      char Hex[8];
      std::snprintf(Hex, sizeof Hex, "\\x%02X", C);
      Out += Hex;
    }
  }
  return Out;
}

std::string Quote(std::string_view Text, bool Always) {
  // Empty text is never plain: it comes out as a pair of quotes, so that a message does not show a
  // gap where the name belongs.
  bool Plain = !Text.empty() && !Always;
  for (unsigned char C : Text) Plain = Plain && PlainByte(C);
  if (Plain) return std::string(Text);
  std::string Out = "\"";
  for (char C : Text) {
    // OneLine leaves quotes and backslashes as they are, so their backslash is added here; the
    // other escapes come from OneLine, one byte at a time.
    if (C == '"' || C == '\\') Out += '\\';
    Out += OneLine(std::string_view(&C, 1));
  }
  return Out + "\"";
}

void CheckPath(std::string_view Path) {
  if (Path.empty()) throw Error("an empty path");
  for (unsigned char C : Path) {
    // c_str() ends at the first NUL, so the system calls would act on a shorter name than the one
    // given: a.img, NUL, .txt would open a.img.
    if (C == 0) throw Error("path " + Quote(Path) + " holds a NUL byte");
    if (C < 0x20 || C == 0x7F) {
      char Hex[8];
      std::snprintf(Hex, sizeof Hex, "0x%02X", C);
      throw Error("path " + Quote(Path) + " holds a control character (" + Hex + ")");
    }
  }
}

Bytes ReadInput(std::string_view PathView, uint64_t Limit, std::string_view What, std::string_view Raise) {
  CheckPath(PathView);
  const std::string Path(PathView), Q = Quote(Path);
  auto TooLarge = [&](const std::string& Size) {
    std::string Text = Q + ": " + std::string(What) + " of " + Size + ", past the limit of " + std::to_string(Limit) + " bytes";
    if (!Raise.empty()) Text += "; " + std::string(Raise);
    return Error(Text);
  };
  // Judged before opening: opening a device or a pipe may block or have effects of its own.
  struct stat St;
  if (stat(Path.c_str(), &St) != 0) throw Error(Q + ": " + WhyNot(Path, errno));
  if (!S_ISREG(St.st_mode)) throw Error(Q + ": " + KindOf(St.st_mode) + ", not a regular file");
  if (uint64_t(St.st_size) > Limit) throw TooLarge(std::to_string(St.st_size) + " bytes");
  // O_NONBLOCK keeps open from waiting for a writer if the name has become a pipe since stat;
  // O_NOCTTY does the like for a terminal. Neither changes how a regular file is read.
  Fd F{open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (F.N < 0) throw Error(Q + ": " + WhyNot(Path, errno));
  // What was opened must be what was judged; something else may have taken the name meanwhile.
  struct stat Opened;
  if (fstat(F.N, &Opened) != 0) throw Error(Q + ": cannot be read: " + ErrnoText(errno));
  if (!S_ISREG(Opened.st_mode)) throw Error(Q + ": " + KindOf(Opened.st_mode) + ", not a regular file");
  // A file may say 0 bytes and have more (those of /proc), or grow while it is read: reading stops
  // one byte past the limit either way.
  const uint64_t Cap = Limit < UINT64_MAX ? Limit + 1 : Limit;
  // The spare byte lets the end be seen without growing: 8 bytes get a buffer of 9, one read
  // returns 8 and the next 0. It also keeps the buffer from being empty, where a read of length 0
  // would look like the end of the file.
  Bytes Data(std::min<uint64_t>(uint64_t(Opened.st_size), Limit) + 1);
  uint64_t Have = 0;
  for (;;) {
    if (Have == Data.size()) {
      if (Have > Limit) throw TooLarge("more than " + std::to_string(Limit) + " bytes (it grew while being read)");
      // Have is at most Limit here, so Cap is larger and the buffer does grow. With a reported
      // size of 0 and a limit of 64, it goes from 1 byte to min(65, 65536) = 65, and filling that
      // triggers the refusal above.
      Data.resize(std::min<uint64_t>(Cap, std::max<uint64_t>(Have * 2, 64 * 1024)));
    }
    ssize_t N = read(F.N, Data.data() + Have, Data.size() - Have);
    if (N < 0) {
      if (errno == EINTR) continue;
      throw Error(Q + ": cannot be read: " + ErrnoText(errno));
    }
    if (N == 0) break;
    Have += uint64_t(N);
  }
  if (Have > Limit) throw TooLarge("more than " + std::to_string(Limit) + " bytes (it grew while being read)");
  Data.resize(Have);
  return Data;
}

void WriteOutput(std::string_view PathView, std::span<const uint8_t> Data) {
  CheckPath(PathView);
  const std::string Path(PathView), Q = Quote(Path);
  // Named, not a structured binding: the failure lambda below captures the folder.
  const auto Parts = SplitPath(Path);
  const std::string& Dir = Parts.first;
  const std::string& Base = Parts.second;
  if (Base.empty() || Base == "." || Base == "..") throw Error(Q + ": names a directory, not a file");
  struct stat Old;
  // lstat does not follow a link, so a link to a directory passes and is itself replaced. A
  // failing lstat passes too, since the target need not exist.
  if (lstat(Path.c_str(), &Old) == 0 && S_ISDIR(Old.st_mode)) throw Error(Q + ": is a directory; a file cannot replace it");
  std::string Temp;
  Fd F;
  for (int I = 0; I < Attempts && F.N < 0; ++I) {
    Temp = FreshName(Dir, Base, "partial");
    F.N = open(Temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // Only EEXIST leads to another name; any other error would meet the next name as well.
    if (F.N < 0 && errno != EEXIST) throw Error(Q + ": cannot write: " + WriteProblem(Dir, errno));
  }
  if (F.N < 0) throw Error(Q + ": cannot write: no fresh temporary name in " + Quote(Dir));
  // Takes the error number as an argument because close and unlink may overwrite errno. It clears
  // F.N so that the destructor does not close it again, and returns the Error for the caller to
  // throw.
  auto Fail = [&](int E) {
    close(F.N);
    F.N = -1;
    unlink(Temp.c_str());
    return Error(Q + ": cannot write: " + WriteProblem(Dir, E) + "; nothing written");
  };
  for (size_t Done = 0; Done < Data.size();) {
    ssize_t N = write(F.N, Data.data() + Done, Data.size() - Done);
    if (N < 0 && errno == EINTR) continue;
    // A write that takes 0 bytes is reported as a full device; going on would repeat it without
    // end.
    if (N <= 0) throw Fail(N < 0 ? errno : ENOSPC);
    Done += size_t(N);
  }
  // The data must reach the disk before the rename, or a crash could leave the target name on a
  // file with missing contents.
  if (fsync(F.N) != 0) throw Fail(errno);
  int Closed = close(F.N);
  // close gives up the descriptor even when it reports an error, so F.N is cleared before the
  // result is looked at, and Fail, which closes, is not used from here on.
  F.N = -1;
  if (Closed != 0) {
    int E = errno;
    unlink(Temp.c_str());
    throw Error(Q + ": cannot write: " + WriteProblem(Dir, E) + "; nothing written");
  }
  if (rename(Temp.c_str(), Path.c_str()) != 0) {
    int E = errno;
    unlink(Temp.c_str());
    throw Error(Q + ": cannot write: " + WriteProblem(Dir, E) + "; nothing written");
  }
  SyncFolder(Dir);
}

StagedFolder::StagedFolder(std::string_view TargetView) : Target(TargetView) {
  CheckPath(Target);
  while (Target.size() > 1 && Target.back() == '/') Target.pop_back();
  const std::string Q = Quote(Target);
  auto [Dir, Base] = SplitPath(Target);
  if (Base.empty() || Base == "." || Base == "..") throw Error(Q + ": names no folder that can be replaced");
  struct stat St;
  if (lstat(Target.c_str(), &St) == 0 && !S_ISDIR(St.st_mode) && !S_ISLNK(St.st_mode))
    throw Error(Q + ": " + KindOf(St.st_mode) + ", not a directory; refusing to replace it");
  for (int I = 0; I < Attempts && Staging.empty(); ++I) {
    std::string Name = FreshName(Dir, Base, "new");
    // mkdir fails with EEXIST on a taken name, so a folder recorded in Staging is new and empty.
    if (mkdir(Name.c_str(), 0777) == 0) Staging = Name;
    else if (errno != EEXIST) throw Error(Q + ": cannot write: " + WriteProblem(Dir, errno));
  }
  if (Staging.empty()) throw Error(Q + ": cannot write: no fresh folder name in " + Quote(Dir));
}

StagedFolder::~StagedFolder() {
  // After a commit the Staging name is either gone or was handed to Commit for removal. Without
  // one, also when Commit threw before the swap, the built folder is deleted here, ignoring errors
  // because a destructor must not throw.
  if (Committed) return;
  std::error_code Ignored;
  std::filesystem::remove_all(Staging, Ignored);
}

void StagedFolder::Commit() {
  const std::string Q = Quote(Target);
  auto Dir = SplitPath(Target).first;
  struct stat St;
  if (lstat(Target.c_str(), &St) != 0) {
    if (rename(Staging.c_str(), Target.c_str()) != 0) throw Error(Q + ": cannot write: " + WriteProblem(Dir, errno));
    Committed = true;
    SyncFolder(Dir);
    return;
  }
  // One step where the file system can swap two names; else the old folder steps aside first and
  // comes back if the new one cannot take its place.
  std::string Old = Staging;
  // After an exchange the old folder sits under the Staging name, which is why Old starts with
  // that value. EINVAL and ENOSYS mean that the file system or kernel lacks the exchange, and only
  // they lead to the two-step way.
  if (renameat2(AT_FDCWD, Staging.c_str(), AT_FDCWD, Target.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) throw Error(Q + ": cannot replace: " + WriteProblem(Dir, errno));
    Old.clear();
    for (int I = 0; I < Attempts && Old.empty(); ++I) {
      std::string Name = FreshName(Dir, SplitPath(Target).second, "old");
      struct stat Taken;
      if (lstat(Name.c_str(), &Taken) != 0 && errno == ENOENT) Old = Name;
    }
    if (Old.empty() || rename(Target.c_str(), Old.c_str()) != 0)
      throw Error(Q + ": cannot replace: " + WriteProblem(Dir, errno));
    if (rename(Staging.c_str(), Target.c_str()) != 0) {
      int E = errno;
      // Puts the old folder back under its name. E was saved first because this rename may change
      // errno.
      rename(Old.c_str(), Target.c_str());
      throw Error(Q + ": cannot replace: " + WriteProblem(Dir, E));
    }
  }
  // Set before the old folder is removed: the new one is already in place, so a failed removal is
  // reported as written and the destructor leaves things alone.
  Committed = true;
  SyncFolder(Dir);
  std::error_code Failed;
  std::filesystem::remove_all(Old, Failed);
  if (Failed) throw Error(Q + ": written; the old folder, now " + Quote(Old) + ", could not be removed: " + Failed.message());
}

}  // namespace fileio
