// flashplay.exe's video outputs as a user gets them: the animated PNG and the raw stream of a
// real run hold exactly the frames the same run wrote as PNG files, standard output stays
// binary through a file and a pipe, and a reader that stops early ends the run cleanly.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "flashplay_runner.h"
#include "options/options.h"
#include "support/apng_reader.h"

namespace {

using namespace flashplay_test;

constexpr int kWidth = 401, kHeight = 300;  // an odd width: rows are not a multiple of 8 bytes
constexpr std::size_t kFrameBytes = std::size_t(kWidth) * kHeight * 4;

// The run's own frame PNGs, frame_0001.png on, as RGBA.
std::vector<std::vector<std::uint8_t>> PngFrames(const std::wstring& folder, int count) {
  std::vector<std::vector<std::uint8_t>> frames;
  for (int i = 1; i <= count; ++i) {
    wchar_t name[32];
    swprintf(name, 32, L"\\frame_%04d.png", i);
    flashplay::Image frame = flashplay_test::ReadPng(folder + name);
    if (frame.rgba.empty()) break;
    frames.push_back(std::move(frame.rgba));
  }
  return frames;
}

// The index of the first frame of `raw` (BGRA) that differs from `frames` (RGBA), or -1.
int FirstRawDifference(const std::string& raw,
                       const std::vector<std::vector<std::uint8_t>>& frames) {
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const auto* bgra = reinterpret_cast<const std::uint8_t*>(raw.data()) + f * kFrameBytes;
    const std::vector<std::uint8_t>& rgba = frames[f];
    if (rgba.size() != kFrameBytes || raw.size() < (f + 1) * kFrameBytes) return int(f);
    for (std::size_t i = 0; i < kFrameBytes; i += 4) {
      if (bgra[i] != rgba[i + 2] || bgra[i + 1] != rgba[i + 1] || bgra[i + 2] != rgba[i] ||
          bgra[i + 3] != rgba[i + 3]) {
        return int(f);
      }
    }
  }
  return -1;
}

// Runs flashplay.exe with its standard output on a pipe that this test reads, as a program
// such as ffmpeg does. With `keep` set, the pipe is closed after that many bytes, as
// `| head -c` does.
RunResult FlashplayThroughPipe(const std::vector<std::wstring>& args, const std::wstring& work,
                               std::size_t keep = SIZE_MAX) {
  std::wstring line = L"\"" + Here() + L"\\flashplay.exe\"";
  for (const auto& a : args) line += L" \"" + a + L"\"";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE reader = nullptr, writer = nullptr;
  RunResult run;
  if (!CreatePipe(&reader, &writer, &inherit, 1 << 16)) return run;
  SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
  static int runs = 0;
  std::wstring errPath = work + L"\\pipe-stderr-" + std::to_wstring(++runs) + L".txt";
  HANDLE err = CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                           0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = INVALID_HANDLE_VALUE;
  si.hStdOutput = writer;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                work.c_str(), &si, &pi);
  // Only the child holds the writing end now, so that its end shows here.
  CloseHandle(writer);
  CloseHandle(err);
  if (started) {
    // The service the tool starts may inherit the pipe too and outlive the tool for a
    // moment: read what is there while the tool runs, and stop when it has ended.
    std::vector<char> buffer(1 << 16);
    const ULONGLONG deadline = GetTickCount64() + 60000;
    bool open = true;
    for (;;) {
      bool ended = WaitForSingleObject(pi.hProcess, open ? 0 : 20) == WAIT_OBJECT_0;
      DWORD available = 0;
      while (open && PeekNamedPipe(reader, nullptr, 0, nullptr, &available, nullptr) &&
             available > 0) {
        DWORD got = 0;
        DWORD want = static_cast<DWORD>(
            std::min<std::size_t>({buffer.size(), std::size_t(available), keep - run.out.size()}));
        if (!ReadFile(reader, buffer.data(), want, &got, nullptr) || got == 0) break;
        run.out.append(buffer.data(), got);
        if (run.out.size() >= keep) {
          CloseHandle(reader);
          reader = nullptr;
          open = false;
        }
      }
      if (ended || GetTickCount64() > deadline) break;
      if (open) Sleep(5);
    }
    if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 999);
    GetExitCodeProcess(pi.hProcess, &run.exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  if (reader) CloseHandle(reader);
  run.err = ReadAll(errPath);
  return run;
}

