// Failure injection. Every fallible service call that a core or double serves asks the plan
// whether to fail; a sweep counts the calls of a scenario once and then fails each in turn.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace emu {

struct FallibleCall {
  std::string Service;  // "AllocatePool", "InstallProtocolInterface", ...
  std::string Module;   // the module that made the call
  uint64_t Index;       // position among all fallible calls of the scenario, from 0
};

class FaultPlan {
 public:
  // Fail the call at this position among all fallible calls.
  void FailNth(uint64_t Index) { FailAt_ = Index; }
  // Fail the Nth (from 0) call of one service.
  void FailNthOf(std::string Service, uint64_t Index);
  // Fail every call the predicate picks.
  void FailWhen(std::function<bool(const FallibleCall&)> Predicate) { Predicate_ = std::move(Predicate); }
  void Clear();

  // Asked by a service before it does its work; true means: fail this call.
  bool ShouldFail(const std::string& Service, const std::string& Module);

  const std::vector<FallibleCall>& Calls() const { return Calls_; }
  const std::vector<FallibleCall>& Failed() const { return Failed_; }

 private:
  std::optional<uint64_t> FailAt_;
  std::function<bool(const FallibleCall&)> Predicate_;
  std::vector<FallibleCall> Calls_;
  std::vector<FallibleCall> Failed_;
};

}  // namespace emu
