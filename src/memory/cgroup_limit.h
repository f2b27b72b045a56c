// The memory limit of the process's own control group, for the memory rule
// (vesk/memory.h). Rooted at parameters, so that a test can lay out a tree
// of its own.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::detail {

// The smallest memory limit on the way from the process's control group (as
// procRoot/self/cgroup names it) up to the hierarchy's top: memory.max of
// the unified hierarchy (cgroupRoot, or cgroupRoot/unified beside v1
// controllers) and memory.limit_in_bytes of the v1 memory controller
// (cgroupRoot/memory). A level missing from the tree (a container that sees
// its own group as the top) is passed over. UINT64_MAX when no level sets one.
std::uint64_t cgroupMemoryLimitBytes(const std::string& procRoot, const std::string& cgroupRoot);

}  // namespace vesk::detail
