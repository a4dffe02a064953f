// "Did you mean": how far a mistyped word is from one flashplay knows. Each caller sets how
// far a slip of the keys may be, since an option and a field name are typed differently.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace flashplay {

// The edits that turn `a` into `b`: a character inserted, removed or replaced, or two
// neighbours swapped, each counting as one (so "--szie" is one edit from "--size").
inline std::size_t EditDistance(std::string_view a, std::string_view b) {
  // Three rows of the table: the one before the previous one is what a swap looks back to.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      row[j] = std::min({previous[j] + 1, row[j - 1] + 1,
                         previous[j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        row[j] = std::min(row[j], before[j - 2] + 1);
    }
    before.swap(previous);
    previous.swap(row);
  }
  return previous[b.size()];
}

}  // namespace flashplay
