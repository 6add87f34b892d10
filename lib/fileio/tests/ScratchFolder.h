// A fresh folder below /tmp for one test, removed with all it holds when the test is done.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

struct ScratchFolder {
  std::filesystem::path Dir;
  explicit ScratchFolder(const std::string& Prefix) {
    std::string Name = "/tmp/" + Prefix + "-XXXXXX";
    Dir = mkdtemp(Name.data());
  }
  ~ScratchFolder() { std::filesystem::remove_all(Dir); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
};
