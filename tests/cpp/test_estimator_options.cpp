// absoluteErrorSettingsFromEnvironment: the values of QVXLEARN_MAE_CD and QVXLEARN_MAE_BACKEND
// that switch refinement on and choose each backend; every other value keeps the default.
#include <gtest/gtest.h>

#include <string>

#include "common/estimator_options.hpp"
#include "support/scoped_env.hpp"

namespace qvx {
namespace {

TEST(AbsoluteErrorSettingsFromEnvironment, RefinementOnlyForTheExactEnablingValues) {
  struct Case {
    const char* value;  // nullptr = unset
    bool refine;
  };
  const Case cases[] = {{nullptr, false}, {"", false},    {"True", false}, {"0", false}, {"yes ", false},
                        {"1", true},      {"true", true}, {"TRUE", true},  {"yes", true}};
  ScopedEnv backend("QVXLEARN_MAE_BACKEND", nullptr);
  for (const Case& c : cases) {
    ScopedEnv env("QVXLEARN_MAE_CD", c.value);
    const AbsoluteErrorSettings settings = absoluteErrorSettingsFromEnvironment();
    const std::string where = c.value ? std::string("\"") + c.value + "\"" : "unset";
    EXPECT_EQ(settings.refine, c.refine) << where;
    EXPECT_EQ(settings.backend, MaeBackend::MergedLists) << where;
  }
}

TEST(AbsoluteErrorSettingsFromEnvironment, BackendByExactCaseSensitiveName) {
  struct Case {
    const char* value;  // nullptr = unset
    MaeBackend backend;
  };
  const Case cases[] = {{nullptr, MaeBackend::MergedLists}, {"", MaeBackend::MergedLists},
                        {"sort", MaeBackend::Sort},         {"Sort", MaeBackend::Sort},
                        {"SORT", MaeBackend::MergedLists},  {"bst", MaeBackend::Bst},
                        {"Bst", MaeBackend::Bst},           {"BST", MaeBackend::MergedLists},
                        {"sort ", MaeBackend::MergedLists}, {"tree", MaeBackend::MergedLists}};
  ScopedEnv refine("QVXLEARN_MAE_CD", "1");
  for (const Case& c : cases) {
    ScopedEnv env("QVXLEARN_MAE_BACKEND", c.value);
    const AbsoluteErrorSettings settings = absoluteErrorSettingsFromEnvironment();
    const std::string where = c.value ? std::string("\"") + c.value + "\"" : "unset";
    EXPECT_EQ(settings.backend, c.backend) << where;
    EXPECT_TRUE(settings.refine) << where;
  }
}

}  // namespace
}  // namespace qvx
