// Latency samples and the benchmark's report lines.
//
// A figure line is what scripts read: "figure NAME VALUE TARGET", TARGET
// being "<=X", ">=X" or "-". Detail lines start with "#" so that a reader of
// the output sees the absolute numbers behind each ratio.
//
// Threads: a Samples object belongs to one thread at a time; the printing
// functions write whole lines to stdout and flush.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tollrdr::bench {

class Samples {
public:
    void reserve(size_t n) { values_.reserve(n); }
    void add(double micros) {
        values_.push_back(micros);
        sorted_ = false;
    }
    void append(const Samples& other);
    size_t size() const { return values_.size(); }

    // The value below which the fraction p (0 to 1) of the samples lie,
    // nearest rank. 0 when empty.
    double percentile(double p) const;
    double median() const { return percentile(0.5); }

private:
    mutable std::vector<double> values_;
    mutable bool sorted_ = true;
};

// A ratio target: at most or at least `value`, or none.
struct Target {
    enum class Kind { None, AtMost, AtLeast };
    Kind kind = Kind::None;
    double value = 0;

    static Target none() { return {}; }
    static Target atMost(double v) { return {Kind::AtMost, v}; }
    static Target atLeast(double v) { return {Kind::AtLeast, v}; }
    // The target of a figure line's text() ("<=2.00"); none for "-".
    static Target parse(const std::string& text);
    std::string text() const;
    bool met(double v) const;
};

// "figure NAME VALUE TARGET"; a value that could not be measured is "nan".
void printFigure(const std::string& name, double value, Target target);
// "# " followed by the text.
void printDetail(const std::string& text);
// "# NAME: median M us, p99 P us (n=N)".
void printLatency(const std::string& name, const Samples& samples);

// Formats with a fixed number of decimals.
std::string fixed(double v, int decimals);

}  // namespace tollrdr::bench
