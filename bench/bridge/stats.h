// Percentiles of per-call durations for the bridge benchmarks.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace zqbench {

// Reduces durations in microseconds to a count, two percentiles and a mean, and prints them as one
// aligned line. An empty list gives zeros.
struct Summary {
  double p50us = 0, p99us = 0, meanUs = 0;
  size_t count = 0;
};

inline Summary summarise(std::vector<double> micros) {
  Summary s;
  s.count = micros.size();
  if (micros.empty()) return s;
  std::sort(micros.begin(), micros.end());
  // Rounds down without interpolating: of 10 sorted values, p50 takes index 5 and p99 index 9.
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
  s.p50us = at(0.50);
  s.p99us = at(0.99);
  double sum = 0;
  for (double v : micros) sum += v;
  s.meanUs = sum / micros.size();
  return s;
}

inline void print(const char* label, const Summary& s) {
  std::printf("%-34s n=%zu  p50 %8.1f us  p99 %8.1f us  mean %8.1f us\n", label, s.count, s.p50us, s.p99us, s.meanUs);
}

}  // namespace zqbench
