// Facts about how the tests themselves were built and what they run on.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vesk_test {

// The address sanitizer reserves far more address space than a run maps, so
// tests under an address-space limit skip themselves in such a build.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// The reference cases of DATA/golden/cases.txt, one {input, count, weight,
// folder} per line; blank lines and '#' comments are skipped.
inline std::vector<std::vector<std::string>> goldenCases(const std::string& data) {
    std::vector<std::vector<std::string>> cases;
    std::ifstream list(data + "/golden/cases.txt");
    std::string line;
    while (std::getline(list, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::vector<std::string> f(4);
        fields >> f[0] >> f[1] >> f[2] >> f[3];
        cases.push_back(f);
    }
    return cases;
}

}  // namespace vesk_test
