// Times one branch search over 1,000 bins (num_partitions 8) per criterion and absolute-error
// backend, and the cost of one coordinate-descent pass per bin move at k = 8.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "branching/branch_assignment_factory.hpp"
#include "branching/branch_search.hpp"
#include "common/random.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The class data holds 1000 * 20 = 20,000 samples and the regression data 1000 * 2 = 2,000. Both
// data sets, the discretizer's vectors and the per-pass averages take their sizes from these
// constants, so changing one rescales them together.
constexpr std::uint32_t kBins = 1000;
constexpr std::uint32_t kPartitions = 8;
constexpr std::uint32_t kClassSamplesPerBin = 20;
constexpr std::uint32_t kRegressionSamplesPerBin = 2;
constexpr std::uint32_t kClasses = 3;

// Reads a monotonic clock, so a change of the system time during a run cannot make an interval
// negative.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A trained discretizer whose bins are written directly: bin b holds samples b*s .. b*s + s - 1.
class SyntheticDiscretizer final : public qvx::ClassificationDiscretizer {
 public:
  // The labels pointer picks the mode: with labels the bins hold class weights, without them
  // targets must be non-null because the else branch dereferences it unchecked. The arrays need
  // kBins * samplesPerBin entries. They are read during construction and no pointer is kept, so
  // the caller may pass locals.
  SyntheticDiscretizer(std::uint32_t samplesPerBin, const std::vector<std::uint32_t>* labels,
                       const std::vector<float>* targets, const std::vector<float>& weights) {
    leafSamples_.resize(kBins);
    leafSampleCounts_.assign(kBins, samplesPerBin);
    leafWeights_.assign(kBins, 0.0);
    // Indexed by bin, then output (a single one here), then statistic: one summed weight per
    // class, or two slots for regression.
    leafStats_.assign(kBins, std::vector<qvx::OutputStats>(1, qvx::OutputStats(labels ? kClasses : 2, 0.0)));
    for (std::uint32_t b = 0; b < kBins; ++b) {
      for (std::uint32_t i = b * samplesPerBin; i < (b + 1) * samplesPerBin; ++i) {
        leafSamples_[b].push_back(i);
        leafWeights_[b] += weights[i];
        if (labels) {
          leafStats_[b][0][(*labels)[i]] += weights[i];
        } else {
          // Slot 0 sums w*y and slot 1 sums w*y*y; with the bin's weight they give the squared
          // error without the samples. Targets 3 and 5 at weight 1 store 8 and 34, so the error
          // around the mean is 34 - 8*8/2 = 2.
          leafStats_[b][0][0] += weights[i] * (*targets)[i];
          leafStats_[b][0][1] += weights[i] * (*targets)[i] * (*targets)[i];
        }
      }
    }
    // The leaf count is therefore 999 while the per-bin vectors keep 1,000 entries.
    numLeaves_ = kBins - 1;  // the last bin plays the reserved missing-value bin
    markTrained();
  }

  // Does nothing, as the constructor has already filled the bins; calling it leaves them as they
  // are.
  void train(const qvx::FloatMatrix&, const qvx::IndexColumn&, const qvx::LabelMatrix&,
             const std::vector<std::uint32_t>&, std::uint32_t, double, std::uint32_t, std::uint32_t,
             const qvx::WeightRow&) override {}
  // Fixed answers: this and binForValues report bin 0 whatever the input, and do not consult the
  // bins written by the constructor.
  void binSamples(const qvx::FloatMatrix& X, arma::Row<std::uint32_t>& out) const override { out.zeros(X.n_cols); }
  std::uint32_t binForValues(std::span<const float>) const override { return 0; }
  qvx::PlainRecord describe() const override { return {}; }
};

// Owns what the runs read. ysub and wsub list the regression samples by sample index; leafYs (bin,
// output, sample) and leafWs (bin, sample) hold the same values grouped by bin. The assignments in
// main receive pointers into it, so it must outlive them.
struct Data {
  std::unique_ptr<SyntheticDiscretizer> classification;
  std::unique_ptr<SyntheticDiscretizer> regression;
  qvx::FloatMatrix ysub;
  qvx::WeightRow wsub;
  std::vector<std::vector<std::vector<float>>> leafYs;
  std::vector<std::vector<float>> leafWs;
};

