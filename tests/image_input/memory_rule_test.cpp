// The memory rule's reading of control-group limits, on fake /proc and
// /sys/fs/cgroup trees laid out in a scratch directory.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "memory/cgroup_limit.h"
#include "support/scratch_dir.h"
#include "vesk/memory.h"

namespace {

namespace fs = std::filesystem;

// Checks that the limit reported for a process is the smallest one set on its own control group or
// a group above it, with cgroup v1, v2 or both mounted. Each table row gives the text of the
// process's cgroup file, the limit files and the expected bytes. The test lays them out as two
// small trees in a fresh scratch directory and hands both roots to cgroupMemoryLimitBytes.
// UINT64_MAX stands for no limit.
struct CgroupCase {
    const char* name;
    std::string selfCgroup;                                  // the process's /proc/self/cgroup
    std::vector<std::pair<std::string, std::string>> files;  // below the cgroup root
    std::uint64_t limit;
};

TEST(MemoryRule, TheSmallestLimitFromTheOwnGroupUpCounts) {
    // This is 2^63 less 4096, a plain number that v1 reports where v2 would say "max".
    const std::string v1Unlimited = "9223372036854771712";
    const std::vector<CgroupCase> cases = {
        {"v2: the own group's limit",
         "0::/slurm/job_7/step_0\n",
         {{"memory.max", "max"},
          {"slurm/memory.max", "max"},
          {"slurm/job_7/memory.max", "max"},
          {"slurm/job_7/step_0/memory.max", "1000000"}},
         1000000},
        {"v2: a parent's limit below the own one",
         "0::/system.slice/batch.service\n",
         {{"system.slice/memory.max", "2000000"}, {"system.slice/batch.service/memory.max", "3000000"}},
         2000000},
        {"v2: no limit anywhere", "0::/user.slice\n", {{"user.slice/memory.max", "max"}}, UINT64_MAX},
        {"v2: a container sees its own group as the top",
         "0::/docker/abc\n",
         {{"memory.max", "4000000"}},
         4000000},
        {"v1: the memory controller among others",
         "5:cpu,cpuacct:/job\n4:memory:/slurm/uid_0/job_9\n0::/\n",
         {{"memory/memory.limit_in_bytes", v1Unlimited},
          {"memory/slurm/memory.limit_in_bytes", v1Unlimited},
          {"memory/slurm/uid_0/job_9/memory.limit_in_bytes", "5000000"},
          {"cpu/job/memory.limit_in_bytes", "10"}},
         5000000},
        {"hybrid: v1 memory and v2 beside it",
         "4:memory:/a\n0::/b\n",
         {{"memory/a/memory.limit_in_bytes", "7000000"}, {"unified/b/memory.max", "6000000"}},
         6000000},
        {"no control groups", "", {}, UINT64_MAX},
    };
    for (const CgroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        vesk_test::ScratchDir scratch;
        fs::create_directories(scratch.path("proc/self"));
        // An empty text leaves the file absent, not empty, which is how the last row plays a
        // system without control groups.
        if (!c.selfCgroup.empty()) vesk_test::writeFile(scratch.path("proc/self/cgroup"), c.selfCgroup);
        for (const auto& file : c.files) {
            const fs::path path = scratch.path("cgroup/" + file.first);
            // A group with no limit file still gets its directory when something lies below it,
            // like uid_0 in the v1 row.
            fs::create_directories(path.parent_path());
            vesk_test::writeFile(path, file.second + "\n");
        }
        EXPECT_EQ(vesk::detail::cgroupMemoryLimitBytes(scratch.path("proc"), scratch.path("cgroup")),
                  c.limit);
    }
}

TEST(MemoryRule, MemorySizesReadAsPeopleWriteThem) {
    const std::vector<std::pair<std::string, std::uint64_t>> taken = {
        {"1", 1},
        {"1073741824", std::uint64_t{1} << 30},
        {"512k", std::uint64_t{512} << 10},
        {"512M", std::uint64_t{512} << 20},
        {"512MiB", std::uint64_t{512} << 20},
        {"4G", std::uint64_t{4} << 30},
        {"4gb", std::uint64_t{4} << 30},
        {"2T", std::uint64_t{2} << 40},
        {"16777215T", std::uint64_t{16777215} << 40},
        {"18446744073709551615", UINT64_MAX},
    };
    for (const auto& [text, bytes] : taken) {
        std::uint64_t read = 0;
        EXPECT_TRUE(vesk::parseMemorySize(text, read)) << text;
        EXPECT_EQ(read, bytes) << text;
    }
    for (const std::string text : {"", "0", "0G", "G", "-4G", "4 G", " 4G", "4G ", "4X", "4GiBs", "4.5G",
                                   "1e9", "16777216T", "18446744073709551616", "4Gi"}) {
        std::uint64_t read = 7;
        EXPECT_FALSE(vesk::parseMemorySize(text, read)) << text;
        EXPECT_EQ(read, 7u) << text;
    }
}

}  // namespace
