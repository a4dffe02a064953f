// IShockwaveFlash of the stand-in: every slot answers, properties read back, playback and
// labels, levels, variables, external calls, the probe's call log and the versioned builds.
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "standin/control_fixture.h"

namespace standin_test {
namespace {

// Arguments for a call through any slot: in-values of each kind, and out-pointers to storage
// (or null ones, to see that every out-parameter is checked).
class Args {
 public:
  explicit Args(bool nullOuts) : m_nullOuts(nullOuts) {}
  ~Args() {
    // Strings that a slot returned belong to the caller. Entries that a slot left null are fine
    // here, as SysFreeString ignores null.
    for (BSTR b : m_outStrings) SysFreeString(b);
    if (m_unknown) m_unknown->Release();
  }
  // Set by Get as soon as a parameter is an out-pointer, so it says something about a slot only
  // after that slot was called.
  bool sawOut = false;

  // Picks a value by the parameter's type at compile time. BSTR has to be tested first because it
  // is itself a pointer and would otherwise be taken for an out-parameter. IUnknown* is an
  // in-value and is kept out of the pointer branch, so it ends up as null.
  template <typename T>
  T Get() {
    if constexpr (std::is_same_v<T, BSTR>) {
      return m_text;
    } else if constexpr (std::is_pointer_v<T> && !std::is_same_v<T, IUnknown*>) {
      // Noted before the null check, so that the caller learns of the out-parameter in both modes.
      sawOut = true;
      if (m_nullOuts) return nullptr;
      if constexpr (std::is_same_v<T, BSTR*>) {
        // A deque does not move its elements when it grows at the end. Pointers given out for
        // earlier parameters of the same call therefore stay valid, which a vector would not
        // ensure.
        m_outStrings.push_back(nullptr);
        return &m_outStrings.back();
      } else if constexpr (std::is_same_v<T, IUnknown**>) {
        return &m_unknown;
      } else {
        using V = std::remove_pointer_t<T>;
        // The new element is zero, so a slot that writes nothing leaves a defined value behind.
        m_outValues.emplace_back();
        return reinterpret_cast<V*>(&m_outValues.back());
      }
    } else {
      // Zero for numbers and flags, null for an interface passed in.
      return T{};
    }
  }