// The seed is fixed and both data sets draw from one generator, classification first. Adding or
// removing a draw in the first part therefore changes the regression data too, and timings before
// and after are no longer taken on the same input.
Data makeData() {
  qvx::Rng gen(2024);
  Data data;
  // A 64-bit draw shifted right by 11 keeps 53 bits, which a double holds exactly; scaling by
  // 2^-53 puts it in [0, 1).
  auto uniform = [&gen] { return static_cast<double>(gen() >> 11) * 0x1.0p-53; };

  // Classification: every bin leans to one class; a smooth drift over bins gives the search structure.
  const std::uint32_t nc = kBins * kClassSamplesPerBin;
  std::vector<std::uint32_t> labels(nc);
  std::vector<float> classWeights(nc);
  for (std::uint32_t b = 0; b < kBins; ++b) {
    const auto lean = static_cast<std::uint32_t>(qvx::uniformBelow(gen, kClasses));
    for (std::uint32_t i = b * kClassSamplesPerBin; i < (b + 1) * kClassSamplesPerBin; ++i) {
      // The fallback draw can land on the lean class again, so a label matches it with probability
      // 0.6 + 0.4/3, about 0.73.
      labels[i] = uniform() < 0.6 ? lean : static_cast<std::uint32_t>(qvx::uniformBelow(gen, kClasses));
      // Weights lie between 0.5 and 1.5, so no sample has zero weight and sums of weights differ
      // from sample counts.
      classWeights[i] = static_cast<float>(0.5 + uniform());
    }
  }
  data.classification = std::make_unique<SyntheticDiscretizer>(kClassSamplesPerBin, &labels, nullptr, classWeights);

  // Regression: a per-bin level plus noise.
  const std::uint32_t nr = kBins * kRegressionSamplesPerBin;
  std::vector<float> targets(nr), weights(nr);
  data.ysub.set_size(1, nr);
  data.wsub.set_size(nr);
  for (std::uint32_t b = 0; b < kBins; ++b) {
    const double level = 10.0 * uniform();
    for (std::uint32_t i = b * kRegressionSamplesPerBin; i < (b + 1) * kRegressionSamplesPerBin; ++i) {
      targets[i] = static_cast<float>(level + uniform());
      weights[i] = static_cast<float>(0.5 + uniform());
      // Same values as targets and weights, so the absolute-error search sees the samples that the
      // bin statistics were summed from.
      data.ysub(0, i) = targets[i];
      data.wsub(i) = weights[i];
    }
  }
  data.regression = std::make_unique<SyntheticDiscretizer>(kRegressionSamplesPerBin, nullptr, &targets, weights);
  data.leafYs.resize(kBins, std::vector<std::vector<float>>(1));
  data.leafWs.resize(kBins);
  for (std::uint32_t b = 0; b < kBins; ++b) {
    for (std::uint32_t i = b * kRegressionSamplesPerBin; i < (b + 1) * kRegressionSamplesPerBin; ++i) {
      // Targets and weights are appended in the same sample order, so position j in one belongs to
      // position j in the other.
      data.leafYs[b][0].push_back(targets[i]);
      data.leafWs[b].push_back(weights[i]);
    }
  }
  return data;
}

// One coordinate-descent pass in bin order at k = 8: per bin, remove it, try the 7 other
// partitions (add, objective, remove), put it back. Returns seconds per pass.
double secondsPerPass(qvx::BranchAssignment& ba) {
  const auto start = Clock::now();
  int passes = 0;
  // The volatile write makes each objective an observable result; without it the compiler could
  // drop the calls being timed.
  volatile double sink = 0.0;
  do {
    for (std::uint32_t bin = 0; bin < kBins; ++bin) {
      // Read before the bin is removed, because the loop needs it to skip the home partition and
      // the last addLeaf to restore it.
      const std::uint32_t current = ba.assignments[bin];
      ba.removeLeaf(bin);
      for (std::uint32_t p = 0; p < kPartitions; ++p) {
        if (p == current) continue;
        ba.addLeaf(bin, p);
        sink = sink + ba.objective();
        ba.removeLeaf(bin);
      }
      // Restoring the bin leaves the partition membership as it was, so later passes start from
      // the same grouping and can be averaged.
      ba.addLeaf(bin, current);
    }
    ++passes;
  } while (secondsSince(start) < 0.05);
  // The loop tests the time after a whole pass, so at least one pass runs and the divisor is not
  // zero. Passes of 20 ms stop after the third, at 60 ms.
  return secondsSince(start) / passes;
}

