// The refinement step of the branch search: randomised coordinate descent that moves one bin at
// a time to the partition that lowers the objective most.
#pragma once

#include <cstdint>
#include <vector>

#include "branching/branch_assignment.hpp"
#include "common/fit_control.hpp"
#include "common/random.hpp"

namespace qvx {

// Passes over the bins in a shuffled order until `patience` passes change nothing or `maxIters`
// passes ran; a held-out last bin is placed once at the end. `order` is scratch reused across
// calls. Every pass draws one shuffle from `rng`.
void coordinateDescent(BranchAssignment& assignment, Rng& rng, std::uint32_t maxIters, std::uint32_t patience,
                       bool holdOutLastBin, std::vector<std::uint32_t>& order, StopPoller& stop);

}  // namespace qvx
