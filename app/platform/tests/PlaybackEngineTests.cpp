/*
 * Checks the lower-case names given for the Ended and Error engine states, compared by their text.
 */
#include "app/platform/PlaybackEngine.h"

#include <gtest/gtest.h>

#include <string>

using kivo::platform::PlaybackEngineState;

TEST(PlaybackEngineState, NamesEveryState) {
  EXPECT_EQ(std::string(kivo::platform::playbackEngineStateName(PlaybackEngineState::Ended)), "ended");
  EXPECT_EQ(std::string(kivo::platform::playbackEngineStateName(PlaybackEngineState::Error)), "error");
}