struct Run {
  const char* name;
  qvx::Criterion criterion;
  qvx::MaeBackend backend;  // for absolute error
};

}  // namespace

int main() {
  Data data = makeData();
  const Run runs[] = {
      {"Gini", qvx::Criterion::Gini, qvx::MaeBackend::MergedLists},
      {"Entropy", qvx::Criterion::Entropy, qvx::MaeBackend::MergedLists},
      {"SquaredError", qvx::Criterion::SquaredError, qvx::MaeBackend::MergedLists},
      {"AbsoluteError (merged lists)", qvx::Criterion::AbsoluteError, qvx::MaeBackend::MergedLists},
      {"AbsoluteError (sort)", qvx::Criterion::AbsoluteError, qvx::MaeBackend::Sort},
      {"AbsoluteError (bst)", qvx::Criterion::AbsoluteError, qvx::MaeBackend::Bst},
  };
  const qvx::GrowthLimits limits{1, 0.0, 0, 0, 0.0};
  const qvx::CoordinateDescentSettings descent{2, 1, true};
  std::printf("branch search: %u bins, num_partitions %u, maxIters %u, patience %u\n", kBins, kPartitions,
              descent.maxIters, descent.patience);
  std::printf("%-30s %12s %6s %12s %14s %14s\n", "criterion", "search [ms]", "k", "objective", "pass/bin [us]",
              "move [ns]");
  for (const Run& run : runs) {
    const qvx::AbsoluteErrorSettings absoluteErrorSettings{/*refine=*/true, run.backend};
    const bool classification = run.criterion == qvx::Criterion::Gini || run.criterion == qvx::Criterion::Entropy;
    const bool absoluteError = run.criterion == qvx::Criterion::AbsoluteError;
    // Gini and Entropy use the class bins; both error criteria share the regression bins, so their
    // timings refer to the same samples.
    const qvx::InnerDiscretizer& d = classification ? *data.classification : *data.regression;
    const std::uint32_t numSamples = classification ? kBins * kClassSamplesPerBin : kBins * kRegressionSamplesPerBin;

    // Seeded afresh for each row, so no criterion's random stream depends on how many draws the
    // rows before it used.
    qvx::Rng rng(42);
    qvx::ShapeBranchAssignmentSearchResult result;
    const auto start = Clock::now();
    qvx::searchShapeBranchAssignmentFromDiscretizer(
        result, d, run.criterion, 1e9, kPartitions, limits, descent, qvx::kEpsilon, rng, classification, {kClasses}, 1,
        absoluteError ? &data.ysub : nullptr, absoluteError ? &data.wsub : nullptr, numSamples, true, nullptr,
        absoluteErrorSettings);
    const double searchSeconds = secondsSince(start);

    std::vector<std::uint32_t> assignments(kBins);
    // Round robin puts 1000 / 8 = 125 bins in each partition. The pass timing starts from this
    // layout and not from the search result, so its starting point is the same for each row.
    for (std::uint32_t b = 0; b < kBins; ++b) assignments[b] = b % kPartitions;
    // Stays empty: absolute error works from the samples in leafYs and leafWs, so it gets no
    // per-bin statistics.
    const std::vector<std::vector<double>> flat;
    std::unique_ptr<qvx::BranchAssignment> ba =
        absoluteError ? qvx::makeBranchAssignment(run.criterion, assignments, kPartitions, flat, d.leafWeights(),
                                                  d.leafSampleCounts(), &data.leafYs, &data.leafWs, run.backend)
                      : qvx::makeBranchAssignment(run.criterion, assignments, kPartitions, d.leafStats(),
                                                  d.leafWeights(), d.leafSampleCounts(), {kClasses}, 1);
    const double pass = secondsPerPass(*ba);
    // The pass time is divided by bins, then by bins times the 7 candidate partitions. A pass of 7
    // ms prints 7 us per bin and 1000 ns per move; the move figure also carries a seventh of the
    // bin's own removal and return.
    std::printf("%-30s %12.2f %6u %12.6f %14.3f %14.1f\n", run.name, searchSeconds * 1e3, result.numPartitions,
                result.score, pass / kBins * 1e6, pass / (kBins * (kPartitions - 1)) * 1e9);
  }
  return 0;
}
