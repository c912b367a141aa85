// SPDX-License-Identifier: MIT
// The level survey: robust extremes adopted on the 14th exceedance, the
// running mean, and the DC-bias removal it decides.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "stages/stages.h"
#include "test_support.h"

namespace {

struct SurveyRun {
  Bytes recording;
  RunState state;
  std::string lines;
};

void Survey(SurveyRun& run) {
  run.state.printer = CaptureInto(&run.lines);
  AttachImage(run.state, run.recording);
  SurveyLevels(run.state);
}

}  // namespace

// Constant channels: enough frames for the mean to settle where it does in
// single precision, which decides the bias and whether it is removed.
TEST(SurveyLevels, ConstantChannelsSettleTheirMeanAndRemoveTheBias) {
  struct Case {
    std::int16_t left, right;
    const char* lines;
    std::int16_t leftAfter, rightAfter;
    std::int16_t upperLeft, lowerLeft, upperRight, lowerRight;
  };
  const Case cases[] = {
      {100, 50,
       "L amp = 0 - L DC bias = 99 - R amp = 0 - R DC bias = 49\n"
       "Left channel DC bias removal is required... Processing...\n",
       1, 50, 1, 1, 50, 50},
      {51, -60,
       "L amp = 0 - L DC bias = 50 - R amp = 0 - R DC bias = -59\n"
       "Left channel DC bias removal is required... Processing...\n"
       "Right channel DC bias removal is required... Processing...\n",
       1, -1, 1, 1, -1, -1},
      {0, 0, "L amp = 0 - L DC bias = 0 - R amp = 0 - R DC bias = 0\n", 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.left) + " / " + std::to_string(c.right));
    SurveyRun run;
    run.recording = MakeConstantRecording(4936, c.left, c.right);
    Survey(run);
    EXPECT_EQ(run.lines, c.lines);
    EXPECT_EQ(SampleAt(run.recording, 0, 0), c.leftAfter);
    EXPECT_EQ(SampleAt(run.recording, 4935, 0), c.leftAfter);
    EXPECT_EQ(SampleAt(run.recording, 0, 1), c.rightAfter);
    EXPECT_EQ(SampleAt(run.recording, 4935, 1), c.rightAfter);
    EXPECT_EQ(run.state.levels.upperLeft, c.upperLeft);
    EXPECT_EQ(run.state.levels.lowerLeft, c.lowerLeft);
    EXPECT_EQ(run.state.levels.upperRight, c.upperRight);
    EXPECT_EQ(run.state.levels.lowerRight, c.lowerRight);
  }
}

TEST(SurveyLevels, MeanSettlesJustBelowTheConstant) {
  SurveyRun run;
  run.recording = MakeConstantRecording(4936, 100, 51);
  Survey(run);
  EXPECT_NEAR(run.state.meanLeft, 99.99894, 0.000005);
  EXPECT_NEAR(run.state.meanRight, 50.99947, 0.000005);
  EXPECT_LT(run.state.meanRight, 51.0f);
}

