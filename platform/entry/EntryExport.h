// The image entry symbol. In a host library it is the one symbol the emulator looks up.
#pragma once

#if defined(EFI_HOST_BUILD)
#define EFI_ENTRY_EXPORT extern "C" __attribute__((visibility("default")))
#else
#define EFI_ENTRY_EXPORT extern "C"
#endif
