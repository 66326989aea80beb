// The environment switches of QuorvexTrees' absolute-error search, read in one place.
#include "common/estimator_options.hpp"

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

}  // namespace qvx
