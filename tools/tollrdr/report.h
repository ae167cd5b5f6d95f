// What a command prints: ordered fields shown as aligned "name  value" lines
// for people, or as one JSON object for scripts (--json). JSON keys are
// snake_case throughout: a field's readable name becomes its key with every
// '-' or ' ' turned into '_'.
//
// Lines are written and flushed as they come, so that progress shows also
// when standard output is a pipe; before each, the hook (the -v trace
// follower) writes what must come first.
//
// Threads: used by the tool's main thread only.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tollrdr::tool {

// A JSON value: null, bool, number, string, array or object (fields keep
// their order).
class Json {
public:
    enum class Kind { Null, Bool, Number, String, Array, Object };

    Json() = default;
    static Json boolean(bool v);
    static Json number(long long v);
    static Json string(std::string v);
    static Json array();
    static Json object();

    // Object: adds (or replaces) a field; array: appends.
    Json& set(const std::string& name, Json value);
    Json& push(Json value);

    Kind kind() const { return kind_; }
    std::string dump() const;  // compact, one line
    // Object: the number of fields, and ",name:value" for each field from
    // `first` on (a streamed object's head and tail, see Report).
    size_t fieldCount() const { return fields_.size(); }
    std::string dumpFieldsFrom(size_t first, bool leadingComma) const;

private:
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    long long number_ = 0;
    std::string string_;
    std::vector<std::pair<std::string, Json>> fields_;  // object
    std::vector<Json> items_;                           // array
};

// One command's result. Readable lines go to standard output as they come
// (line()), JSON is printed once at the end (finish()).
class Report {
public:
    explicit Report(bool json, std::FILE* out = stdout) : json_(json), out_(out) {}

    bool json() const { return json_; }
    Json& root() { return root_; }

    // A readable "name  value" line (nothing in JSON mode) and the same
    // field in the JSON object.
    void field(const std::string& name, const std::string& value);
    void field(const std::string& name, long long value);
    // A readable line only.
    void line(const std::string& text);
    // One JSON object on a line of its own at once (JSON mode only): the
    // events of a command that runs until it is stopped.
    void event(const Json& object);
    // A result too long to hold (trace decode): the JSON object is written
    // as it goes. streamArray writes the fields so far and opens the array
    // `key`; streamItem appends one value to it; finish closes it and writes
    // the fields set since. JSON mode only; a readable report ignores them.
    void streamArray(const std::string& key);
    void streamItem(const Json& item);
    // The same for one long text (trace scenario): streamText opens the
    // string `key`, streamTextPart appends to it.
    void streamText(const std::string& key);
    void streamTextPart(const std::string& text);
    // Writes out what the streamed items left in the output's buffer.
    void flush();
    // Prints the JSON object (JSON mode only).
    void finish(bool ok);
    // Called before every line written.
    void setBeforeOutput(std::function<void()> hook) { beforeOutput_ = std::move(hook); }
    void beforeOutput() const {
        if (beforeOutput_) beforeOutput_();
    }

private:
    void write(const std::string& text);
    void writeField(const std::string& name, const std::string& value);

    void writeUnflushed(const std::string& text);
    void streamOpen(const std::string& key, const char* open, char close);

    bool json_;
    std::FILE* out_;
    Json root_ = Json::object();
    bool streaming_ = false;
    char streamClose_ = ']';  // what ends the streamed value
    bool streamedAny_ = false;
    size_t streamHead_ = 0;  // root fields written before the streamed array
    std::function<void()> beforeOutput_;
};

// A readable field name as a JSON key ("app-number" -> "app_number").
std::string jsonKey(const std::string& name);

}  // namespace tollrdr::tool
