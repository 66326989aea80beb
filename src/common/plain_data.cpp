// The plain-data record and its checked reader.
#include "common/plain_data.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "common/errors.hpp"

namespace qvx {

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// 2^63 as a double: the first value above every int64.
constexpr double kTwoPow63 = 9223372036854775808.0;

// The finiteness test comes first because an infinity equals its own floor and would otherwise
// pass as integral.
bool integral(double value) { return std::isfinite(value) && std::floor(value) == value; }

}  // namespace

// Keys stay unique and in insertion order: setting an existing key replaces its value in place,
// and a new key goes to the end.
void PlainRecord::set(std::string key, PlainValue value) {
  if (PlainValue* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  // keys_ and values_ are parallel, so entry i of one belongs to entry i of the other, and each
  // insertion or removal must touch both.
  keys_.push_back(std::move(key));
  values_.push_back(std::move(value));
}

bool PlainRecord::erase(std::string_view key) {
  const auto position = std::find(keys_.begin(), keys_.end(), key);
  if (position == keys_.end()) return false;
  // The offset is computed before keys_ is changed, since erasing invalidates `position`.
  const auto offset = position - keys_.begin();
  keys_.erase(position);
  values_.erase(values_.begin() + offset);
  return true;
}

// A linear scan that answers null for an absent key. The pointer refers into values_, so a later
// set or erase on the record can invalidate it.
const PlainValue* PlainRecord::find(std::string_view key) const {
  const auto position = std::find(keys_.begin(), keys_.end(), key);
  return position == keys_.end() ? nullptr : &values_[position - keys_.begin()];
}

PlainValue* PlainRecord::find(std::string_view key) {
  const auto position = std::find(keys_.begin(), keys_.end(), key);
  return position == keys_.end() ? nullptr : &values_[position - keys_.begin()];
}

// The index is not checked, so i must be below size().
const PlainValue& PlainRecord::valueAt(std::size_t i) const { return values_[i]; }
PlainValue& PlainRecord::valueAt(std::size_t i) { return values_[i]; }

// Order counts: records holding the same pairs inserted in a different order are unequal.
bool operator==(const PlainRecord& a, const PlainRecord& b) { return a.keys_ == b.keys_ && a.values_ == b.values_; }

// Like the other factories, fills only the member that matches `kind`; readers must test `kind`
// before using a member.
PlainValue PlainValue::ofInteger(std::int64_t value) {
  PlainValue result;
  result.kind = Kind::Integer;
  result.integer = value;
  return result;
}

PlainValue PlainValue::ofReal(double value) {
  PlainValue result;
  result.kind = Kind::Real;
  result.real = value;
  return result;
}

PlainValue PlainValue::ofText(std::string value) {
  PlainValue result;
  result.kind = Kind::Text;
  result.text = std::move(value);
  return result;
}

PlainValue PlainValue::ofIntegers(std::vector<std::int64_t> values) {
  PlainValue result;
  result.kind = Kind::Integers;
  result.integers = std::move(values);
  return result;
}

PlainValue PlainValue::ofReals(std::vector<double> values) {
  PlainValue result;
  result.kind = Kind::Reals;
  result.reals = std::move(values);
  return result;
}

PlainValue PlainValue::ofRecords(std::vector<PlainRecord> values) {
  PlainValue result;
  result.kind = Kind::Records;
  result.records = std::move(values);
  return result;
}

// There is no conversion between kinds, so the integer 1 and the real 1.0 are unequal, even though
// PlainReader::integer reads both as 1.
bool operator==(const PlainValue& a, const PlainValue& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case PlainValue::Kind::Integer:
      return a.integer == b.integer;
    case PlainValue::Kind::Real:
      return sameBits(a.real, b.real);
    case PlainValue::Kind::Text:
      return a.text == b.text;
    case PlainValue::Kind::Integers:
      return a.integers == b.integers;
    case PlainValue::Kind::Reals:
      // Passing both end iterators makes arrays of different lengths unequal instead of reading
      // past the shorter one.
      return std::equal(a.reals.begin(), a.reals.end(), b.reals.begin(), b.reals.end(), sameBits);
    case PlainValue::Kind::Records:
      return a.records == b.records;
  }
  return false;
}

// The names carry their article because wrongKind places them straight into its "expected ..., got
// ..." sentence.
const char* plainKindName(PlainValue::Kind kind) {
  switch (kind) {
    case PlainValue::Kind::Integer:
      return "an integer";
    case PlainValue::Kind::Real:
      return "a real number";
    case PlainValue::Kind::Text:
      return "a text";
    case PlainValue::Kind::Integers:
      return "an integer array";
    case PlainValue::Kind::Reals:
      return "a real array";
    case PlainValue::Kind::Records:
      return "a list of records";
  }
  return "an unknown value";
}

// ---------------------------------------------------------------------------------------------

std::string PlainReader::name(std::string_view key) const {
  // Builds the location used in messages: path "state" and key "nodes" give state['nodes'].
  std::string result = path_;
  result += "['";
  result += key;
  result += "']";
  return result;
}

void PlainReader::fail(std::string_view key, const std::string& what) const {
  throwInvalid(name(key) + ": " + what);
}

// Does not return, because fail throws; the typed readers rely on this to end without a value
// after a mismatch.
void PlainReader::wrongKind(std::string_view key, const char* expected, const PlainValue& value) const {
  fail(key, std::string("expected ") + expected + ", got " + plainKindName(value.kind));
}

