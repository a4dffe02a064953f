/*
 * Keeps one layer per level and moves its playhead, with one variable table shared by all levels.
 * Load, Tick and Goto reach a frame through Enter, which gathers that frame's scripts and hands
 * them to Run; CallFrame and RunActions call Run directly and use Enter only when an action asks
 * for a jump. Run changes the playing flag and the variables at once but only queues effects,
 * which wait until TakeEffects collects them.
 */
#include "player.h"

#include <utility>

namespace standin {

void Player::Load(int level, std::shared_ptr<const Movie> movie, std::wstring url,
                  const std::vector<std::pair<std::wstring, std::wstring>>& overrides) {
  if (level == 0) {
    // A new root movie replaces everything, as in Flash: every other level goes too.
    m_layers.clear();
    m_variables.clear();
    for (const auto& [name, value] : movie->variables) m_variables[name] = value;
    // Written after the movie's own variables, so an override wins when both set the same name.
    for (const auto& [name, value] : overrides) m_variables[name] = value;
  } else {
    // A movie in a higher level adds its variables to the shared table.
    for (const auto& [name, value] : movie->variables) m_variables[name] = value;
  }
  Layer& layer = m_layers[level];
  // A level may already hold a movie, so the reset also puts its frame and visibility back to
  // their defaults.
  layer = Layer{};
  layer.movie = std::move(movie);
  layer.url = std::move(url);
  // Set before Enter, so that a stop or play in frame 0's scripts has the last word over autoplay.
  layer.playing = layer.movie->autoplay;
  Enter(layer, 0);
}

void Player::Unload(int level) { m_layers.erase(level); }

void Player::UnloadAll() {
  m_layers.clear();
  m_variables.clear();
}

Layer* Player::Find(int level) {
  auto it = m_layers.find(level);
  return it == m_layers.end() ? nullptr : &it->second;
}

const Layer* Player::Find(int level) const {
  auto it = m_layers.find(level);
  return it == m_layers.end() ? nullptr : &it->second;
}

void Player::Tick() {
  for (auto& [level, layer] : m_layers) {
    // A one-frame movie has nowhere to move: its scripts ran once, when it was loaded.
    if (!layer.playing || layer.movie->frames <= 1) continue;
    int next = layer.frame + 1;
    // Frames count from 0: with 10 frames, a layer at frame 9 gets next = 10 and either wraps to 0
    // or stops, staying on 9 without running its scripts again.
    if (next >= layer.movie->frames) {
      if (!layer.movie->loop || !loopAllowed) {
        layer.playing = false;
        continue;
      }
      next = 0;
    }
    Enter(layer, next);
  }
}

void Player::Goto(int level, int frame) {
  if (Layer* layer = Find(level)) Enter(*layer, frame);
}

void Player::CallFrame(int level, int frame) {
  Layer* layer = Find(level);
  if (!layer) return;
  // The pointers refer to actions inside the movie, which the layer keeps alive while Run uses
  // them.
  std::vector<const Action*> actions;
  for (const FrameScript& s : layer->movie->scripts)
    if (s.frame == frame) actions.push_back(&s.action);
  int jump = Run(*layer, actions);
  if (jump >= 0) Enter(*layer, jump);
}

void Player::RunActions(int level, const std::vector<Action>& list) {
  Layer* layer = Find(level);
  if (!layer) return;
  std::vector<const Action*> actions;
  for (const Action& a : list) actions.push_back(&a);
  int jump = Run(*layer, actions);
  if (jump >= 0) Enter(*layer, jump);
}

void Player::Enter(Layer& layer, int frame) {
  // The first pass is the requested frame and up to 16 jumps may follow, so at most 17 frames run
  // their scripts; a further jump is dropped and the layer stays on the last frame entered.
  for (int jumps = 0; jumps <= kMaxJumps; ++jumps) {
    layer.frame = frame;
    std::vector<const Action*> actions;
    for (const FrameScript& s : layer.movie->scripts)
      if (s.frame == frame) actions.push_back(&s.action);
    int jump = Run(layer, actions);
    if (jump < 0) return;
    frame = jump;
  }
}

int Player::Run(Layer& layer, const std::vector<const Action*>& actions) {
  // The frame's remaining actions still run after a goto; the jump happens after them.
  int jump = -1;
  for (const Action* a : actions) {
    switch (a->kind) {
      case Action::Kind::FsCommand:
        m_effects.push_back({Effect::Kind::FsCommand, a->first, a->second});
        break;
      case Action::Kind::FlashCall:
        m_effects.push_back({Effect::Kind::FlashCall, a->first, {}});
        break;
      case Action::Kind::Goto:
        // The last goto in the list decides. An unknown label yields -1, which means no jump, yet
        // the layer still starts playing.
        jump = layer.movie->LabelFrame(a->first);
        layer.playing = true;
        break;
      case Action::Kind::Stop: layer.playing = false; break;
      case Action::Kind::Play: layer.playing = true; break;
      case Action::Kind::Set: m_variables[a->first] = a->second; break;
    }
  }
  return jump;
}

void Player::SetVariable(const std::wstring& name, const std::wstring& value) {
  m_variables[name] = value;
}

bool Player::GetVariable(const std::wstring& name, std::wstring& value) const {
  auto it = m_variables.find(name);
  if (it == m_variables.end()) return false;
  value = it->second;
  return true;
}

std::wstring Player::Resolve(const std::wstring& text) const {
  // A lone "$" has no name after it and is shown as it is.
  if (text.size() < 2 || text[0] != L'$') return text;
  std::wstring value;
  GetVariable(text.substr(1), value);
  return value;
}

std::vector<Effect> Player::TakeEffects() { return std::exchange(m_effects, {}); }

}  // namespace standin
