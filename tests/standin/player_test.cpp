// Playback: ticks, looping and stopping at the end, frame scripts and the events they raise,
// jumps, variables and levels.
#include <gtest/gtest.h>

#include "movie.h"
#include "player.h"

namespace standin {
namespace {

// Loads small parsed movies into a Player, drives it by ticks, jumps and button actions, and
// checks the frame, the playing state, the variables and the effects it has queued. Load already
// enters frame 0 and runs its scripts, so effects can be waiting before the first Tick.
// TakeEffects hands over the queue and empties it, so a test takes old effects away before the
// step it wants to look at. Narrow turns wide parser errors into printable text.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// Supplies the whole header, so the body holds just labels, variables and scripts. With the
// default of 5 frames, the body may use frames 0 to 4.
std::shared_ptr<const Movie> Parse(const std::string& body, int frames = 5, bool autoplay = true,
                                   bool loop = true) {
  std::string text = "flashmovie 1\nstage 100 100\nfps 10\nbackground #000000\nframes " +
                     std::to_string(frames) + "\nautoplay " + (autoplay ? "yes" : "no") +
                     "\nloop " + (loop ? "yes" : "no") + "\n" + body;
  ParseResult r = ParseMovie(text);
  // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
  // value. A bad body is recorded as a failure, and the empty pointer is still returned.
  EXPECT_TRUE(r.movie) << Narrow(r.error);
  return r.movie;
}

Effect Fs(const wchar_t* command, const wchar_t* args) {
  return {Effect::Kind::FsCommand, command, args};
}
Effect Call(const wchar_t* request) { return {Effect::Kind::FlashCall, request, L""}; }

// Wrapping needs both the movie's loop flag and the player's loopAllowed. From frame 0 of 5, four
// ticks reach frame 4, and the fifth either wraps to 0 or stays on 4 and clears playing.
TEST(Player, AdvancesLoopsOrStopsAtTheEnd) {
  const struct {
    const char* name;
    bool loop, loopAllowed;
    std::vector<int> frames;  // after each tick, starting from frame 0
    bool playingAtEnd;
  } cases[] = {
      {"looping movie", true, true, {1, 2, 3, 4, 0, 1}, true},
      {"movie that does not loop", false, true, {1, 2, 3, 4, 4, 4}, false},
      {"looping movie, Loop property off", true, false, {1, 2, 3, 4, 4, 4}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Player p;
    p.loopAllowed = c.loopAllowed;
    p.Load(0, Parse("", 5, true, c.loop), L"m");
    for (size_t i = 0; i < c.frames.size(); ++i) {
      p.Tick();
      EXPECT_EQ(p.Find(0)->frame, c.frames[i]) << "tick " << i + 1;
    }
    EXPECT_EQ(p.Find(0)->playing, c.playingAtEnd);
  }
}

TEST(Player, AMovieWithoutAutoplayOrWithOneFrameStays) {
  Player p;
  p.Load(0, Parse("", 5, false), L"m");
  p.Tick();
  EXPECT_EQ(p.Find(0)->frame, 0);
  EXPECT_FALSE(p.Find(0)->playing);
  p.Load(0, Parse("at 0 fscommand \"once\" \"\"\n", 1), L"m");
  // No Tick has run yet, so this effect comes from Load.
  EXPECT_EQ(p.TakeEffects(), std::vector<Effect>{Fs(L"once", L"")});
  p.Tick();
  p.Tick();
  EXPECT_TRUE(p.TakeEffects().empty()) << "a one-frame movie does not rerun its script";
}

TEST(Player, FrameScriptsRaiseEventsInOrderAndStop) {
  Player p;
  p.Load(0,
         Parse("at 0 fscommand \"start\" \"0\"\n"
               "at 2 flashcall \"<invoke name=\\\"two\\\"/>\"\n"
               "at 2 fscommand \"two\" \"b\"\n"
               "at 3 stop\n"),
         L"m");
  EXPECT_EQ(p.TakeEffects(), std::vector<Effect>{Fs(L"start", L"0")});
  p.Tick();
  EXPECT_TRUE(p.TakeEffects().empty());
  p.Tick();
  EXPECT_EQ(p.TakeEffects(),
            (std::vector<Effect>{Call(L"<invoke name=\"two\"/>"), Fs(L"two", L"b")}));
  p.Tick();
  EXPECT_FALSE(p.Find(0)->playing);
  p.Tick();
  EXPECT_EQ(p.Find(0)->frame, 3) << "stopped by its script";
}

// A goto does not cut its frame short: the fscommand after it on frame 3 still runs, and then the
// jump runs frame 1, giving "3" before "1".
TEST(Player, GotoJumpsAfterTheFrameRunsAndPlaysOn) {
  Player p;
  p.Load(0,
         Parse("label back 1\n"
               "at 1 fscommand \"at\" \"1\"\n"
               "at 3 goto back\n"
               "at 3 fscommand \"at\" \"3\"\n"),
         L"m");
  p.Tick();  // 1
  p.Tick();  // 2
  // Frame 1 also raised its event on the way to frame 3, so that one is dropped here to leave the
  // last tick's effects alone.
  p.TakeEffects();
  p.Tick();  // 3, jumps to 1
  EXPECT_EQ(p.Find(0)->frame, 1);
  EXPECT_TRUE(p.Find(0)->playing);
  EXPECT_EQ(p.TakeEffects(), (std::vector<Effect>{Fs(L"at", L"3"), Fs(L"at", L"1")}));
}

// Frames 1 and 2 send playback to each other within one tick, so a jump limit has to end it. With
// a limit of 4, the jumps would enter 2, 1, 2, 1, and frame 2 would raise 4 / 2 = 2 effects.
TEST(Player, JumpsThatNeverEndAreCutOff) {
  Player p;
  p.Load(0,
         Parse("label a 1\nlabel b 2\n"
               "at 1 goto b\n"
               "at 2 goto a\n"
               "at 2 fscommand \"b\" \"\"\n"),
         L"m");
  p.Tick();  // enters 1, which jumps back and forth
  std::vector<Effect> effects = p.TakeEffects();
  // Frame 2 is entered on every other jump, and the tick returns.
  EXPECT_EQ(effects.size(), size_t(Player::kMaxJumps / 2));
}

// Player::Goto leaves a stopped movie stopped, unlike the goto action, which sets it playing.
TEST(Player, GotoKeepsThePlayingStateAndRunsTheTargetFrame) {
  Player p;
  p.Load(0, Parse("at 3 fscommand \"three\" \"\"\n", 5, false), L"m");
  p.Goto(0, 3);
  EXPECT_EQ(p.Find(0)->frame, 3);
  EXPECT_FALSE(p.Find(0)->playing);
  EXPECT_EQ(p.TakeEffects(), std::vector<Effect>{Fs(L"three", L"")});
  p.CallFrame(0, 3);
  EXPECT_EQ(p.TakeEffects(), std::vector<Effect>{Fs(L"three", L"")});
  // Moves back to 0 first, since a call to frame 3 while standing on frame 3 could not show
  // whether the position changed.
  p.Goto(0, 0);
  p.CallFrame(0, 3);
  EXPECT_EQ(p.Find(0)->frame, 0) << "calling a frame does not move there";
}

TEST(Player, VariablesFromTheMovieFlashVarsAndScripts) {
  Player p;
  p.Load(0, Parse("var a \"movie\"\nvar b \"movie\"\nat 1 set b \"script\"\n"), L"m",
         {{L"b", L"vars"}, {L"c", L"vars"}});
  std::wstring v;
  ASSERT_TRUE(p.GetVariable(L"a", v));
  EXPECT_EQ(v, L"movie");
  ASSERT_TRUE(p.GetVariable(L"b", v));
  EXPECT_EQ(v, L"vars") << "FlashVars win over the movie's defaults";
  EXPECT_TRUE(p.GetVariable(L"c", v));
  EXPECT_FALSE(p.GetVariable(L"d", v));
  // Enters frame 1, whose set action replaces the FlashVars value of b.
  p.Tick();
  EXPECT_EQ(p.Resolve(L"$b"), L"script");
  // An unknown name behind $ resolves to empty text, while text without a $, or a $ with no name,
  // comes back unchanged.
  EXPECT_EQ(p.Resolve(L"$d"), L"");
  EXPECT_EQ(p.Resolve(L"plain"), L"plain");
  EXPECT_EQ(p.Resolve(L"$"), L"$");

  p.Load(1, Parse("var e \"level\"\n"), L"m1");
  EXPECT_TRUE(p.GetVariable(L"a", v)) << "a higher level adds to the table";
  EXPECT_TRUE(p.GetVariable(L"e", v));
  p.Load(0, Parse(""), L"m");
  EXPECT_FALSE(p.GetVariable(L"a", v)) << "a new root movie starts a new table";
}

TEST(Player, LevelsPlayOnTheirOwn) {
  Player p;
  p.Load(0, Parse("", 5, false), L"root");
  p.Load(3, Parse("", 5, true), L"top");
  // One Tick serves both levels, and each follows its own playing state: the root stays at 0 while
  // level 3 advances. Level numbers may have gaps.
  p.Tick();
  p.Tick();
  EXPECT_EQ(p.Find(0)->frame, 0);
  EXPECT_EQ(p.Find(3)->frame, 2);
  EXPECT_EQ(p.Find(3)->url, L"top");
  p.Unload(3);
  EXPECT_EQ(p.Find(3), nullptr);
  EXPECT_TRUE(p.HasMovie());
  p.Load(3, Parse(""), L"top");
  p.Load(0, Parse(""), L"new root");
  EXPECT_EQ(p.Find(3), nullptr) << "a new root movie unloads every level";
  p.UnloadAll();
  EXPECT_FALSE(p.HasMovie());
}

// The actions run in order, and the goto does not stop the fscommand behind it. The movie was
// loaded without autoplay, so playing is true afterwards because of the goto action.
TEST(Player, ButtonActionsRunOnTheirLevel) {
  Player p;
  p.Load(0, Parse("label end 4\n", 5, false), L"m");
  p.RunActions(0, {Action{Action::Kind::Set, L"x", L"1"}, Action{Action::Kind::Goto, L"end", L""},
                   Action{Action::Kind::FsCommand, L"clicked", L"ok"}});
  EXPECT_EQ(p.Find(0)->frame, 4);
  EXPECT_TRUE(p.Find(0)->playing);
  EXPECT_EQ(p.Resolve(L"$x"), L"1");
  EXPECT_EQ(p.TakeEffects(), std::vector<Effect>{Fs(L"clicked", L"ok")});
}

}  // namespace
}  // namespace standin
