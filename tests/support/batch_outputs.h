// Reads back what the batch tool writes: label files and summary tables.
#pragma once

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace vesk_test {

// A BASE.dat file: the labels as native 32-bit integers.
inline std::vector<int> readLabels(const std::string& path) {
    const std::string bytes = readFile(path);
    std::vector<int> labels(bytes.size() / sizeof(int));
    if (!labels.empty()) std::memcpy(labels.data(), bytes.data(), labels.size() * sizeof(int));
    return labels;
}

// A summary's rows; a quoted field may hold commas and doubled quotes.
inline std::vector<std::vector<std::string>> readCsv(const std::string& path) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(readFile(path));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields(1);
        bool quoted = false;
        for (std::size_t i = 0; i < line.size(); i++) {
            const char c = line[i];
            if (c == '"' && quoted && i + 1 < line.size() && line[i + 1] == '"')
                fields.back() += line[++i];
            else if (c == '"')
                quoted = !quoted;
            else if (c == ',' && !quoted)
                fields.emplace_back();
            else
                fields.back() += c;
        }
        rows.push_back(fields);
    }
    return rows;
}

}  // namespace vesk_test