std::vector<std::wstring> Capture(std::vector<std::wstring> more) {
  std::vector<std::wstring> args = {Sample(L"overlay.movie"), L"--size",
                                    std::to_wstring(kWidth) + L"x" + std::to_wstring(kHeight),
                                    L"--transparent", L"--quiet"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(FlashplayVideo, AnimatedPngAndRawFileHoldTheFramesOfTheRun) {
  constexpr int kFrames = 6;
  TempFolder work(L"video-files");
  RunResult run = Flashplay(Capture({L"--frames", std::to_wstring(kFrames), L"--out", L"out",
                                     L"--video", L"v.png", L"--raw", L"v.raw"}),
                            work);
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  const auto pngs = PngFrames(work + L"\\out", kFrames + 1);
  ASSERT_EQ(pngs.size(), std::size_t(kFrames)) << "frame PNGs written";

  Apng apng;
  std::string error;
  ASSERT_TRUE(ReadApng(ReadAll(work + L"\\v.png"), &apng, &error)) << error;
  EXPECT_EQ(apng.width, kWidth);
  EXPECT_EQ(apng.height, kHeight);
  EXPECT_EQ(apng.frameCount, std::uint32_t(kFrames));
  EXPECT_EQ(apng.plays, 0u);
  ASSERT_EQ(apng.frames.size(), std::size_t(kFrames));
  for (int i = 0; i < kFrames; ++i) {
    EXPECT_TRUE(apng.frames[i].rgba == pngs[i]) << "frame " << i + 1 << " differs";
    EXPECT_GT(apng.frames[i].delayNum, 0) << "frame " << i + 1 << " is never shown";
  }

  const std::string raw = ReadAll(work + L"\\v.raw");
  EXPECT_EQ(raw.size(), kFrames * kFrameBytes);
  EXPECT_EQ(FirstRawDifference(raw, pngs), -1) << "the first raw frame that differs";
  EXPECT_FALSE(std::filesystem::exists(work + L"\\v.png.partial"));
  EXPECT_FALSE(std::filesystem::exists(work + L"\\v.raw.partial"));
}

// Standard output is binary: the bytes 10 and 13 in a frame stay as they are, through a file
// and through a pipe (Wine's pipes included). The sample movies' colours hold neither, so
// this movie paints them.
TEST(FlashplayVideo, RawOnStandardOutputIsTheFramesByteForByte) {
  constexpr int kFrames = 6;
  const struct {
    const char* name;
    bool pipe;
  } cases[] = {{"to a file", false}, {"through a pipe", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder work(c.pipe ? L"video-stdout-pipe" : L"video-stdout-file");
    std::ofstream((work + L"\\newlines.movie").c_str(), std::ios::binary)
        << "flashmovie 1\nstage 401 300\nfps 30\nbackground #000000\nframes 60\n"
           "autoplay yes\nloop yes\n"
           "rect lf 0 0 401 100 #0A0A0A 255\n"
           "rect cr 0 100 401 100 #0D0A0D 10\n"
           "rect moving 20 220 60 40 #0A0D0A 255\nmove moving 59 300 220\n";
    auto args = Capture({L"--frames", std::to_wstring(kFrames), L"--out", L"out", L"--raw", L"-"});
    args[0] = work + L"\\newlines.movie";
    RunResult run = c.pipe ? FlashplayThroughPipe(args, work) : Flashplay(args, work);
    ASSERT_EQ(run.exitCode, 0u) << run.err;
    const auto pngs = PngFrames(work + L"\\out", kFrames);
    ASSERT_EQ(pngs.size(), std::size_t(kFrames));
    EXPECT_EQ(run.out.size(), kFrames * kFrameBytes);
    EXPECT_EQ(FirstRawDifference(run.out, pngs), -1) << "the first raw frame that differs";
    EXPECT_GT(std::count(run.out.begin(), run.out.end(), '\n'), 100000) << "bytes 10 to keep";
    EXPECT_GT(std::count(run.out.begin(), run.out.end(), '\r'), 1000) << "bytes 13 to keep";
  }
}

// `flashplay ... --raw - > NUL` (or /dev/null): a character device that is no console takes
// the frames like any file.
TEST(FlashplayVideo, RawToTheNullDeviceIsAccepted) {
  TempFolder work(L"video-null");
  RunResult run = Flashplay(Capture({L"--frames", L"3", L"--no-frames", L"--raw", L"-"}), work,
                            nullptr, L"NUL");
  EXPECT_EQ(run.exitCode, 0u) << run.err;
}

// `flashplay ... --raw - | head -c 1000`: the tool notices, says so and ends, without a
// crash and without waiting for the capture to run its course.
TEST(FlashplayVideo, AReaderThatStopsEndsTheRunWithAMessage) {
  TempFolder work(L"video-closed");
  RunResult run = FlashplayThroughPipe(
      Capture({L"--frames", L"200", L"--no-frames", L"--raw", L"-"}), work, 1000);
  EXPECT_EQ(run.out.size(), 1000u);
  EXPECT_EQ(run.exitCode, DWORD(flashplay::kExitFailure)) << run.err;
  EXPECT_NE(run.err.find("standard output"), std::string::npos) << run.err;
}

TEST(FlashplayVideo, AFixedRateGivesEveryFrameItsShare) {
  TempFolder work(L"video-rate");
  // The frames' delays are the point, not whether a busy machine took one late.
  RunResult run = Flashplay(Capture({L"--fps", L"10", L"--seconds", L"1", L"--out", L"out",
                                     L"--video", L"v.png", L"--allow-late"}),
                            work);
  ASSERT_EQ(run.exitCode, 0u) << run.err;
  Apng apng;
  std::string error;
  ASSERT_TRUE(ReadApng(ReadAll(work + L"\\v.png"), &apng, &error)) << error;
  EXPECT_EQ(apng.frameCount, 10u);
  ASSERT_EQ(apng.frames.size(), 10u);
  const auto pngs = PngFrames(work + L"\\out", 11);
  ASSERT_EQ(pngs.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i + 1);
    EXPECT_EQ(apng.frames[i].delayNum, 1);
    EXPECT_EQ(apng.frames[i].delayDen, 10);
    EXPECT_TRUE(apng.frames[i].rgba == pngs[i]) << "differs from its PNG";
  }
}

TEST(FlashplayVideo, AnOutputThatCannotBeWrittenFailsWithAMessage) {
  TempFolder work(L"video-unwritable");
  CreateDirectoryW((work + L"\\folder.png").c_str(), nullptr);
  const struct {
    const char* name;
    std::vector<std::wstring> args;
    const wchar_t* left;  // must not exist afterwards
    const char* says;
  } cases[] = {
      {"a video in a missing folder", {L"--video", L"missing\\v.png"}, L"\\missing", "no folder"},
      {"raw frames in a missing folder", {L"--raw", L"missing\\v.raw"}, L"\\missing", "no folder"},
      {"a video onto a folder", {L"--video", L"folder.png"}, L"\\folder.png.partial", "is a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = Capture({L"--frames", L"3", L"--no-frames"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = Flashplay(args, work);
    EXPECT_EQ(run.exitCode, DWORD(flashplay::kExitFailure)) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(work + c.left));
  }
}

}  // namespace
