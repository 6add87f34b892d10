// The emulated CPU's library, loaded so that its own allocations bypass the host's sanitizer.
//
// Debian's CPU emulator keeps no record of which guest pages hold translated code, so every store
// an image makes runs its code-invalidation path, which allocates and frees a small tree. Linked
// the ordinary way, those allocations go through the host build's AddressSanitizer, which records
// a stack for each: more than half of an image run's time. The library is not built with the
// sanitizer and never hands its memory to us to free, so it is loaded bound to its own
// dependencies first (RTLD_DEEPBIND), where its malloc is the C library's. The sanitizer's own
// dlopen refuses that flag, so the C library's dlopen loads it.
//
// The functions below stand in for the library's: each forwards to the loaded library's function
// of the same name, found on first use.
#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void* CpuLibrary() {
  static void* Handle = [] {
    const std::string Name = "libunicorn.so." + std::to_string(UC_API_MAJOR);
    using DlOpen = void* (*)(const char*, int);
    void* Libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    auto Open = Libc != nullptr ? reinterpret_cast<DlOpen>(dlsym(Libc, "dlopen")) : nullptr;
    void* H = Open != nullptr ? Open(Name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND) : nullptr;
    if (H == nullptr) {
      std::fprintf(stderr, "image mode: cannot load the emulated CPU's library %s: %s\n", Name.c_str(), dlerror());
      std::abort();
    }
    return H;
  }();
  return Handle;
}

template <typename F>
F Find(const char* Name) {
  void* Function = dlsym(CpuLibrary(), Name);
  if (Function == nullptr) {
    std::fprintf(stderr, "image mode: the emulated CPU's library lacks %s\n", Name);
    std::abort();
  }
  return reinterpret_cast<F>(Function);
}

}  // namespace

#define CPU_FORWARD(Result, Name, Params, Args)                \
  extern "C" Result Name Params {                              \
    static const auto Real = Find<Result(*) Params>(#Name);    \
    return Real Args;                                          \
  }

CPU_FORWARD(uc_err, uc_open, (uc_arch Arch, uc_mode Mode, uc_engine** Uc), (Arch, Mode, Uc))
CPU_FORWARD(uc_err, uc_close, (uc_engine * Uc), (Uc))
CPU_FORWARD(const char*, uc_strerror, (uc_err Code), (Code))
CPU_FORWARD(uc_err, uc_emu_start, (uc_engine * Uc, uint64_t Begin, uint64_t Until, uint64_t Timeout, size_t Count),
            (Uc, Begin, Until, Timeout, Count))
CPU_FORWARD(uc_err, uc_emu_stop, (uc_engine * Uc), (Uc))
CPU_FORWARD(uc_err, uc_reg_read, (uc_engine * Uc, int Id, void* Value), (Uc, Id, Value))
CPU_FORWARD(uc_err, uc_reg_write, (uc_engine * Uc, int Id, const void* Value), (Uc, Id, Value))
CPU_FORWARD(uc_err, uc_mem_read, (uc_engine * Uc, uint64_t Address, void* Bytes, size_t Size), (Uc, Address, Bytes, Size))
CPU_FORWARD(uc_err, uc_mem_write, (uc_engine * Uc, uint64_t Address, const void* Bytes, size_t Size),
            (Uc, Address, Bytes, Size))
CPU_FORWARD(uc_err, uc_mem_map, (uc_engine * Uc, uint64_t Address, size_t Size, uint32_t Perms),
            (Uc, Address, Size, Perms))
CPU_FORWARD(uc_err, uc_mem_map_ptr, (uc_engine * Uc, uint64_t Address, size_t Size, uint32_t Perms, void* Host),
            (Uc, Address, Size, Perms, Host))
CPU_FORWARD(uc_err, uc_mmio_map,
            (uc_engine * Uc, uint64_t Address, size_t Size, uc_cb_mmio_read_t Read, void* ReadData,
             uc_cb_mmio_write_t Write, void* WriteData),
            (Uc, Address, Size, Read, ReadData, Write, WriteData))
CPU_FORWARD(uc_err, uc_hook_del, (uc_engine * Uc, uc_hook Hook), (Uc, Hook))
CPU_FORWARD(uc_err, uc_context_alloc, (uc_engine * Uc, uc_context** Context), (Uc, Context))
CPU_FORWARD(uc_err, uc_context_free, (uc_context * Context), (Context))
CPU_FORWARD(uc_err, uc_context_save, (uc_engine * Uc, uc_context* Context), (Uc, Context))
CPU_FORWARD(uc_err, uc_context_restore, (uc_engine * Uc, uc_context* Context), (Uc, Context))

// Only an instruction hook takes an argument past the range: the instruction it watches.
extern "C" uc_err uc_hook_add(uc_engine* Uc, uc_hook* Hook, int Type, void* Callback, void* Data, uint64_t Begin,
                              uint64_t End, ...) {
  using HookAdd = uc_err (*)(uc_engine*, uc_hook*, int, void*, void*, uint64_t, uint64_t, ...);
  static const auto Real = Find<HookAdd>("uc_hook_add");
  if ((Type & UC_HOOK_INSN) == 0) return Real(Uc, Hook, Type, Callback, Data, Begin, End);
  va_list Extra;
  va_start(Extra, End);
  int Instruction = va_arg(Extra, int);
  va_end(Extra);
  return Real(Uc, Hook, Type, Callback, Data, Begin, End, Instruction);
}
