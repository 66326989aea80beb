// Cost of a pair discretizer against a univariate one trained on the same node, per criterion and
// node size: one split (a leaf budget of 2), a 16-leaf best-first tree and an unlimited tree.
// The ratio (pair time / univariate time) should stay flat as the node grows.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bench_data.hpp"
#include "discretizers/pair_discretizer.hpp"
#include "discretizers/univariate_discretizer.hpp"

namespace {

using bench::Dataset;
using bench::makeDataset;

using Clock = std::chrono::steady_clock;

// The index names a feature of the dataset, which is a row of d.X because the matrix stores
// samples as columns.
qvx::FeatureInfo continuous(std::uint32_t column) {
  qvx::FeatureInfo f;
  f.kind = 0;
  f.columns = qvx::IndexColumn{column};
  return f;
}

// Best of `repeats` runs, so that other work on the machine inflates no figure.
template <typename Fn>
double bestSeconds(Fn fn, int repeats) {
  // Starting at infinity lets the first run set the figure; with zero repeats infinity would be
  // returned.
  double best = std::numeric_limits<double>::infinity();
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

struct Timing {
  double univariate = 0.0;
  double pair = 0.0;
};

// Trains both discretizers on the same dataset and budget. Names other than "gini" and "absolute"
// fall through to squared error, so a new criterion needs its own branch here.
Timing timeCriterion(const std::string& criterion, const Dataset& d, std::uint32_t maxLeafNodes, int repeats) {
  const qvx::IndexColumn one{0};
  const qvx::IndexColumn two{0, 1};
  // Left empty instead of filled with ones; it is what the runs reported as unit weights pass to
  // train.
  const qvx::WeightRow unitWeights;
  Timing t;
  if (criterion == "gini") {
    t.univariate = bestSeconds(
        [&] {
          // Built inside the lambda so that each repeat trains a fresh object; its construction
          // and destruction count towards the time, as they do for the pair.
          qvx::UnivariateClassificationDiscretizer<qvx::GiniSplitter> u;
          u.train(d.X, one, d.labels, {3}, 1, 1e-7, 0, maxLeafNodes, unitWeights);
        },
        repeats);
    t.pair = bestSeconds(
        [&] {
          // The two axes name columns 0 and 1, matching the index list given to train.
          qvx::PairClassificationDiscretizer p(qvx::Criterion::Gini, continuous(0), continuous(1));
          p.train(d.X, two, d.labels, {3}, 1, 1e-7, 0, maxLeafNodes, unitWeights);
        },
        repeats);
  } else {
    const bool absolute = criterion == "absolute";
    t.univariate = bestSeconds(
        [&] {
          // The univariate splitter is a template argument, so the run-time choice needs two
          // instantiations; the pair takes the criterion as a constructor value.
          if (absolute) {
            qvx::UnivariateRegressionDiscretizer<qvx::AbsoluteErrorSplitter> u;
            u.train(d.X, one, d.targets, 1, 1e-7, 0, maxLeafNodes, unitWeights);
          } else {
            qvx::UnivariateRegressionDiscretizer<qvx::SquaredErrorSplitter> u;
            u.train(d.X, one, d.targets, 1, 1e-7, 0, maxLeafNodes, unitWeights);
          }
        },
        repeats);
    t.pair = bestSeconds(
        [&] {
          qvx::PairRegressionDiscretizer p(absolute ? qvx::Criterion::AbsoluteError : qvx::Criterion::SquaredError,
                                           continuous(0), continuous(1));
          p.train(d.X, two, d.targets, 1, 1e-7, 0, maxLeafNodes, unitWeights);
        },
        repeats);
  }
  return t;
}

}  // namespace

// Arguments: "--quick" runs the one-split rows only.
int main(int argc, char** argv) {
  // Looks at the first argument alone; in other positions the flag has no effect.
  const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
  const auto begin = Clock::now();
  std::printf("Pair discretizer (two continuous axes, 5%% missing on the second) against a univariate\n"
              "discretizer on the first axis, same node, minimum leaf size 1, unit weights, best of 5.\n"
              "ratio = pair seconds / univariate seconds.\n\n");
  std::printf("%-8s %-10s %-9s %12s %12s %9s\n", "rows", "leaves", "criterion", "univariate s", "pair s", "ratio");
  // A budget of 2 leaves means one split. The full run adds 16 and then 0, which stands for no
  // limit.
  std::vector<std::uint32_t> budgets{2};
  if (!quick) {
    budgets.push_back(16);
    budgets.push_back(0);
  }
  for (const std::uint32_t maxLeafNodes : budgets) {
    for (const std::size_t n : {std::size_t{1000}, std::size_t{2000}, std::size_t{4000}, std::size_t{8000}}) {
      // Built outside the timers and shared by the three criteria. The seed is the same for each
      // size and values are drawn row by row, so the 1,000-row node is the first part of the
      // 2,000-row one and the ratios compare growth of the same data.
      const Dataset d = makeDataset(n, 7, 2, 0.05f);
      const std::string limit = maxLeafNodes == 0 ? "unlimited" : std::to_string(maxLeafNodes);
      for (const char* criterion : {"gini", "squared", "absolute"}) {
        const Timing t = timeCriterion(criterion, d, maxLeafNodes, 5);
        std::printf("%-8zu %-10s %-9s %12.6f %12.6f %9.1f\n", n, limit.c_str(), criterion, t.univariate, t.pair,
                    t.pair / t.univariate);
        // Shows each row as soon as it is measured, even when output goes to a pipe or file and
        // would otherwise wait in a buffer.
        std::fflush(stdout);
      }
    }
    std::printf("\n");
  }
  std::printf("total %.1f s\n", std::chrono::duration<double>(Clock::now() - begin).count());
  return 0;
}
