#include "vesk/memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "memory/cgroup_limit.h"
#include "vesk/Vesk.h"

namespace vesk {

namespace {

std::uint64_t readLimitFile(const std::string& path) {
    std::ifstream in(path);
    unsigned long long value = 0;
    if (in >> value) return value;
    return UINT64_MAX;  // "max" or no such file: no limit
}

// The smallest limit in file at group and at every group above it, under hierarchy.
std::uint64_t smallestLimitUpFrom(const std::string& hierarchy, std::string group, const char* file) {
    // For group "/a/b" the loop reads the file under "/a/b", then "/a", then the hierarchy's own
    // top, where group is empty and the walk ends. A parent can be stricter than its child, so it
    // does not stop at the first limit found.
    std::uint64_t limit = UINT64_MAX;
    while (true) {
        limit = std::min(limit, readLimitFile(hierarchy + group + "/" + file));
        const std::size_t slash = group.rfind('/');
        if (slash == std::string::npos || group.empty()) return limit;
        group.erase(slash);
    }
}

// Compares whole names between commas, so "memory" is found in "cpu,memory" but not in a longer
// name that merely contains it.
bool listsController(const std::string& controllers, const std::string& wanted) {
    std::size_t begin = 0;
    while (begin <= controllers.size()) {
        std::size_t end = controllers.find(',', begin);
        if (end == std::string::npos) end = controllers.size();
        if (controllers.compare(begin, end - begin, wanted) == 0) return true;
        begin = end + 1;
    }
    return false;
}

// The first field of statm is the total mapped size in pages. When it can't be read the result is
// 0, and the caller then counts the whole address-space limit as free.
std::uint64_t mappedBytes() {
    std::ifstream in("/proc/self/statm");
    unsigned long long pages = 0;
    if (!(in >> pages)) return 0;
    return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

namespace detail {

std::uint64_t cgroupMemoryLimitBytes(const std::string& procRoot, const std::string& cgroupRoot) {
    std::ifstream groups(procRoot + "/self/cgroup");
    std::uint64_t limit = UINT64_MAX;
    std::string line;
    // Each line is "ID:CONTROLLERS:PATH"; the unified hierarchy's is "0::PATH".
    while (std::getline(groups, line)) {
        const std::size_t first = line.find(':');
        // Only the first two colons separate fields; a later one stays part of the group's path.
        // Lines with fewer are skipped.
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        std::string group = line.substr(second + 1);
        // The root group "/" becomes empty, so that appending "/" and the file name gives a single
        // slash and the upward walk ends after one read.
        if (!group.empty() && group.back() == '/') group.pop_back();
        if (line.compare(0, first, "0") == 0 && controllers.empty()) {
            limit = std::min(limit, smallestLimitUpFrom(cgroupRoot, group, "memory.max"));
            limit = std::min(limit, smallestLimitUpFrom(cgroupRoot + "/unified", group, "memory.max"));
        } else if (listsController(controllers, "memory")) {
            limit =
                std::min(limit, smallestLimitUpFrom(cgroupRoot + "/memory", group, "memory.limit_in_bytes"));
        }
    }
    return limit;
}

}  // namespace detail

std::uint64_t availableMemoryBytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 for a value it can't give, which must not be cast to a huge unsigned
    // number.
    std::uint64_t limit = pages > 0 && pageSize > 0
                              ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize)
                              : UINT64_MAX;
    // Under an address-space limit only what the process has not mapped yet
    // (its libraries take a good part) is left for the run.
    struct rlimit addressSpace;
    if (getrlimit(RLIMIT_AS, &addressSpace) == 0 && addressSpace.rlim_cur != RLIM_INFINITY) {
        const std::uint64_t mapped = mappedBytes();
        const std::uint64_t cap = addressSpace.rlim_cur;
        // Both values are unsigned, so a process already at or over its limit gets 0 instead of a
        // difference that wraps round.
        limit = std::min(limit, cap > mapped ? cap - mapped : 0);
    }
    // A container's memory limit ends the run as surely as the machine's does.
    // Read in the process's own group and every group above it, where a
    // batch scheduler or a service manager sets it.
    limit = std::min(limit, detail::cgroupMemoryLimitBytes("/proc", "/sys/fs/cgroup"));
    return limit;
}

bool imageFitsInMemory(const ImageSize& size, const std::uint64_t limitBytes) {
    // With both sides below 2^32 the product fits in 64 bits, so this test has to come before the
    // multiplication.
    if (size.width > UINT32_MAX || size.height > UINT32_MAX) return false;
    const std::uint64_t pixels = size.width * size.height;
    return pixels <= static_cast<std::uint64_t>(INT_MAX) && pixels * kPeakBytesPerPixel <= limitBytes;
}

// The number of grid seeds for this size and superpixel request. It throws std::invalid_argument
// on a request below 1 or too many pixels, and gives 0 for an empty image.
std::uint64_t seedCountFor(const ImageSize& size, const int superpixels) {
    if (superpixels < 1) throw std::invalid_argument("seedCountFor: superpixels must be at least 1");
    if (size.width > UINT32_MAX || size.height > UINT32_MAX ||
        size.width * size.height > static_cast<std::uint64_t>(INT_MAX))
        throw std::invalid_argument("seedCountFor: more than 2147483647 pixels");
    const std::uint64_t pixels = size.width * size.height;
    if (pixels == 0) return 0;
    // As the engine lays its grid: strips of the interval, rounded half up.
    const double step = Vesk::ComputeGridStep(static_cast<int>(pixels), superpixels);
    const auto strips = [step](const std::uint64_t side) {
        // With a step of 10, a side of 24 gives 2 strips and a side of 25 gives 3; a side under
        // half a step gives 0.
        return static_cast<std::uint64_t>(static_cast<double>(side) / step + 0.5);
    };
    return strips(size.width) * strips(size.height);
}

// The calling thread is not charged as a worker, so one thread adds nothing for workers and four
// threads add three. seedCountFor has to run first, as it throws on sizes whose products would be
// too large.
std::uint64_t estimatedRunBytes(const ImageSize& size, const int superpixels, const int threads) {
    if (threads < 1) throw std::invalid_argument("estimatedRunBytes: threads must be at least 1");
    const std::uint64_t seeds = seedCountFor(size, superpixels);
    return size.width * size.height * kPeakBytesPerPixel + seeds * kPeakBytesPerSeed +
           static_cast<std::uint64_t>(threads - 1) * kBytesPerWorkerThread + kFixedRunBytes;
}

// The largest thread count, up to the one asked for, whose estimate stays within limitBytes; 0
// means that even a single thread does not fit.
int threadsWithinMemory(const ImageSize& size, const int superpixels, const int threads,
                        const std::uint64_t limitBytes) {
    const std::uint64_t one = estimatedRunBytes(size, superpixels, 1);
    if (threads < 1) throw std::invalid_argument("threadsWithinMemory: threads must be at least 1");
    if (one > limitBytes) return 0;
    // What is left after a single-threaded run is divided among extra workers: room for two and a
    // half of them gives 2, hence 3 threads when 8 are asked for.
    const std::uint64_t workers = (limitBytes - one) / kBytesPerWorkerThread;
    return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(threads), workers + 1));
}

