/*
 * End-to-end check of the model catalogue: it lists display IDs, filters them by type, prints a
 * spec whose endpoint uses the emulator, and rejects an unknown model with exit status 1.
 */
#include "end_to_end.hpp"

namespace lumora::testing {
namespace {

TEST_F(EndToEnd, CatalogueSpeaksDisplayIds) {
  Start();
  const auto ids = env_->Run({"models", "list", "--output", "id"});
  ASSERT_EQ(ids.exit_status, 0) << ids.err;
  const auto lines = Lines(ids.out);
  for (const char* id :
       {"seedance_2_0", "kling_v2_6_i2v", "seedream_4_0", "kling_image_o1", "gpt-image-2"}) {
    // Each ID must match a whole output line, so a prefix or substring of a longer ID does not
    // count.
    EXPECT_NE(std::find(lines.begin(), lines.end(), id), lines.end()) << id << "\n" << ids.out;
  }
  const auto video = env_->Run({"models", "list", "--type", "video", "--output", "id"});
  // An exact comparison, so exactly these two video models must be listed, in this order.
  EXPECT_EQ(video.out, "seedance_2_0\nkling_v2_6_i2v\n");

  const auto spec = env_->Run({"models", "spec", "seedance_2_0"});
  ASSERT_EQ(spec.exit_status, 0) << spec.err;
  // The endpoint host is the emulator's address because Start() points every base URL at it.
  EXPECT_NE(spec.out.find("POST " + emulator_->address() + "/model/v1/generation/seedance_2_0"),
            std::string::npos)
      << spec.out;
  EXPECT_EQ(spec.out.find("spark_dance_v2_0"), std::string::npos);

  const auto missing = env_->Run({"models", "spec", "nope_9"});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.err.find("model \"nope_9\" not found"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace lumora::testing
