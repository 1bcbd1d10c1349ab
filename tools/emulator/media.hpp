#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::emulator {

// Real, small media files whose look or sound is derived from a seed text
// (usually the prompt), so that different prompts give different outputs.

// A PNG of `width` x `height` 8-bit RGB pixels; `rgb` holds 3 bytes per pixel,
// rows top to bottom.
std::string EncodePng(int width, int height, const std::vector<std::uint8_t>& rgb);

// A PNG showing a diagonal gradient with a soft disc, coloured from `seed`.
std::string GradientPng(std::string_view seed, int width, int height);

// A 16-bit mono PCM WAV file of `seconds` seconds: a chord chosen from `seed`.
std::string ChordWav(std::string_view seed, double seconds);

// A looping animated GIF of `frames` frames in which a disc crosses a gradient.
std::string AnimatedGif(std::string_view seed, int width, int height, int frames);

}  // namespace lumora::emulator
