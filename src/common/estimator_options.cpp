// The environment switches of QuorvexTrees' absolute-error search, read in one place, and the
// inner minimum leaf size of a node under the node-relative limits.
#include "common/estimator_options.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qvx {

AbsoluteErrorSettings absoluteErrorSettingsFromEnvironment() {
  AbsoluteErrorSettings settings;
  if (const char* refine = std::getenv("QVXLEARN_MAE_CD")) {
    settings.refine = std::strcmp(refine, "1") == 0 || std::strcmp(refine, "true") == 0 ||
                      std::strcmp(refine, "TRUE") == 0 || std::strcmp(refine, "yes") == 0;
  }
  // Any other value, the empty string and the all-capitals forms included, keeps the default.
  if (const char* backend = std::getenv("QVXLEARN_MAE_BACKEND")) {
    if (std::strcmp(backend, "sort") == 0 || std::strcmp(backend, "Sort") == 0) settings.backend = MaeBackend::Sort;
    if (std::strcmp(backend, "bst") == 0 || std::strcmp(backend, "Bst") == 0) settings.backend = MaeBackend::Bst;
  }
  return settings;
}

std::uint32_t innerMinLeafSizeForNode(std::uint32_t fixedMinimum, const NodeRelativeLimits& limits,
                                      std::uint64_t nodeSamples) {
  const auto share = [nodeSamples](double fraction) {
    // Clamped before narrowing: the count never exceeds the node's samples, themselves 32-bit.
    const double count = std::ceil(fraction * static_cast<double>(nodeSamples));
    return static_cast<std::uint32_t>(std::min(count, 4294967295.0));
  };
  std::uint32_t minimum = fixedMinimum;
  if (limits.smallNodeFraction > 0.0) minimum = std::min(minimum, std::max(1u, share(limits.smallNodeFraction)));
  if (limits.minBinFraction > 0.0) minimum = std::max(minimum, share(limits.minBinFraction));
  return minimum;
}

}  // namespace qvx
