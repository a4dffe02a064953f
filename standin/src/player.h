// Playback of movies in levels: frames, labels, frame scripts, variables. Pure state: the
// events a script raises are collected as effects for the control to fire afterwards, so that
// nothing here calls out while the state is half-changed.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "movie.h"

namespace standin {

struct Effect {
  enum class Kind { FsCommand, FlashCall };
  Kind kind = Kind::FsCommand;
  std::wstring first;   // command or request
  std::wstring second;  // FSCommand arguments
  bool operator==(const Effect&) const = default;
};

struct Layer {
  std::shared_ptr<const Movie> movie;
  std::wstring url;
  int frame = 0;
  bool playing = false;
  bool visible = true;
};

class Player {
 public:
  // A script that jumps more often than this within one frame change is cut off there, so
  // that two frames that jump to each other cannot hang the thread.
  static constexpr int kMaxJumps = 16;

  // Puts a movie into a level at frame 0, playing when the movie says autoplay. Level 0
  // unloads every level and starts a new variable table: the movie's own variables, then
  // `overrides` (the FlashVars).
  // The scripts of frame 0 run.
  void Load(int level, std::shared_ptr<const Movie> movie, std::wstring url,
            const std::vector<std::pair<std::wstring, std::wstring>>& overrides = {});
  void Unload(int level);
  void UnloadAll();

  Layer* Find(int level);
  const Layer* Find(int level) const;
  const std::map<int, Layer>& layers() const { return m_layers; }
  bool HasMovie() const { return !m_layers.empty(); }

  // One timer tick: every playing layer moves one frame on and runs the scripts of the frame
  // it enters. At the last frame a layer loops when its movie and `loopAllowed` say so, and
  // otherwise stops there.
  void Tick();
  // Moves a layer to a frame and runs that frame's scripts; the playing state stays.
  void Goto(int level, int frame);
  // Runs the scripts of a frame without moving the playhead.
  void CallFrame(int level, int frame);
  // Runs a button's actions as if they were scripts of its layer's current frame.
  void RunActions(int level, const std::vector<Action>& actions);

  void SetVariable(const std::wstring& name, const std::wstring& value);
  size_t VariableCount() const { return m_variables.size(); }
  // False when the variable was never set.
  bool GetVariable(const std::wstring& name, std::wstring& value) const;
  // A text's content: "$name" shows the variable's value (empty when unset).
  std::wstring Resolve(const std::wstring& text) const;

  // The events raised since the last call, in order.
  std::vector<Effect> TakeEffects();

  bool loopAllowed = true;

 private:
  // Runs actions; returns the frame a goto asked for, or -1.
  int Run(Layer& layer, const std::vector<const Action*>& actions);
  void Enter(Layer& layer, int frame);

  std::map<int, Layer> m_layers;
  std::map<std::wstring, std::wstring> m_variables;
  std::vector<Effect> m_effects;
};

}  // namespace standin
