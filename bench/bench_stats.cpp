// Samples and report lines (see bench_stats.h).
#include "bench_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tollrdr::bench {

// The merged values land behind the existing ones, so the order is lost and the next percentile()
// call has to sort again.
void Samples::append(const Samples& other) {
    values_.insert(values_.end(), other.values_.begin(), other.values_.end());
    sorted_ = false;
}

// Sorting is put off until a percentile is asked for and then kept, so a median followed by a p99
// sorts once. Because this const method reorders values_, even two concurrent readers of one
// object would conflict.
double Samples::percentile(double p) const {
    if (values_.empty()) return 0;
    if (!sorted_) {
        std::sort(values_.begin(), values_.end());
        sorted_ = true;
    }
    // Nearest rank counts from 1, hence the minus one below. With five samples and p 0.5 the rank
    // is ceil(2.5) = 3, index 2, the middle one; with four samples it is 2, index 1, the lower of
    // the two middle ones.
    double rank = std::ceil(p * static_cast<double>(values_.size()));
    size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    // The clamp keeps a p above 1 on the largest sample.
    return values_[std::min(index, values_.size() - 1)];
}

std::string fixed(double v, int decimals) {
    char buf[64];
    // snprintf cuts a longer number to the 63 characters that fit and still terminates it.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

Target Target::parse(const std::string& text) {
    // The shortest target is an operator and one digit, so "-" ends here and the + 2 below stays
    // inside the text.
    if (text.size() < 3) return none();
    const double v = std::strtod(text.c_str() + 2, nullptr);
    if (text.compare(0, 2, "<=") == 0) return atMost(v);
    if (text.compare(0, 2, ">=") == 0) return atLeast(v);
    return none();
}

std::string Target::text() const {
    switch (kind) {
        case Kind::AtMost:
            // Small limits get a third decimal: 0.05 prints as "<=0.050", 2 as "<=2.00". Digits
            // beyond that are lost when the text is parsed back.
            return "<=" + fixed(value, value < 0.1 ? 3 : 2);
        case Kind::AtLeast:
            return ">=" + fixed(value, value < 0.1 ? 3 : 2);
        case Kind::None:
            break;
    }
    return "-";
}

// A NaN fails both comparisons, so a figure that could not be measured misses a real target but
// still meets an absent one.
bool Target::met(double v) const {
    switch (kind) {
        case Kind::AtMost:
            return v <= value;
        case Kind::AtLeast:
            return v >= value;
        case Kind::None:
            break;
    }
    return true;
}

void printFigure(const std::string& name, double value, Target target) {
    // Infinities are also shown as "nan". Values within 0.1 of zero get four decimals, so 0.0123
    // does not shrink to 0.01.
    std::string shown = std::isfinite(value) ? fixed(value, std::fabs(value) < 0.1 ? 4 : 2) : "nan";
    std::printf("figure %s %s %s\n", name.c_str(), shown.c_str(), target.text().c_str());
    std::fflush(stdout);
}

void printDetail(const std::string& text) {
    std::printf("# %s\n", text.c_str());
    std::fflush(stdout);
}

void printLatency(const std::string& name, const Samples& samples) {
    printDetail(name + ": median " + fixed(samples.median(), 1) + " us, p99 " +
                fixed(samples.percentile(0.99), 1) + " us (n=" + std::to_string(samples.size()) +
                ")");
}

}  // namespace tollrdr::bench
