/*
 * Drives the command line end to end against the emulator. Image generation with URL output must
 * print exactly one CDN asset link whose content is a PNG, and the generic run command on an image
 * model must give the same. Without an output format, image generation prints a fixed summary.
 */
#include "end_to_end.hpp"

namespace lumora::testing {
namespace {

TEST_F(EndToEnd, ImageRoadUploadsAndPrintsDownloadableCdnUrls) {
  Start();
  LogIn(*env_);
  const auto generated =
      env_->Run({"images", "generate", "--prompt", "a blue cat", "--output", "url"});
  ASSERT_EQ(generated.exit_status, 0) << generated.out << generated.err;
  auto urls = Lines(generated.out);
  ASSERT_EQ(urls.size(), 1u) << generated.out;
  EXPECT_NE(urls[0].find("/cdn/assets/"), std::string::npos);
  // rfind at position 0 tests only a prefix, so this holds just when the fetched bytes begin with
  // the PNG signature.
  EXPECT_EQ(Fetch(urls[0]).rfind("\x89PNG", 0), 0u);

  // run takes the same road for gpt-image models.
  const auto run = env_->Run({"run", "gpt-image-2", "--param", "prompt=a red dog", "--param",
                              "size=512x512", "--output", "url"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  urls = Lines(run.out);
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_EQ(Fetch(urls[0]).rfind("\x89PNG", 0), 0u);

  const auto summary = env_->Run({"images", "generate", "--prompt", "a blue cat"});
  EXPECT_TRUE(std::regex_match(summary.out, std::regex("Images: 1\nOutput format: png\nSize: "
                                                       "1024x1024\nImage 1 b64_json length: "
                                                       "[0-9]+\nImage 1 revised prompt: .*\n")))
      << summary.out;
}

}  // namespace
}  // namespace lumora::testing
