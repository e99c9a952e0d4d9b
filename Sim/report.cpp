/*
 * Collects a command's facts and checks and prints them at the end as JSON or text. Check records
 * every result but keeps failures in a second list, and that list alone decides Passed and the
 * exit status that Finish returns.
 */
#include "report.h"

#include <algorithm>

namespace kvmdsim {

std::string Seconds(int64_t time) {
    char text[32];
    // 15,000,000 units print as "1.500 s".
    std::snprintf(text, sizeof(text), "%.3f s", double(time) / 1e7);
    return text;
}

void Report::Table(const std::vector<std::vector<std::string>>& rows) const {
    if (json_ || rows.empty()) return;
    std::vector<size_t> widths;
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            // Rows may differ in length; the widths grow to the longest row, so the second pass
            // can index them for any cell.
            if (widths.size() <= i) widths.push_back(0);
            widths[i] = std::max(widths[i], row[i].size());
        }
    for (const auto& row : rows) {
        std::string line = "  ";
        for (size_t i = 0; i < row.size(); ++i) {
            std::string cell = row[i];
            // The first column reads left to right, numbers line up on the right.
            if (i == 0)
                cell.resize(widths[i], ' ');
            else
                cell.insert(0, widths[i] - cell.size(), ' ');
            line += cell + (i + 1 < row.size() ? "  " : "");
        }
        std::puts(line.c_str());
    }
}

void Report::Check(const std::string& name, bool passed, const std::string& detail) {
    checks_.push_back({{"check", name}, {"passed", passed}});
    if (!detail.empty()) checks_.back()["detail"] = detail;
    if (!passed) failures_.emplace_back(name, detail);
}

bool Report::Passed() const { return failures_.empty(); }

int Report::Finish() {
    // The checks enter the document only here, so Document() lacks them before Finish.
    doc_["checks"] = checks_;
    doc_["passed"] = Passed();
    if (json_) {
        std::puts(doc_.dump(2).c_str());
    } else {
        for (const auto& [name, detail] : failures_)
            std::printf("FAILED: %s%s%s\n", name.c_str(), detail.empty() ? "" : ": ", detail.c_str());
    }
    std::fflush(stdout);
    return Passed() ? kSuccess : kCheckFailed;
}

}  // namespace kvmdsim
