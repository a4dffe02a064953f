// Every part of flashplay converts text through common/text.h.
#pragma once

#include "common/text.h"

namespace flashplay {

using common::Narrow;
using common::Widen;

}  // namespace flashplay