 private:
  bool m_nullOuts;
  // Every string parameter gets this text. As a target it names the root level; as a file name,
  // label or number it is wrong, which is why the test allows several error codes.
  Bstr m_text{L"_level0"};
  std::deque<BSTR> m_outStrings;
  std::deque<double> m_outValues;  // big enough for every scalar kind
  IUnknown* m_unknown = nullptr;
};

// Deduces the parameter list A from the method pointer and asks args for one value per parameter.
// The order in which the values are fetched is not fixed by the language, which does no harm
// because no value depends on another.
template <typename... A>
HRESULT CallSlot(IShockwaveFlash* flash, HRESULT (STDMETHODCALLTYPE IShockwaveFlash::*method)(A...),
                 Args& args) {
  return (flash->*method)(args.template Get<A>()...);
}

struct Slot {
  int slot;
  const char* name;
  // A plain function pointer is enough, as the lambdas in the table capture nothing.
  HRESULT (*call)(IShockwaveFlash*, Args&);
};
// Turns one entry of the method list into a Slot. The name serves twice, as the method to call and
// as the text expected in the call log; params is not needed, since CallSlot deduces the types.
#define STANDIN_SLOT(slot, name, params) \
  {slot, #name, [](IShockwaveFlash* f, Args& a) { return CallSlot(f, &IShockwaveFlash::name, a); }},
const Slot kSlots[] = {SHOCKWAVE_FLASH_METHODS(STANDIN_SLOT)};
#undef STANDIN_SLOT

TEST_F(ControlTest, EverySlotAnswersAndRecordsItself) {
  // Pins the length of the method list, so that an entry lost from it or added to it is noticed
  // here.
  ASSERT_EQ(std::size(kSlots), 93u);
  ASSERT_EQ(Activate(), S_OK);
  // Any other code fails the test. The file-not-found one is for slots that load a movie, because
  // they are given "_level0" as a file name.
  const HRESULT allowed[] = {S_OK,
                             S_FALSE,
                             E_NOTIMPL,
                             E_INVALIDARG,
                             E_FAIL,
                             DISP_E_TYPEMISMATCH,
                             HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)};
  for (bool nullOuts : {false, true}) {
    // Loaded again for the second pass because the slots change the control: put_Movie("_level0")
    // fails and leaves no movie behind.
    ASSERT_EQ(Load(L"buttons.movie"), S_OK);
    for (const Slot& s : kSlots) {
      SCOPED_TRACE(std::string(s.name) + (nullOuts ? " with null out-pointers" : ""));
      // Emptied before each slot, so that the first entry in the log is the call made here.
      probe->ClearLogs();
      Args args(nullOuts);
      HRESULT hr = s.call(flash.get(), args);
      // A slot without out-parameters has nothing to reject in the second pass, so it is held to
      // the same list of codes as in the first.
      if (nullOuts && args.sawOut) {
        EXPECT_EQ(hr, E_POINTER);
      } else {
        EXPECT_NE(std::find(std::begin(allowed), std::end(allowed), hr), std::end(allowed))
            << std::hex << hr;
      }
      std::vector<std::string> calls = Calls();
      ASSERT_FALSE(calls.empty());
      // Getters log their bare name, the others their arguments in brackets.
      EXPECT_TRUE(calls[0] == s.name || calls[0].rfind(std::string(s.name) + "(", 0) == 0)
          << calls[0];
    }
  }
}

TEST_F(ControlTest, StringPropertiesReadBack) {
  using Put = HRESULT (STDMETHODCALLTYPE IShockwaveFlash::*)(BSTR);
  using Get = HRESULT (STDMETHODCALLTYPE IShockwaveFlash::*)(BSTR*);
  // Each row reads the initial value, puts a new one and reads again. Accepted values may come
  // back in a normal form: "lt" as "TL", "ff8000" as "#FF8000". After a refused one the initial
  // value must still be there.
  const struct {
    const char* name;
    Put put;
    Get get;
    const wchar_t* initial;
    const wchar_t* value;
    HRESULT result;
    const wchar_t* readBack;
  } cases[] = {
      {"WMode", &IShockwaveFlash::put_WMode, &IShockwaveFlash::get_WMode, L"window", L"Transparent",
       S_OK, L"transparent"},
      {"WMode refused", &IShockwaveFlash::put_WMode, &IShockwaveFlash::get_WMode, L"window",
       L"glass", E_INVALIDARG, L"window"},
      {"SAlign", &IShockwaveFlash::put_SAlign, &IShockwaveFlash::get_SAlign, L"", L"lt", S_OK,
       L"TL"},
      {"SAlign refused", &IShockwaveFlash::put_SAlign, &IShockwaveFlash::get_SAlign, L"", L"LR",
       E_INVALIDARG, L""},
      {"Scale", &IShockwaveFlash::put_Scale, &IShockwaveFlash::get_Scale, L"showall", L"NoBorder",
       S_OK, L"noborder"},
      {"Scale refused", &IShockwaveFlash::put_Scale, &IShockwaveFlash::get_Scale, L"showall",
       L"huge", E_INVALIDARG, L"showall"},
      {"BGColor", &IShockwaveFlash::put_BGColor, &IShockwaveFlash::get_BGColor, L"", L"ff8000",
       S_OK, L"#FF8000"},
      {"BGColor refused", &IShockwaveFlash::put_BGColor, &IShockwaveFlash::get_BGColor, L"",
       L"#FF80", E_INVALIDARG, L""},
      {"AllowScriptAccess", &IShockwaveFlash::put_AllowScriptAccess,
       &IShockwaveFlash::get_AllowScriptAccess, L"sameDomain", L"always", S_OK, L"always"},
      {"AllowNetworking", &IShockwaveFlash::put_AllowNetworking,
       &IShockwaveFlash::get_AllowNetworking, L"all", L"none", S_OK, L"none"},
      {"AllowFullScreen", &IShockwaveFlash::put_AllowFullScreen,
       &IShockwaveFlash::get_AllowFullScreen, L"false", L"true", S_OK, L"true"},
      {"Base", &IShockwaveFlash::put_Base, &IShockwaveFlash::get_Base, L"", L"C:\\movies\\", S_OK,
       L"C:\\movies\\"},
      {"FlashVars", &IShockwaveFlash::put_FlashVars, &IShockwaveFlash::get_FlashVars, L"",
       L"a=1&b=2", S_OK, L"a=1&b=2"},
      {"Quality2", &IShockwaveFlash::put_Quality2, &IShockwaveFlash::get_Quality2, L"High", L"Low",
       S_OK, L"Low"},
      {"SWRemote", &IShockwaveFlash::put_SWRemote, &IShockwaveFlash::get_SWRemote, L"", L"r", S_OK,
       L"r"},
      {"MovieData", &IShockwaveFlash::put_MovieData, &IShockwaveFlash::get_MovieData, L"", L"data",
       S_OK, L"data"},
      {"ProfileAddress", &IShockwaveFlash::put_ProfileAddress, &IShockwaveFlash::get_ProfileAddress,
       L"", L"127.0.0.1", S_OK, L"127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new control per row, since the initial value is part of the check: "WMode refused" expects
    // "window" although the row before it has set "transparent".
    auto fresh = CreateControl();
    auto f = Query<IShockwaveFlash>(fresh.get(), IID_IShockwaveFlash);
    BSTR text = nullptr;
    ASSERT_EQ((f.get()->*c.get)(&text), S_OK);
    EXPECT_EQ(Take(text), c.initial);
    EXPECT_EQ((f.get()->*c.put)(Bstr(c.value)), c.result);
    ASSERT_EQ((f.get()->*c.get)(&text), S_OK);
    EXPECT_EQ(Take(text), c.readBack);
  }
}

TEST_F(ControlTest, NumberAndFlagPropertiesReadBack) {
  // The getters have different types, so each lambda brings its result to a long and one table can
  // hold them all. Where a property reads back as text, the lambda compares it and returns 1 for a
  // match.
  const struct {
    const char* name;
    std::function<HRESULT(IShockwaveFlash*)> put;
    HRESULT result;
    std::function<long(IShockwaveFlash*)> get;
    long expected;
  } cases[] = {
      {"Quality", [](IShockwaveFlash* f) { return f->put_Quality(3); }, S_OK,
       [](IShockwaveFlash* f) {
         // Starts at a value other than the expected 3, so a getter that writes nothing fails. The
         // other getters choose their start values by the same rule.
         int v = 0;
         f->get_Quality(&v);
         return long(v);
       },
       3},
      {"ScaleMode", [](IShockwaveFlash* f) { return f->put_ScaleMode(2); }, S_OK,
       [](IShockwaveFlash* f) {
         int v = 0;
         f->get_ScaleMode(&v);
         return long(v);
       },
       2},
      {"ScaleMode sets Scale", [](IShockwaveFlash* f) { return f->put_ScaleMode(3); }, S_OK,
       [](IShockwaveFlash* f) {
         // Reads through the other property: mode 3 must appear as "noscale", so number and text
         // are two views of one setting.
         BSTR s = nullptr;
         f->get_Scale(&s);
         return long(Take(s) == L"noscale");
       },
       1},
      {"ScaleMode refused", [](IShockwaveFlash* f) { return f->put_ScaleMode(4); }, E_INVALIDARG,
       [](IShockwaveFlash* f) {
         // The refused 4 must leave the 0 of a new control. Starting at -1 keeps that 0 from being
         // merely the variable's own value.
         int v = -1;
         f->get_ScaleMode(&v);
         return long(v);
       },
       0},
      {"AlignMode sets SAlign", [](IShockwaveFlash* f) { return f->put_AlignMode(1 | 8); }, S_OK,
       [](IShockwaveFlash* f) {
         // The bits 1 and 8 together, 9, must read back as "BL" through the text property.
         BSTR s = nullptr;
         f->get_SAlign(&s);
         return long(Take(s) == L"BL");
       },
       1},
      {"AlignMode refused", [](IShockwaveFlash* f) { return f->put_AlignMode(1 | 2); },
       E_INVALIDARG,
       [](IShockwaveFlash* f) {
         // The bits 1 and 2 are refused as a pair, and the mode stays 0.
         int v = -1;
         f->get_AlignMode(&v);
         return long(v);
       },
       0},
      {"BackgroundColor", [](IShockwaveFlash* f) { return f->put_BackgroundColor(0x123456); }, S_OK,
       [](IShockwaveFlash* f) {
         long v = 0;
         f->get_BackgroundColor(&v);
         return v;
       },
       0x123456},
      {"BackgroundColor refused",
       [](IShockwaveFlash* f) { return f->put_BackgroundColor(0x1000000); }, E_INVALIDARG,
       [](IShockwaveFlash* f) {
         // 0x1000000 is one more than 24 bits can hold. What reads back is 0xFFFFFF, the colour a
         // new control starts with.
         long v = 0;
         f->get_BackgroundColor(&v);
         return v;
       },
       0xFFFFFF},
      {"ProfilePort", [](IShockwaveFlash* f) { return f->put_ProfilePort(8080); }, S_OK,
       [](IShockwaveFlash* f) {
         long v = 0;
         f->get_ProfilePort(&v);
         return v;
       },
       8080},
      {"Loop", [](IShockwaveFlash* f) { return f->put_Loop(VARIANT_FALSE); }, S_OK,
       [](IShockwaveFlash* f) {
         VARIANT_BOOL v = 1;
         f->get_Loop(&v);
         return long(v);
       },
       0},
      {"Menu", [](IShockwaveFlash* f) { return f->put_Menu(VARIANT_FALSE); }, S_OK,
       [](IShockwaveFlash* f) {
         VARIANT_BOOL v = 1;
         f->get_Menu(&v);
         return long(v);
       },
       0},
      {"DeviceFont", [](IShockwaveFlash* f) { return f->put_DeviceFont(1); }, S_OK,
       [](IShockwaveFlash* f) {
         // The flag was put as 1 but must come back as VARIANT_TRUE, which is -1. A caller that
         // compares with VARIANT_TRUE would otherwise take it for false.
         VARIANT_BOOL v = 0;
         f->get_DeviceFont(&v);
         return long(v);
       },
       VARIANT_TRUE},
      {"EmbedMovie", [](IShockwaveFlash* f) { return f->put_EmbedMovie(VARIANT_TRUE); }, S_OK,
       [](IShockwaveFlash* f) {
         VARIANT_BOOL v = 0;
         f->get_EmbedMovie(&v);
         return long(v);
       },
       VARIANT_TRUE},
      {"SeamlessTabbing", [](IShockwaveFlash* f) { return f->put_SeamlessTabbing(0); }, S_OK,
       [](IShockwaveFlash* f) {
         VARIANT_BOOL v = 1;
         f->get_SeamlessTabbing(&v);
         return long(v);
       },
       0},
      {"Profile", [](IShockwaveFlash* f) { return f->put_Profile(VARIANT_TRUE); }, S_OK,
       [](IShockwaveFlash* f) {
         VARIANT_BOOL v = 0;
         f->get_Profile(&v);
         return long(v);
       },
       VARIANT_TRUE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new control for each row, so the refused rows can expect the starting values whatever the
    // rows above them have put.
    auto fresh = CreateControl();
    auto f = Query<IShockwaveFlash>(fresh.get(), IID_IShockwaveFlash);
    EXPECT_EQ(c.put(f.get()), c.result);
    EXPECT_EQ(c.get(f.get()), c.expected);
  }
}

TEST_F(ControlTest, PlaysStopsAndSteps) {
  long frame = 0;
  // Without a movie moving the playhead is an error, but asking for it is not: CurrentFrame
  // succeeds and answers -1.
  EXPECT_EQ(flash->GotoFrame(1), E_FAIL) << "no movie";
  EXPECT_EQ(flash->CurrentFrame(&frame), S_OK);
  EXPECT_EQ(frame, -1);
  ASSERT_EQ(Load(L"bounce.movie"), S_OK);
  VARIANT_BOOL playing = VARIANT_FALSE;
  EXPECT_EQ(flash->get_Playing(&playing), S_OK);
  EXPECT_EQ(playing, VARIANT_TRUE) << "autoplay";
  // The rows are steps of one sequence on the same control, so their order matters: frame and
  // playing are what the control reports after all steps so far. Forward, for example, goes from
  // 12 to 13 because the rows before it went to frame 12 and stopped there.
  const struct {
    const char* name;
    std::function<HRESULT(IShockwaveFlash*)> step;
    HRESULT result;
    long frame;
    VARIANT_BOOL playing;
  } cases[] = {
      {"GotoFrame", [](IShockwaveFlash* f) { return f->GotoFrame(12); }, S_OK, 12, VARIANT_TRUE},
      {"Stop", [](IShockwaveFlash* f) { return f->Stop(); }, S_OK, 12, VARIANT_FALSE},
      {"Forward", [](IShockwaveFlash* f) { return f->Forward(); }, S_OK, 13, VARIANT_FALSE},
      {"Back", [](IShockwaveFlash* f) { return f->Back(); }, S_OK, 12, VARIANT_FALSE},
      {"Play", [](IShockwaveFlash* f) { return f->Play(); }, S_OK, 12, VARIANT_TRUE},
      {"put_FrameNum", [](IShockwaveFlash* f) { return f->put_FrameNum(39); }, S_OK, 10,
       VARIANT_TRUE},  // frame 39's script jumps to the label "loop"
      {"Forward stops", [](IShockwaveFlash* f) { return f->Forward(); }, S_OK, 11, VARIANT_FALSE},
      {"put_Playing", [](IShockwaveFlash* f) { return f->put_Playing(VARIANT_TRUE); }, S_OK, 11,
       VARIANT_TRUE},
      {"Rewind", [](IShockwaveFlash* f) { return f->Rewind(); }, S_OK, 0, VARIANT_FALSE},
      {"Back at the start", [](IShockwaveFlash* f) { return f->Back(); }, S_OK, 0, VARIANT_FALSE},
      {"GotoFrame past the end", [](IShockwaveFlash* f) { return f->GotoFrame(40); }, E_INVALIDARG,
       0, VARIANT_FALSE},
      {"GotoFrame negative", [](IShockwaveFlash* f) { return f->GotoFrame(-1); }, E_INVALIDARG, 0,
       VARIANT_FALSE},
      {"StopPlay", [](IShockwaveFlash* f) { return f->StopPlay(); }, S_OK, 0, VARIANT_FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.step(flash.get()), c.result);
    EXPECT_EQ(flash->CurrentFrame(&frame), S_OK);
    EXPECT_EQ(frame, c.frame);
    // CurrentFrame and get_FrameNum must agree after every step, the refused ones included.
    EXPECT_EQ(flash->get_FrameNum(&frame), S_OK);
    EXPECT_EQ(frame, c.frame);
    EXPECT_EQ(flash->IsPlaying(&playing), S_OK);
    EXPECT_EQ(playing, c.playing);
  }
  VARIANT_BOOL loaded = VARIANT_FALSE;
  EXPECT_EQ(flash->FrameLoaded(39, &loaded), S_OK);
  EXPECT_EQ(loaded, VARIANT_TRUE);
  // The 40 frames are numbered 0 to 39. Asking about frame 40 succeeds with the answer "not
  // loaded", whereas GotoFrame(40) above is an error.
  EXPECT_EQ(flash->FrameLoaded(40, &loaded), S_OK);
  EXPECT_EQ(loaded, VARIANT_FALSE);
}

TEST_F(ControlTest, TargetsAndLabelsNameLevelsAndFrames) {
  ASSERT_EQ(AdviseSink(sink, &cookie), S_OK);
  ASSERT_EQ(Load(L"bounce.movie"), S_OK);
  // Level 1 is left empty on purpose; a row below uses it as a target without a movie.
  ASSERT_EQ(flash->LoadMovie(2, Bstr(SamplePath(L"buttons.movie"))), S_OK);
  // The first four rows are four spellings of the root level. The rows run in order on the same
  // movies: the refused ones at the end expect the root at frame 0 because the "intro" row left it
  // there.
  const struct {
    const wchar_t* target;
    const wchar_t* label;
    HRESULT result;
    long level, frame;     // where that level's playhead is afterwards
    HRESULT targetResult;  // TCurrentFrame of the target
  } cases[] = {
      {L"/", L"loop", S_OK, 0, 10, S_OK},
      {L"", L"intro", S_OK, 0, 0, S_OK},
      {L"_root", L"loop", S_OK, 0, 10, S_OK},
      {L"_level0", L"intro", S_OK, 0, 0, S_OK},
      {L"_level2", L"done", S_OK, 2, 19, S_OK},
      {L"_level2", L"start", S_OK, 2, 0, S_OK},
      {L"/", L"done", E_INVALIDARG, 0, 0, S_OK},                // a label of another level
      {L"_level1", L"loop", E_INVALIDARG, 0, 0, E_INVALIDARG},  // an empty level
      {L"_levelx", L"loop", E_INVALIDARG, 0, 0, E_INVALIDARG},
      {L"/somewhere", L"loop", E_INVALIDARG, 0, 0, E_INVALIDARG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.target) + " " + Narrow(c.label));
    EXPECT_EQ(flash->TGotoLabel(Bstr(c.target), Bstr(c.label)), c.result);
    EXPECT_EQ(Frame(c.level), c.frame);
    long frame = -1;
    // Has its own expected result, since a call can fail through the label alone: with "/" and
    // "done" the target exists, so its frame can still be read.
    EXPECT_EQ(flash->TCurrentFrame(Bstr(c.target), &frame), c.targetResult);
    // A refused jump has no label to compare; for those rows the level's unchanged frame was
    // checked above.
    if (SUCCEEDED(c.result)) {
      EXPECT_EQ(frame, c.frame);
      BSTR label = nullptr;
      EXPECT_EQ(flash->TCurrentLabel(Bstr(c.target), &label), S_OK);
      EXPECT_EQ(Take(label), c.label);
    }
  }
  // Level 2 reached "done" and "start": both frames' scripts ran.
  EXPECT_EQ(sink.FsCommands(),
            (std::vector<std::wstring>{L"ready|buttons", L"finished|buttons", L"ready|buttons"}));

  sink.events.clear();
  EXPECT_EQ(flash->TCallLabel(Bstr(L"_level2"), Bstr(L"done")), S_OK);
  // Frame 0 is the one labelled "start", so its script sends "ready" once more.
  EXPECT_EQ(flash->TCallFrame(Bstr(L"_level2"), 0), S_OK);
  EXPECT_EQ(sink.FsCommands(), (std::vector<std::wstring>{L"finished|buttons", L"ready|buttons"}));
  EXPECT_EQ(Frame(2), 0) << "calling frames does not move the playhead";

  // Level 2 is stopped before it is moved, and the root is stopped as well, so the first tick must
  // leave both where they are. After TPlay the next tick may move level 2 alone, from 5 to 6.
  ASSERT_EQ(flash->TStopPlay(Bstr(L"_level2")), S_OK);
  ASSERT_EQ(flash->TGotoFrame(Bstr(L"_level2"), 5), S_OK);
  ASSERT_EQ(flash->Stop(), S_OK);
  probe->ForceTick();
  EXPECT_EQ(Frame(2), 5);
  ASSERT_EQ(flash->TPlay(Bstr(L"_level2")), S_OK);
  probe->ForceTick();
  EXPECT_EQ(Frame(2), 6);
  EXPECT_EQ(Frame(0), 0) << "the root stays stopped";
  // buttons.movie has 20 frames, so 19 is the last one; level 3 in the next check holds no movie.
  EXPECT_EQ(flash->TGotoFrame(Bstr(L"_level2"), 20), E_INVALIDARG);
  EXPECT_EQ(flash->TPlay(Bstr(L"_level3")), E_INVALIDARG);

  double number = 0;
  // The property counts from 1 and the playhead from 0, so frame 6 reads as 7.
  EXPECT_EQ(flash->TGetPropertyNum(Bstr(L"_level2"), 4, &number), S_OK);  // _currentframe
  EXPECT_EQ(number, 7) << "counted from 1";
  EXPECT_EQ(flash->TGetPropertyAsNumber(Bstr(L"/"), 5, &number), S_OK);  // _totalframes
  EXPECT_EQ(number, 40);
  BSTR text = nullptr;
  EXPECT_EQ(flash->TGetProperty(Bstr(L"_level2"), 13, &text), S_OK);  // _name
  EXPECT_EQ(Take(text), L"_level2");
  // The name is text and has no number form, which is reported as a type mismatch and not as an
  // unknown property like 99 below.
  EXPECT_EQ(flash->TGetPropertyNum(Bstr(L"_level2"), 13, &number), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(flash->TGetProperty(Bstr(L"/"), 99, &text), E_INVALIDARG);
  EXPECT_EQ(flash->TSetProperty(Bstr(L"/"), 0, Bstr(L"5")), E_NOTIMPL);
}

TEST_F(ControlTest, AMovieInAHigherLevelIsDrawnOnTop) {
  ASSERT_EQ(Activate(), S_OK);
  ASSERT_EQ(Load(L"bounce.movie"), S_OK);
  ASSERT_EQ(flash->LoadMovie(1, Bstr(SamplePath(L"overlay.movie"))), S_OK);
  long frame = -1;
  ASSERT_EQ(probe->GetLevelFrame(1, &frame), S_OK);
  EXPECT_EQ(frame, 0);
  // overlay's half-transparent red box over bounce's background #204080.
  Surface surface(320, 240, RGB(255, 0, 255));
  ASSERT_EQ(DrawInto(surface, DVASPECT_OPAQUE), S_OK);
  // With a weight of 128/255 for the red box the pixel is red 255 * 128/255 + 32 * 127/255 =
  // 143.9, green 64 * 127/255 = 31.9 and blue 128 * 127/255 = 63.7, rounded to 144, 32 and 64.
  Surface::Pixel p = surface.At(50, 50);
  EXPECT_EQ(p.r, 144);
  EXPECT_EQ(p.g, 32);
  EXPECT_EQ(p.b, 64);

  // Hidden, and then unloaded: the root's background again.
  ASSERT_EQ(flash->TSetPropertyNum(Bstr(L"_level1"), 7, 0), S_OK);  // _visible
  // The same surface is used again: an opaque drawing covers the old pixels, so the box would show
  // here if the level were still drawn.
  ASSERT_EQ(DrawInto(surface, DVASPECT_OPAQUE), S_OK);
  EXPECT_EQ(surface.At(50, 50).r, 0x20);
  // Shown again before it is unloaded. Otherwise the box would be missing below because it is
  // hidden, and the unloading would prove nothing.
  ASSERT_EQ(flash->TSetProperty(Bstr(L"_level1"), 7, Bstr(L"1")), S_OK);
  site.invalidations.clear();
  // An empty location unloads the level. Its frame can then no longer be asked for, and the place
  // it covered must be repainted.
  ASSERT_EQ(flash->LoadMovie(1, Bstr(L"")), S_OK);
  EXPECT_EQ(probe->GetLevelFrame(1, &frame), E_INVALIDARG);
  ASSERT_EQ(site.invalidations.size(), 1u);
  ASSERT_EQ(DrawInto(surface, DVASPECT_OPAQUE), S_OK);
  EXPECT_EQ(surface.At(50, 50).r, 0x20);
  long state = 0;
  flash->get_ReadyState(&state);
  EXPECT_EQ(state, 4) << "the root is still there";

  // Level 0 replaces the root movie and unloads every other level.
  ASSERT_EQ(flash->LoadMovie(1, Bstr(SamplePath(L"overlay.movie"))), S_OK);
  ASSERT_EQ(flash->LoadMovie(0, Bstr(SamplePath(L"buttons.movie"))), S_OK);
  long frames = 0;
  flash->get_TotalFrames(&frames);
  // 20 frames are those of buttons.movie; bounce.movie, the root until now, has 40.
  EXPECT_EQ(frames, 20);
  EXPECT_EQ(probe->GetLevelFrame(1, &frame), E_INVALIDARG);
  BSTR movie = nullptr;
  flash->get_Movie(&movie);
  EXPECT_EQ(Take(movie), SamplePath(L"buttons.movie"));
  EXPECT_EQ(flash->LoadMovie(-1, Bstr(L"x")), E_INVALIDARG);
}

TEST_F(ControlTest, VariablesAreSetReadAndShown) {
  site.rect = {0, 0, 400, 300};
  // Put before the load, because the values are applied when the movie is loaded. The %20 must
  // arrive as a space.
  ASSERT_EQ(flash->put_FlashVars(Bstr(L"caption=from%20vars&x=1")), S_OK);
  ASSERT_EQ(Activate(), S_OK);
  ASSERT_EQ(Load(L"overlay.movie"), S_OK);
  // Stopped because the repaints are counted below, and a moving playhead could ask for some of
  // its own.
  ASSERT_EQ(flash->Stop(), S_OK);
  BSTR value = nullptr;
  ASSERT_EQ(flash->GetVariable(Bstr(L"caption"), &value), S_OK);
  EXPECT_EQ(Take(value), L"from vars") << "FlashVars win over the movie's own value";

  site.invalidations.clear();
  // "caption", "/:caption" and "_level0:caption" are the same variable of the root level: it is
  // set through one spelling and read through another.
  ASSERT_EQ(flash->SetVariable(Bstr(L"/:caption"), Bstr(L"hello")), S_OK);
  ASSERT_EQ(site.invalidations.size(), 1u) << "the text showing it is repainted";
  // Asserted because the rectangle is optional and is dereferenced below. The area is that of the
  // text alone, 110 by 30 pixels at (20, 130), not the whole object.
  ASSERT_TRUE(site.invalidations[0].rect);
  EXPECT_EQ(site.invalidations[0].rect->left, 20);
  EXPECT_EQ(site.invalidations[0].rect->top, 130);
  EXPECT_EQ(site.invalidations[0].rect->right, 130);
  EXPECT_EQ(site.invalidations[0].rect->bottom, 160);
  ASSERT_EQ(flash->GetVariable(Bstr(L"_level0:caption"), &value), S_OK);
  EXPECT_EQ(Take(value), L"hello");

  site.invalidations.clear();
  ASSERT_EQ(flash->SetVariable(Bstr(L"unused"), Bstr(L"v")), S_OK);
  EXPECT_TRUE(site.invalidations.empty()) << "nothing shows it";
  // A value that is not null, to show that a failing GetVariable clears the out-parameter. A
  // caller that frees it regardless would otherwise free garbage.
  value = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(flash->GetVariable(Bstr(L"never"), &value), E_FAIL);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(flash->SetVariable(Bstr(L""), Bstr(L"v")), E_INVALIDARG);
  EXPECT_EQ(flash->SetVariable(nullptr, Bstr(L"v")), E_INVALIDARG);
  // A null value is stored as empty text, so reading it succeeds, unlike a variable that was not
  // set. A null name, in contrast, is refused.
  ASSERT_EQ(flash->SetVariable(Bstr(L"empty"), nullptr), S_OK);
  ASSERT_EQ(flash->GetVariable(Bstr(L"empty"), &value), S_OK);
  EXPECT_EQ(Take(value), L"");
}

TEST_F(ControlTest, CallFunctionAnswersFromTheMovieOrEchoes) {
  BSTR response = reinterpret_cast<BSTR>(1);
  // Even the echo needs a movie: without one the call fails, and the response is cleared to null.
  EXPECT_EQ(flash->CallFunction(Bstr(L"<invoke name=\"f\"/>"), &response), E_FAIL)
      << "no movie, nobody to answer";
  EXPECT_EQ(response, nullptr);
  ASSERT_EQ(Load(L"buttons.movie"), S_OK);
  // Only the first request is one the movie has an answer for. Others come back behind "echo:"
  // inside a string element, with the request copied in as it is, its angle brackets not escaped.
  // An empty request is echoed too.
  const struct {
    const wchar_t* request;
    const wchar_t* response;
  } cases[] = {
      {L"<invoke name=\"getStatus\" returntype=\"xml\"><arguments></arguments></invoke>",
       L"<string>buttons ok</string>"},
      {L"<invoke name=\"other\" returntype=\"xml\"><arguments></arguments></invoke>",
       L"<string>echo:<invoke name=\"other\" returntype=\"xml\"><arguments></arguments>"
       L"</invoke></string>"},
      {L"plain", L"<string>echo:plain</string>"},
      {L"", L"<string>echo:</string>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.request));
    ASSERT_EQ(flash->CallFunction(Bstr(c.request), &response), S_OK);
    EXPECT_EQ(Take(response), c.response);
  }
  EXPECT_EQ(flash->CallFunction(Bstr(L"x"), nullptr), E_POINTER);
  EXPECT_EQ(flash->SetReturnValue(Bstr(L"<string>r</string>")), S_OK);
}

TEST_F(ControlTest, TheProbeLogsCallsWithTheirArguments) {
  // Removes what creating the control may have logged, so the list at the end starts with
  // Activate.
  probe->ClearLogs();
  ASSERT_EQ(Activate(), S_OK);
  ASSERT_EQ(AdviseSink(sink, &cookie), S_OK);
  std::wstring path = SamplePath(L"bounce.movie");
  ASSERT_EQ(flash->put_Movie(Bstr(path)), S_OK);
  flash->TGotoLabel(Bstr(L"/"), Bstr(L"intro"));
  flash->LoadMovie(1, Bstr(L""));
  // A quote, a line break and a backslash are the characters the log has to escape, so that an
  // entry stays on one line and its strings can be told apart.
  flash->SetVariable(Bstr(L"a\"b"), Bstr(L"two\nlines\\"));
  flash->put_WMode(Bstr(L"transparent"));
  // A null string is logged as a bare null, while the empty one passed to LoadMovie appears as a
  // pair of quotes.
  flash->TGotoLabel(nullptr, Bstr(L"intro"));
  auto windowless =
      Query<IOleInPlaceObjectWindowless>(control.get(), IID_IOleInPlaceObjectWindowless);
  LRESULT result = 0;
  // Logged as numbers: WM_MOUSEMOVE is 512, and the position (3, 4) packs to 4 * 65536 + 3 =
  // 262147.
  windowless->OnWindowMessage(WM_MOUSEMOVE, 0, MAKELPARAM(3, 4), &result);
  auto container = Query<IConnectionPointContainer>(control.get(), IID_IConnectionPointContainer);
  common::ComPtr<IConnectionPoint> point;
  ASSERT_EQ(container->FindConnectionPoint(DIID_ShockwaveFlashEvents, point.put()), S_OK);
  point->Unadvise(cookie);
  control->Close(OLECLOSE_NOSAVE);
  // Doubles each backslash of the path, as the log does in quoted strings, so C:\a is expected as
  // C:\\a.
  std::string quoted;
  for (char ch : Narrow(path)) {
    if (ch == '\\') quoted += '\\';
    quoted += ch;
  }
  // The whole log is compared, so an extra entry fails as well as a missing one. The first three
  // come from Activate, where -5 is OLEIVERB_INPLACEACTIVATE. Looking up interfaces and finding
  // the connection point leave no entry.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "SetClientSite(site)",
                         "SetObjectRects(0,0,320,240,0,0,320,240)",
                         "DoVerb(-5)",
                         "Advise",
                         "put_Movie(\"" + quoted + "\")",
                         "TGotoLabel(\"/\",\"intro\")",
                         "LoadMovie(1,\"\")",
                         "SetVariable(\"a\\\"b\",\"two\\nlines\\\\\")",
                         "put_WMode(\"transparent\")",
                         "TGotoLabel(null,\"intro\")",
                         "OnWindowMessage(512,0,262147)",
                         "Unadvise(" + std::to_string(cookie) + ")",
                         "Close(1)",
                     }));
  // Must empty both logs, the calls and the answers.
  probe->ClearLogs();
  EXPECT_TRUE(Calls().empty());
  EXPECT_TRUE(Answers().empty());
}

TEST(StandinBuilds, EachReportsItsOwnVersion) {
  ASSERT_EQ(std::size(kStandinBuilds), 9u);
  for (const StandinBuild& build : kStandinBuilds) {
    SCOPED_TRACE(Narrow(build.version));
    std::wstring path = BuildPath(build);
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
    ASSERT_GT(size, 0u) << Narrow(path);
    std::vector<BYTE> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));
    // Will point into data, not to a copy, so data has to live as long as info is read.
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length));
    EXPECT_EQ(info->dwFileVersionMS, build.versionMS);
    EXPECT_EQ(info->dwFileVersionLS, build.versionLS);
    // The table's numbers are the version text's.
    unsigned a = 0, b = 0, c = 0, d = 0;
    // A count of 4 means that all four parts were read; otherwise the comparisons below would run
    // on leftover zeros.
    ASSERT_EQ(swscanf(build.version, L"%u.%u.%u.%u", &a, &b, &c, &d), 4);
    EXPECT_EQ(build.versionMS, (a << 16) | b);
    EXPECT_EQ(build.versionLS, (c << 16) | d);

    // Asks the running control as well as the file, so a build whose resource and code disagree is
    // found.
    auto control = CreateControl(build);
    ASSERT_TRUE(control);
    auto flash = Query<IShockwaveFlash>(control.get(), IID_IShockwaveFlash);
    long version = 0;
    ASSERT_EQ(flash->FlashVersion(&version), S_OK);
    EXPECT_EQ(DWORD(version), build.versionMS) << "major << 16 | minor";
  }
  // The default build is a copy of the newest.
  StandinBuild def{kStandinDefaultVersion, 0, 0, kStandinDefaultPath};
  DWORD handle = 0;
  EXPECT_GT(GetFileVersionInfoSizeW(BuildPath(def).c_str(), &handle), 0u);
  EXPECT_EQ(std::wstring(DefaultBuild().version), L"11.0.1.152");
}

