// SPDX-License-Identifier: MIT
// The level survey: robust extremes adopted on the 14th exceedance, the
// running mean, and the DC-bias removal it decides.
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
