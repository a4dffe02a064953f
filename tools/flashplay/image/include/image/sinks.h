// The capture's own outputs: a folder of PNG files and a contact sheet.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image/frame_sink.h"

namespace flashplay {

// --out DIR: frame_0001.png, frame_0002.png, ... (straight alpha). Creates the folder when it
// is missing; on Abandon removes the files it wrote and the folders it created.
std::unique_ptr<FrameSink> MakePngFolderSink(const std::wstring& folder);

// --sheet FILE: at most `frames` thumbnails chosen evenly from the whole capture, in a grid of
// `columns`, written when the capture finishes. Holds at most 4 * `frames` thumbnails, however
// long the capture.
std::unique_ptr<FrameSink> MakeContactSheetSink(const std::wstring& path, int columns, int frames);

// Chooses `wanted` items evenly from a stream whose length is known only at its end, holding
// a bounded number: items 0, s, 2s, ... at a stride s that doubles (dropping every other item
// held) whenever 4 * `wanted` are held. At the end it picks `wanted` of those held, evenly;
// each pick lies within half a pick's spacing of where an even choice from the whole stream
// would put it.
template <class T>
class EvenPicker {
 public:
  explicit EvenPicker(int wanted) : m_wanted(std::max(1, wanted)) {}

  // Whether item `index` (offered in order from 0) is to be held: Add it then.
  bool Wants(std::int64_t index) const { return index % m_stride == 0; }
  void Add(std::int64_t index, T item) {
    m_held.emplace_back(index, std::move(item));
    if (m_held.size() >= 4 * static_cast<std::size_t>(m_wanted)) {
      std::vector<std::pair<std::int64_t, T>> kept;
      kept.reserve(m_held.size() / 2 + 1);
      for (std::size_t i = 0; i < m_held.size(); i += 2) kept.push_back(std::move(m_held[i]));
      m_held = std::move(kept);
      m_stride *= 2;
    }
  }
  std::size_t held() const { return m_held.size(); }
  // The choice, in stream order, with each item's index.
  std::vector<std::pair<std::int64_t, T>> Take() {
    std::vector<std::pair<std::int64_t, T>> picked;
    const std::size_t count = m_held.size();
    const std::size_t want = std::min(count, static_cast<std::size_t>(m_wanted));
    for (std::size_t i = 0; i < want; ++i) picked.push_back(std::move(m_held[i * count / want]));
    m_held.clear();
    return picked;
  }

 private:
  const int m_wanted;
  std::int64_t m_stride = 1;
  std::vector<std::pair<std::int64_t, T>> m_held;
};

}  // namespace flashplay
