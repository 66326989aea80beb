// Test helpers for errors: the message an action throws, and a check that it throws one
// exception type with one exact message.
#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <string>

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

}  // namespace qvx::testing
