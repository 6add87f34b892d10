/*
 * Decides call by call which fallible service calls fail. ShouldFail logs the call under its
 * position in Calls_, then fails it if either the stored index or the predicate matches.
 */
#include "core/FaultPlan.h"

#include <memory>

namespace emu {

void FaultPlan::FailNthOf(std::string Service, uint64_t Index) {
  // Shared, so that copies of the predicate advance one count. With Index 2 the third call of
  // Service fails.
  auto Seen = std::make_shared<uint64_t>(0);
  Predicate_ = [Service = std::move(Service), Index, Seen](const FallibleCall& Call) {
    if (Call.Service != Service) return false;
    return (*Seen)++ == Index;
  };
}

void FaultPlan::Clear() {
  FailAt_.reset();
  Predicate_ = nullptr;
  Calls_.clear();
  Failed_.clear();
}

bool FaultPlan::ShouldFail(const std::string& Service, const std::string& Module) {
  FallibleCall Call{Service, Module, Calls_.size()};
  Calls_.push_back(Call);
  bool Fail = (FailAt_ && *FailAt_ == Call.Index) || (Predicate_ && Predicate_(Call));
  if (Fail) Failed_.push_back(Call);
  return Fail;
}

}  // namespace emu
