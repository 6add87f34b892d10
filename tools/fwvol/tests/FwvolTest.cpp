#include <gtest/gtest.h>

#include "Depex.h"

TEST(Depex, Placeholder) { EXPECT_EQ(fwvol::CompileDepex("TRUE", fwvol::Phase::Pei).size(), 2u); }
