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
  bool recursive = false;
  std::string files_from;  // a list of further inputs; "-" is standard input; empty: none
  bool null_separated = false;
  bool json = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> inputs;
};

struct ParseResult {
  Options options;
  std::string error;  // non-empty: a usage error
};

// Reads args (the arguments after the program name) with getopt_long: long options with
// "=VALUE" or a separate value and unique abbreviations, short options with attached or
// separate values, options and inputs in any order, "--" ending the options.
ParseResult parse_args(const std::vector<std::string>& args);

// DXT1, DXT5, RGBA8 in any letter case; BC1 and BC3 name DXT1 and DXT5. Empty when unknown.
std::string parse_format(const std::string& text);

extern const char* const USAGE;
// "ddsconv (ddstool) VERSION", the line --version prints.
extern const char* const VERSION_LINE;

}  // namespace cli
