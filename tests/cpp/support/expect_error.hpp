// Test helpers for errors: the message an action throws, a check that it throws one exception type
// with one exact message, and the error an action may (but need not) throw.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <typeinfo>

namespace qvx::testing {

// What `fn` throws, or "<no exception>".
template <typename Fn>
std::string thrownMessage(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no exception>";
}

// `fn` must throw `Exception` (or a type derived from it) with exactly `message`; `context`
// names the case in a failure.
template <typename Exception, typename Fn>
void expectError(Fn fn, const std::string& message, const std::string& context) {
  try {
    fn();
    ADD_FAILURE() << context << ": expected error " << message;
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), message) << context;
  } catch (const std::exception& e) {
    ADD_FAILURE() << context << ": wrong exception type, message " << e.what();
  }
}

// As expectError, but the thrown type must be `Exception` itself: where a caller tells apart
// errors whose types derive from one another (std::invalid_argument is a std::logic_error).
template <typename Exception, typename Fn>
void expectExactError(Fn fn, const std::string& message, const std::string& context) {
  try {
    fn();
    ADD_FAILURE() << context << ": expected error " << message;
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), message) << context;
    EXPECT_TRUE(typeid(e) == typeid(Exception)) << context << ": thrown " << typeid(e).name();
  }
}

// For an action that may fail: the message of the `Exception` that `fn` throws, or nothing when it
// returns. Any other exception is a failure (named by `context`) and gives its message as well.
template <typename Exception, typename Fn>
std::optional<std::string> caughtError(Fn&& fn, const std::string& context) {
  try {
    fn();
  } catch (const Exception& e) {
    return std::string(e.what());
  } catch (const std::exception& e) {
    ADD_FAILURE() << context << ": wrong exception type, message " << e.what();
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace qvx::testing
