// The stability measure of the driver's inputs.
#include "redundancy/control/sample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using zyl::redundancy::CSample;

struct SampleCase {
  const char* name;
  int size;
  double scale;
  std::vector<std::pair<double, DWORD>> samples;
  double expected;
};

class SampleFrequency : public ::testing::TestWithParam<SampleCase> {};

TEST_P(SampleFrequency, Measure) {
  const SampleCase& c = GetParam();
  CSample sample(c.size, c.scale);
  for (const auto& [value, tick] : c.samples) sample.Add(value, tick);
  EXPECT_NEAR(sample.Frequency(), c.expected, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SampleFrequency,
    ::testing::Values(
        SampleCase{"Empty", 6, 1, {}, 0}, SampleCase{"OneSample", 6, 1, {{5, 100}}, 0},
        SampleCase{"Steady", 6, 1, {{7, 0}, {7, 2000}, {7, 4000}}, 1},
        SampleCase{
            "OneStep", 6, 10, {{10, 0}, {10, 2000}, {20, 4000}}, (2 + std::hypot(2.0, 1.0)) / 4},
        // 1296 ms before the wrap, then 1000: 2296 ms apart, steady.
        SampleCase{"TickWrap", 6, 1, {{3, 0xFFFFFFFFu - 1295}, {3, 1000}}, 1},
        SampleCase{"TickWrapWithStep",
                   6,
                   1,
                   {{3, 0xFFFFFFFFu - 1295}, {4, 1000}},
                   std::hypot(2.296, 1.0) / 2.296},
        // Same tick: no time, no value step counted, no span.
        SampleCase{"SameTick", 6, 1, {{3, 500}, {9, 500}}, 0},
        // Size 6 keeps the last six: the early jump falls out of the window.
        SampleCase{"WindowDropsOld",
                   6,
                   1,
                   {{0, 0}, {50, 1000}, {50, 2000}, {50, 3000}, {50, 4000}, {50, 5000}, {50, 6000}},
                   1},
        // A scale at or below 0.01 divides by 0.01.
        SampleCase{"TinyScale", 6, 0, {{0, 0}, {0.01, 1000}}, std::hypot(1.0, 1.0)}),
    [](const ::testing::TestParamInfo<SampleCase>& info) { return info.param.name; });

TEST(Sample, SizeBelowThreeKeepsTwo) {
  CSample sample(1, 1);
  for (DWORD t = 0; t < 5; ++t) sample.Add(t, t * 1000);
  EXPECT_EQ(sample.Count(), 2u);
  CSample three(3, 1);
  for (DWORD t = 0; t < 5; ++t) three.Add(t, t * 1000);
  EXPECT_EQ(three.Count(), 3u);
}

}  // namespace