std::string imageTooLargeMessage(const std::string& image_name, const ImageSize& size,
                                 const std::uint64_t limitBytes) {
    // When a side is too long to multiply, 0 is passed as the need. It is never printed, because
    // the overload below then picks the text without memory figures.
    const bool countable = size.width <= UINT32_MAX && size.height <= UINT32_MAX;
    return imageTooLargeMessage(image_name, size,
                                countable ? size.width * size.height * kPeakBytesPerPixel : 0, limitBytes);
}

std::string imageTooLargeMessage(const std::string& image_name, const ImageSize& size,
                                 const std::uint64_t neededBytes, const std::uint64_t limitBytes) {
    const unsigned long long width = size.width;
    const unsigned long long height = size.height;
    // Holds only the fixed wording and up to four 64-bit numbers; the image name, of any length,
    // is joined on afterwards.
    char text[160];
    if (size.width > UINT32_MAX || size.height > UINT32_MAX ||
        size.width * size.height > static_cast<std::uint64_t>(INT_MAX)) {
        std::snprintf(text, sizeof text, " is too large (%llu x %llu pixels)", width, height);
    } else {
        const unsigned long long mebibyte = 1ULL << 20;
        std::snprintf(text, sizeof text,
                      " is too large (%llu x %llu pixels need about %llu MiB, %llu MiB available)", width,
                      height, static_cast<unsigned long long>(neededBytes) / mebibyte,
                      static_cast<unsigned long long>(limitBytes) / mebibyte);
    }
    return "Error : image " + image_name + text;
}

bool parseMemorySize(const std::string& text, std::uint64_t& bytes) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') digits++;
    if (digits == 0 || digits > 20) return false;
    std::string unit = text.substr(digits);
    for (char& c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    int shift = 0;
    if (!unit.empty()) {
        const std::string units = "KMGT";
        const std::size_t at = units.find(unit[0]);
        const std::string rest = unit.substr(1);
        if (at == std::string::npos || !(rest.empty() || rest == "B" || rest == "IB")) return false;
        shift = 10 * static_cast<int>(at + 1);
    }
    errno = 0;
    const unsigned long long number = std::strtoull(text.substr(0, digits).c_str(), nullptr, 10);
    if (errno == ERANGE || number == 0 || number > (UINT64_MAX >> shift)) return false;
    bytes = static_cast<std::uint64_t>(number) << shift;
    return true;
}

}  // namespace vesk