// A constant 100: the shared count reaches 14 on the 7th frame's lower test,
// then 14 upper exceedances later, on the 21st frame, the upper extreme.
TEST(SurveyLevels, ExtremesAreAdoptedOnTheFourteenthExceedance) {
  struct Case {
    std::size_t frames;
    std::int16_t upper, lower;
    std::uint8_t count;
  };
  const Case cases[] = {{6, -32765, 32765, 12}, {7, -32765, 100, 0}, {20, -32765, 100, 13}, {21, 100, 100, 0},
                        {40, 100, 100, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    SurveyRun run;
    run.recording = MakeConstantRecording(c.frames, 100, 0);
    Survey(run);
    EXPECT_EQ(run.state.levels.upperLeft, c.upper);
    EXPECT_EQ(run.state.levels.lowerLeft, c.lower);
    EXPECT_EQ(run.state.countLeft, c.count);
  }
}

// While an extreme is still on the far side of its half, the first sample
// that passes it is adopted at once (the summary line, printed before any
// removal, shows the extremes as found).
TEST(SurveyLevels, AFarExtremeFollowsTheFirstSampleAtOnce) {
  SurveyRun run;
  run.recording = MakeRecording({Frame(-20000, 20000)});
  Survey(run);
  // Left: upper adopted at -20000, lower (32765) only counted; right mirrored.
  EXPECT_EQ(run.lines.compare(0, 44, "L amp = -26382 - L DC bias = -200 - R amp = "), 0) << run.lines;
  EXPECT_NE(run.lines.find("R amp = -26382 - R DC bias = 200\n"), std::string::npos) << run.lines;
  // The adoption resets the shared count: left adopts first and then counts
  // its lower test; right counts its upper test and then adopts.
  EXPECT_EQ(run.state.countLeft, 1);
  EXPECT_EQ(run.state.countRight, 0);
}

// After both extremes sit at 40, a click is counted but moves nothing; the
// extreme moves only with the 14th exceedance since the adoption, and takes
// that sample's value, not the largest seen. (40 keeps the mean below the
// removal limit, so the registers show the survey's own extremes.)
TEST(SurveyLevels, AClickIsCountedAndTheFourteenthSampleIsAdopted) {
  struct Case {
    int laterExceedances;
    std::int16_t upper;
    std::uint8_t count;
  };
  const Case cases[] = {{0, 40, 1}, {12, 40, 13}, {13, 150, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.laterExceedances);
    std::vector<Frame> frames(21, Frame(40, 0));  // both extremes at 40 after frame 21
    frames.push_back(Frame(5000, 0));             // the click
    frames.insert(frames.end(), 500, Frame(40, 0));
    for (int i = 1; i <= c.laterExceedances; ++i) frames.push_back(Frame(i == 13 ? 150 : 3000, 0));
    frames.insert(frames.end(), 2000, Frame(40, 0));
    SurveyRun run;
    run.recording = MakeRecording(frames);
    Survey(run);
    EXPECT_EQ(run.state.levels.upperLeft, c.upper);
    EXPECT_EQ(run.state.levels.lowerLeft, 40);
    EXPECT_EQ(run.state.countLeft, c.count);
    EXPECT_EQ(run.lines.find("removal"), std::string::npos);
  }
}

// The removal does not clip: 32767 with a bias of -60 wraps.
TEST(SurveyLevels, RemovalWrapsBeyondThe16BitRange) {
  std::vector<Frame> frames(4936, Frame(0, -60));
  frames[100].second = 32767;
  SurveyRun run;
  run.recording = MakeRecording(frames);
  Survey(run);
  EXPECT_EQ(run.lines,
            "L amp = 0 - L DC bias = 0 - R amp = 0 - R DC bias = -59\n"
            "Right channel DC bias removal is required... Processing...\n");
  EXPECT_EQ(SampleAt(run.recording, 100, 1), -32710);
  EXPECT_EQ(SampleAt(run.recording, 101, 1), -1);

  // The wrap in the removal itself, on its own.
  Bytes recording = MakeRecording({Frame(0, 32767), Frame(0, -32768)});
  RunState state;
  AttachImage(state, recording);
  RemoveDcBias(state, kRightChannel, -60);
  EXPECT_EQ(SampleAt(recording, 0, 1), -32709);
  EXPECT_EQ(SampleAt(recording, 1, 1), -32708);
  EXPECT_EQ(SampleAt(recording, 0, 0), 0);
}

// The survey walked while the image arrives, in parts of any size (a frame
// split across two parts, a part ending inside a group or an exceedance run,
// no whole frame at all, past the end), then finished on one thread or on
// several from wherever the walk stopped: the same lines, registers, counts,
// means and bias removal as one pass over the whole image.
TEST(SurveyLevels, AWalkInPartsIsTheOnePassSurvey) {
  constexpr std::size_t kFrames = 70001;
  constexpr std::size_t kRun = 40000;  // a run of rising clicks, each adopted in turn
  Bytes recording = MakeNoiseRecording(kHeaderBytes + kFrames * 4 + 3, 5, 1200, 90, -140);
  auto put = [&](std::size_t frame, int channel, int value) {
    const std::size_t at = kHeaderBytes + frame * 4 + static_cast<std::size_t>(channel) * 2;
    recording[at] = static_cast<std::uint8_t>(value & 0xFF);
    recording[at + 1] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
  };
  for (std::size_t i = 0; i < 60; ++i) {
    put(kRun + i, 0, 6000 + 100 * static_cast<int>(i));
    put(kRun + 2 * i, 1, -7000 - 90 * static_cast<int>(i));
  }
  put(12345, 0, 32767);  // a lone click
  put(52000, 1, -32768);
  const std::uint64_t runByte = kHeaderBytes + kRun * 4;
  const std::uint64_t end = recording.size();

  SurveyRun plain;
  plain.recording = recording;
  Survey(plain);

  struct Case {
    const char* name;
    std::vector<std::uint64_t> parts;  // the arrivals told, in order
  };
  std::vector<Case> cases = {
      {"three bytes at a time", {}},
      {"a frame at a time to the middle", {}},
      {"inside a group, then inside the click run", {100, 300, kHeaderBytes + 1000, runByte + 6, runByte + 4 * 7 + 1,
                                                     runByte + 4 * 33 + 3, runByte + 4 * 90}},
      {"no whole frame yet", {10, kHeaderBytes + 3}},
      {"everything at once, then past the end", {end, end + 4096}},
  };
  for (std::uint64_t through = 3; through <= end; through += 3) cases[0].parts.push_back(through);
  for (std::uint64_t through = kHeaderBytes; through <= kHeaderBytes + kFrames / 2 * 4; through += 4) {
    cases[1].parts.push_back(through);
  }
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(std::string(c.name) + ", finished on " + std::to_string(threads) + " threads");
      // Bytes not arrived yet hold loud garbage, which the walk must not see.
      SurveyRun walked;
      walked.recording = Bytes(recording.size(), 0x7F);
      walked.state.printer = CaptureInto(&walked.lines);
      walked.state.threads = threads;
      AttachImage(walked.state, walked.recording);
      std::uint64_t arrived = 0;
      for (std::uint64_t through : c.parts) {
        const std::uint64_t upTo = through < end ? through : end;
        std::copy(recording.begin() + static_cast<long>(arrived), recording.begin() + static_cast<long>(upTo),
                  walked.recording.begin() + static_cast<long>(arrived));
        arrived = upTo;
        SurveyThrough(walked.state.image, walked.state.survey, through);
      }
      std::copy(recording.begin() + static_cast<long>(arrived), recording.end(),
                walked.recording.begin() + static_cast<long>(arrived));
      SurveyLevels(walked.state);
      EXPECT_EQ(walked.lines, plain.lines);
      EXPECT_EQ(walked.state.levels.upperLeft, plain.state.levels.upperLeft);
      EXPECT_EQ(walked.state.levels.lowerLeft, plain.state.levels.lowerLeft);
      EXPECT_EQ(walked.state.levels.upperRight, plain.state.levels.upperRight);
      EXPECT_EQ(walked.state.levels.lowerRight, plain.state.levels.lowerRight);
      EXPECT_EQ(walked.state.countLeft, plain.state.countLeft);
      EXPECT_EQ(walked.state.countRight, plain.state.countRight);
      EXPECT_EQ(walked.state.meanLeft, plain.state.meanLeft);
      EXPECT_EQ(walked.state.meanRight, plain.state.meanRight);
      EXPECT_TRUE(walked.recording == plain.recording) << "the bias removal differs";
      EXPECT_FALSE(walked.state.survey.begun) << "the next survey would go on from this one";
    }
  }
  // The case must move the extremes more than once and remove a bias.
  EXPECT_NE(plain.lines.find("removal"), std::string::npos) << plain.lines;
  EXPECT_GT(plain.state.levels.upperLeft, 6000) << plain.lines;
}
