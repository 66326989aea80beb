// Plain data for saved models: named numbers, texts, number arrays and lists of records, and a
// reader whose every failure is an invalid-argument error naming the entry that is wrong.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvx {

struct PlainValue;

// Named values in insertion order; a key appears at most once.
class PlainRecord {
 public:
  // Replaces the value of an existing key in place, otherwise appends.
  void set(std::string key, PlainValue value);
  // Removes the key; false when it is absent.
  bool erase(std::string_view key);
  const PlainValue* find(std::string_view key) const;
  PlainValue* find(std::string_view key);

  std::size_t size() const { return keys_.size(); }
  const std::string& keyAt(std::size_t i) const { return keys_[i]; }
  const PlainValue& valueAt(std::size_t i) const;
  PlainValue& valueAt(std::size_t i);

  friend bool operator==(const PlainRecord& a, const PlainRecord& b);

 private:
  std::vector<std::string> keys_;
  std::vector<PlainValue> values_;
};

// One value. Only the member named by `kind` is meaningful.
struct PlainValue {
  enum class Kind { Integer, Real, Text, Integers, Reals, Records };

  Kind kind = Kind::Integer;
  std::int64_t integer = 0;
  double real = 0.0;
  std::string text;
  std::vector<std::int64_t> integers;
  std::vector<double> reals;
  std::vector<PlainRecord> records;

  static PlainValue ofInteger(std::int64_t value);
  static PlainValue ofReal(double value);
  static PlainValue ofText(std::string value);
  static PlainValue ofIntegers(std::vector<std::int64_t> values);
  static PlainValue ofReals(std::vector<double> values);
  static PlainValue ofRecords(std::vector<PlainRecord> values);

  // Bitwise for reals, so that NaN equals NaN and -0.0 differs from 0.0.
  friend bool operator==(const PlainValue& a, const PlainValue& b);
};

const char* plainKindName(PlainValue::Kind kind);

// Typed reads of one record. `path` names the record in messages ("model",
// "model['discretizers'][3]"). Numbers are numbers: an integer array may arrive as reals with
// integral values (a JSON round trip turns an empty list into a real array), reals may arrive
// as integers and an empty list of records as an empty array; anything else of the wrong kind,
// and every missing key, is an error.
class PlainReader {
 public:
  PlainReader(const PlainRecord& record, std::string path) : record_(record), path_(std::move(path)) {}

  bool has(std::string_view key) const { return record_.find(key) != nullptr; }
  std::int64_t integer(std::string_view key, std::int64_t min, std::int64_t max) const;
  double real(std::string_view key) const;
  const std::string& text(std::string_view key) const;
  // Every entry within min .. max.
  std::vector<std::int64_t> integers(std::string_view key, std::int64_t min, std::int64_t max) const;
  std::vector<std::uint32_t> indices(std::string_view key, std::uint32_t max) const;
  std::vector<double> reals(std::string_view key) const;
  const std::vector<PlainRecord>& records(std::string_view key) const;

  // The reader of entry `i` of a record list.
  PlainReader element(std::string_view key, std::size_t i) const;
  const std::string& path() const { return path_; }
  // The name of an entry in messages: path['key'].
  std::string name(std::string_view key) const;
  [[noreturn]] void fail(std::string_view key, const std::string& what) const;

 private:
  const PlainValue& require(std::string_view key) const;
  [[noreturn]] void wrongKind(std::string_view key, const char* expected, const PlainValue& value) const;

  const PlainRecord& record_;
  std::string path_;
};

}  // namespace qvx
