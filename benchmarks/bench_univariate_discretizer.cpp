// Training time of the univariate discretizer per criterion and column length, unlimited and
// with a 16-leaf budget: time per value, the share of the column sort, absolute/squared ratio.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench_data.hpp"
#include "common/radix_sort.hpp"
#include "discretizers/univariate_discretizer.hpp"

namespace {

using bench::Dataset;
using bench::makeDataset;

using Clock = std::chrono::steady_clock;

// Averages over the repeats, so one slow run raises the figure. The count must be positive because
// it is the divisor.
template <typename Fn>
double secondsPerRun(Fn fn, int repeats) {
  const auto start = Clock::now();
  for (int r = 0; r < repeats; ++r) fn();
  return std::chrono::duration<double>(Clock::now() - start).count() / repeats;
}

// The same sort the discretizer runs once: (value, column) entries by value, then column.
double sortSeconds(const qvx::FloatMatrix& X, int repeats) {
  // The time includes allocating and packing the entries as well as sorting them. They are rebuilt
  // in each repeat, because the sort works in place and a second run would otherwise get input
  // that is already ordered.
  return secondsPerRun(
      [&] {
        std::vector<std::uint64_t> entries(X.n_cols);
        for (arma::uword i = 0; i < X.n_cols; ++i) {
          // Value and column index share one 64-bit word, so the index travels with its value
          // through the sort.
          entries[i] = qvx::KeyIndexSorter::pack(X(0, i), static_cast<std::uint32_t>(i));
        }
        qvx::KeyIndexSorter().sortIndexOrdered(entries);
      },
      repeats);
}

template <typename Discretizer>
std::pair<double, std::uint32_t> classificationRun(const Dataset& d, std::uint32_t maxLeafNodes, int repeats) {
  // Written by the timed lambda and overwritten on each repeat, so the value returned comes from
  // the last one. The timing is a separate statement so that it has finished before leaves is read
  // for the pair.
  std::uint32_t leaves = 0;
  const double seconds = secondsPerRun(
      [&] {
        Discretizer discretizer;
        // The class count of 3 must match the labels makeDataset produces, which are 0, 1 and 2.
        // The empty weight row is what the heading calls unit weights.
        discretizer.train(d.X, qvx::IndexColumn{0}, d.labels, {3}, 1, 1e-7, 0, maxLeafNodes, qvx::WeightRow());
        leaves = discretizer.numLeaves();
      },
      repeats);
  return {seconds, leaves};
}

template <typename Discretizer>
std::pair<double, std::uint32_t> regressionRun(const Dataset& d, std::uint32_t maxLeafNodes, int repeats) {
  // Same scheme as classificationRun, but the regression train takes no class counts.
  std::uint32_t leaves = 0;
  const double seconds = secondsPerRun(
      [&] {
        Discretizer discretizer;
        discretizer.train(d.X, qvx::IndexColumn{0}, d.targets, 1, 1e-7, 0, maxLeafNodes, qvx::WeightRow());
        leaves = discretizer.numLeaves();
      },
      repeats);
  return {seconds, leaves};
}

}  // namespace

int main() {
  const auto begin = Clock::now();
  std::printf("Univariate discretizer training, minimum leaf size 1, minimum gain 1e-7, unit weights.\n"
              "sort share: time of the same (value, column) sort run on its own, over the training time.\n\n");
  std::printf("%-9s %-10s %-9s %9s %8s %12s %11s\n", "n", "leaves", "criterion", "seconds", "leaves", "ns/value",
              "sort share");
  for (const std::size_t n : {std::size_t{10000}, std::size_t{100000}, std::size_t{1000000}}) {
    const Dataset d = makeDataset(n, 42, 1);
    // Short columns are repeated more to steady the average: 20 runs at 10,000 values, 3 at
    // 100,000 and a single one at 1,000,000.
    const int repeats = n <= 10000 ? 20 : (n <= 100000 ? 3 : 1);
    // Measured once per size and used for both leaf budgets, as sorting the column does not depend
    // on the budget.
    const double sort = sortSeconds(d.X, repeats);
    for (const std::uint32_t maxLeafNodes : {0u, 16u}) {
      const std::string limit = maxLeafNodes == 0 ? "unlimited" : "16";
      struct Row {
        const char* criterion;
        std::pair<double, std::uint32_t> result;
      };
      // The training runs happen while this array is initialised, in the order written. The ratio
      // below picks squared and absolute by position, so rows 2 and 3 must keep their places.
      const Row rows[] = {
          {"gini", classificationRun<qvx::UnivariateClassificationDiscretizer<qvx::GiniSplitter>>(d, maxLeafNodes, repeats)},
          {"entropy",
           classificationRun<qvx::UnivariateClassificationDiscretizer<qvx::EntropySplitter>>(d, maxLeafNodes, repeats)},
          {"squared",
           regressionRun<qvx::UnivariateRegressionDiscretizer<qvx::SquaredErrorSplitter>>(d, maxLeafNodes, repeats)},
          {"absolute",
           regressionRun<qvx::UnivariateRegressionDiscretizer<qvx::AbsoluteErrorSplitter>>(d, maxLeafNodes, repeats)},
      };
      for (const Row& row : rows) {
        // Training 1,000,000 values in 0.05 s prints 50 ns/value; a sort of 0.01 s then shows as
        // 20%. The sort was timed on its own, so the share is an estimate and not a part measured
        // within training.
        std::printf("%-9zu %-10s %-9s %9.4f %8u %12.1f %10.1f%%\n", n, limit.c_str(), row.criterion,
                    row.result.first, row.result.second, 1e9 * row.result.first / static_cast<double>(n),
                    100.0 * sort / row.result.first);
      }
      std::printf("%-9zu %-10s absolute/squared ratio: %.2fx\n\n", n, limit.c_str(),
                  rows[3].result.first / rows[2].result.first);
    }
  }
  std::printf("total %.1f s\n", std::chrono::duration<double>(Clock::now() - begin).count());
  return 0;
}