// Looks the key up by index rather than through find, because the same index marks the entry in
// used_ for rejectUnread.
const PlainValue& PlainReader::require(std::string_view key) const {
  for (std::size_t i = 0; i < record_.size(); ++i) {
    if (record_.keyAt(i) == key) {
      used_[i] = 1;
      return record_.valueAt(i);
    }
  }
  throwInvalid(path_ + ": missing '" + std::string(key) + "'");
}

// Call this after the last read, since a key not yet asked for counts as unknown. It throws at the
// first such key in record order. Records nested inside a value need the same call on their own
// readers.
void PlainReader::rejectUnread() const {
  for (std::size_t i = 0; i < record_.size(); ++i) {
    if (!used_[i]) throwInvalid(path_ + ": unknown '" + record_.keyAt(i) + "'");
  }
}

// Accepts a real that holds a whole number, so 3.0 reads as 3 while 3.5 is a kind mismatch. Both
// bounds are inclusive.
std::int64_t PlainReader::integer(std::string_view key, std::int64_t min, std::int64_t max) const {
  const PlainValue& value = require(key);
  std::int64_t result = 0;
  if (value.kind == PlainValue::Kind::Integer) {
    result = value.integer;
  } else if (value.kind == PlainValue::Kind::Real && integral(value.real) && std::fabs(value.real) < kTwoPow63) {
    // The magnitude test above keeps this cast defined, as converting a double outside the int64
    // range is undefined behaviour.
    result = static_cast<std::int64_t>(value.real);
  } else {
    wrongKind(key, "an integer", value);
  }
  if (result < min || result > max) {
    fail(key, std::to_string(result) + " is outside " + std::to_string(min) + " .. " + std::to_string(max));
  }
  return result;
}

double PlainReader::real(std::string_view key) const {
  const PlainValue& value = require(key);
  if (value.kind == PlainValue::Kind::Real) return value.real;
  // Integers beyond 2^53 in magnitude may round here: 9007199254740993 becomes 9007199254740992.
  if (value.kind == PlainValue::Kind::Integer) return static_cast<double>(value.integer);
  wrongKind(key, "a real number", value);
}

const std::string& PlainReader::text(std::string_view key) const {
  const PlainValue& value = require(key);
  if (value.kind != PlainValue::Kind::Text) wrongKind(key, "a text", value);
  return value.text;
}

// Returns a copy, converting a real array only if each entry is a whole number. An empty array of
// either numeric kind passes and gives an empty result.
std::vector<std::int64_t> PlainReader::integers(std::string_view key, std::int64_t min, std::int64_t max) const {
  const PlainValue& value = require(key);
  std::vector<std::int64_t> result;
  if (value.kind == PlainValue::Kind::Integers) {
    result = value.integers;
  } else if (value.kind == PlainValue::Kind::Reals) {
    result.reserve(value.reals.size());
    for (std::size_t i = 0; i < value.reals.size(); ++i) {
      const double entry = value.reals[i];
      // NaN and infinities fail the integral test, so the cast below sees only finite values under
      // 2^63 in magnitude.
      if (!integral(entry) || std::fabs(entry) >= kTwoPow63) {
        fail(key, "entry " + std::to_string(i) + " is not an integer");
      }
      result.push_back(static_cast<std::int64_t>(entry));
    }
  } else {
    wrongKind(key, "an integer array", value);
  }
  // Runs after both branches, so native and converted integers meet the same inclusive bounds, and
  // the message names the first offending entry.
  for (std::size_t i = 0; i < result.size(); ++i) {
    if (result[i] < min || result[i] > max) {
      fail(key, "entry " + std::to_string(i) + " (" + std::to_string(result[i]) + ") is outside " +
                    std::to_string(min) + " .. " + std::to_string(max));
    }
  }
  return result;
}

std::vector<std::uint32_t> PlainReader::indices(std::string_view key, std::uint32_t max) const {
  // The bounds 0 .. max fit in 32 bits, so the narrowing copy below cannot change a value.
  const std::vector<std::int64_t> wide = integers(key, 0, max);
  return std::vector<std::uint32_t>(wide.begin(), wide.end());
}

std::vector<double> PlainReader::reals(std::string_view key) const {
  const PlainValue& value = require(key);
  if (value.kind == PlainValue::Kind::Reals) return value.reals;
  if (value.kind == PlainValue::Kind::Integers)
    return std::vector<double>(value.integers.begin(), value.integers.end());
  wrongKind(key, "a real array", value);
}

const std::vector<PlainRecord>& PlainReader::records(std::string_view key) const {
  // Static because the function returns a reference, which must outlive the call when an empty
  // numeric array is read as no records.
  static const std::vector<PlainRecord> kNone;
  const PlainValue& value = require(key);
  if (value.kind == PlainValue::Kind::Records) return value.records;
  // An empty list cannot tell records from numbers once it has passed through JSON.
  if ((value.kind == PlainValue::Kind::Integers && value.integers.empty()) ||
      (value.kind == PlainValue::Kind::Reals && value.reals.empty())) {
    return kNone;
  }
  wrongKind(key, "a list of records", value);
}

// The extended path lets errors in nested data show their full location, such as
// state['nodes'][2]. An index past the end throws std::out_of_range from at(), not the
// invalid_argument that fail raises.
PlainReader PlainReader::element(std::string_view key, std::size_t i) const {
  return PlainReader(records(key).at(i), name(key) + "[" + std::to_string(i) + "]");
}

}  // namespace qvx
