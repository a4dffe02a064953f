// A Status as the tests check it: whether it is ok, its message kept for the failure output.
#pragma once

#include <string>

#include "common/status.h"

namespace flashplay_test {

inline bool Ok(const common::Status& status, std::string* message) {
  *message = status.message;
  return status.ok();
}

}  // namespace flashplay_test
