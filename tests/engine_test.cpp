/*
 * Smoke test that the engine builds and converts pure red to its expected lightness.
 */
#include <gtest/gtest.h>
#include "vesk/Vesk.h"
TEST(Smoke, Builds) { Vesk v; double l, a, b; v.RGB2LAB(255, 0, 0, l, a, b); EXPECT_NEAR(l, 53.240588, 1e-6); }
