#include <gtest/gtest.h>
#include "Platform.h"
TEST(Emulator, Builds) { emu::Platform P; EXPECT_EQ(P.Dxe().CurrentTpl(), TPL_APPLICATION); }
