#include "spatial/spatial_fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

TEST(SpatialFft, ForwardMatchesDirectDftAndInverseRestores) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
  for (int n : {4, 16, 256, 1024, 2048}) {
    SpatialRealFft fft;
    ASSERT_TRUE(fft.init(n));
    std::vector<float> x(static_cast<size_t>(n));
    for (auto& v : x) v = dist(rng);
    std::vector<float> re(static_cast<size_t>(n / 2 + 1)), im(re.size());
    fft.forward(x.data(), re.data(), im.data());
    double peak = 0.0;
    for (int k = 0; k <= n / 2; ++k) {
      double sr = 0.0, si = 0.0;
      for (int m = 0; m < n; ++m) {
        const double a = -2.0 * 3.14159265358979323846 * k * m / n;
        sr += x[static_cast<size_t>(m)] * std::cos(a);
        si += x[static_cast<size_t>(m)] * std::sin(a);
      }
      peak = std::max(peak, std::max(std::fabs(sr - re[static_cast<size_t>(k)]), std::fabs(si - im[static_cast<size_t>(k)])));
    }
    EXPECT_LT(peak, 1e-5 * 1000.0 * n) << n;
    std::vector<float> back(static_cast<size_t>(n));
    fft.inverse(re.data(), im.data(), back.data());
    for (int m = 0; m < n; ++m) EXPECT_NEAR(back[static_cast<size_t>(m)], x[static_cast<size_t>(m)], 0.02) << n << " " << m;
  }
}

TEST(SpatialFft, RejectsSizesThatAreNotPowersOfTwo) {
  SpatialRealFft fft;
  EXPECT_FALSE(fft.init(1000));
  EXPECT_FALSE(fft.init(2));
  EXPECT_TRUE(fft.init(8));
}

}  // namespace
