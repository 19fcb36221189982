// Command line of the headless converter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct Options {
  std::uint32_t width = 1024, height = 1024;
  std::string format = "DXT5";
  bool mips = false;
  bool keep_aspect = false;
  std::string out_dir;  // empty: "dds_output" in the home directory
  int jobs = 0;         // 0: one per core
  bool help = false;
  std::vector<std::string> inputs;
};

struct ParseResult {
  Options options;
  std::string error;  // non-empty: a usage error
};

ParseResult parse_args(const std::vector<std::string>& args);

// "1024x1024" (also with the multiplication sign) -> width, height; false unless both are
// positive whole numbers that fit in 32 bits.
bool parse_size(const std::string& text, std::uint32_t& width, std::uint32_t& height);
// DXT1, DXT5, RGBA8 in any letter case; BC1 and BC3 name DXT1 and DXT5. Empty when unknown.
std::string parse_format(const std::string& text);

extern const char* const USAGE;

}  // namespace cli