TEST(StandinBuilds, TheClassObjectServesOnlyTheControl) {
  HMODULE module = LoadBuild(DefaultBuild());
  ASSERT_NE(module, nullptr);
  using GetClassObject = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  using CanUnload = HRESULT(STDAPICALLTYPE*)();
  // The cast goes through void* because compilers may warn about a direct cast between unrelated
  // function pointer types.
  auto get = reinterpret_cast<GetClassObject>(
      reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
  auto canUnload = reinterpret_cast<CanUnload>(
      reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
  ASSERT_TRUE(get && canUnload);
  // The registration functions are looked up but not called, so the test leaves the machine's
  // registration alone.
  ASSERT_TRUE(GetProcAddress(module, "DllRegisterServer"));
  ASSERT_TRUE(GetProcAddress(module, "DllUnregisterServer"));
  common::ComPtr<IClassFactory> factory;
  // An interface ID is passed where the class ID belongs, as an example of a class the module does
  // not serve.
  EXPECT_EQ(get(IID_IShockwaveFlash, IID_IClassFactory, factory.put_void()),
            CLASS_E_CLASSNOTAVAILABLE);
  ASSERT_EQ(get(CLSID_ShockwaveFlash, IID_IClassFactory, factory.put_void()), S_OK);
  common::ComPtr<IUnknown> object;
  // Any pointer that is not null will do as the outer object, since the factory has to refuse
  // before using it.
  IUnknown* outer = factory.get();
  EXPECT_EQ(factory->CreateInstance(outer, IID_IUnknown, object.put_void()), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, object.put_void()), E_NOINTERFACE);
  EXPECT_EQ(canUnload(), S_FALSE) << "the class object is held";
  factory = nullptr;
  // Neither refused CreateInstance may leave an object counted, or the module could not be
  // unloaded now that the factory is gone.
  EXPECT_EQ(canUnload(), S_OK);
  {
    // The block ends the control's life before the last check. All counts here are for the whole
    // module, so an object still held elsewhere in it would also keep the answer at S_FALSE.
    auto control = CreateControl();
    EXPECT_EQ(canUnload(), S_FALSE) << "a control lives";
  }
  EXPECT_EQ(canUnload(), S_OK);
}

}  // namespace
}  // namespace standin_test
