/*
 * Turns the argument list into an Options value or one error text, with getopt_long handling the
 * syntax and small parsers the values. Parsing stops at the first bad option, while checks that
 * span several options wait until the loop ends, since their order is free. Command-line text is
 * escaped before it enters a message. getopt_long keeps its position in process-wide variables, so
 * parse_args must not run on two threads at once.
 */
#include "cli/options.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <string_view>

#include "cli/lines.h"
#include "cli/size.h"

namespace cli {

// The size and format defaults named here repeat the initial values in Options; change both
// together.
const char* const USAGE =
    "usage: ddsconv [OPTION]... INPUT...\n"
    "       ddsconv [OPTION]... --files-from=FILE [-0] [INPUT]...\n"
    "\n"
    "Converts images (png jpg jpeg bmp tga tif tiff webp gif ico psd exr) to DDS\n"
    "textures. An INPUT that is a folder stands for the images in it.\n"
    "\n"
    "      --size=WxH         target size in texels (default 1024x1024)\n"
    "      --format=F         DXT1 (BC1), DXT5 (BC3, default) or RGBA8 (uncompressed)\n"
    "      --mips             write the full mip chain\n"
    "      --keep-aspect      fit inside the target on a transparent canvas\n"
    "  -o, --output=DIR       output directory (default ~/dds_output, created)\n"
    "  -j, --jobs=N           files converted at once (default: one per core)\n"
    "  -r, --recursive        walk into subfolders too, keeping the tree under DIR\n"
    "      --files-from=FILE  read more inputs from FILE, one per line (- for stdin)\n"
    "  -0, --null             the names in FILE end with NUL instead of a newline\n"
    "      --json             one JSON object per input instead of a text line\n"
    "  -h, --help             show this text\n"
    "      --version          show the version\n"
    "\n"
    "Each INPUT becomes DIR/<stem>.dds; an input whose output an earlier one already\n"
    "writes is refused. One line per input on standard output, in input order.\n"
    "Exit status: 0 all converted, 1 any failed or refused, 2 usage error.\n";

const char* const VERSION_LINE = "ddsconv (ddstool) " DDSTOOL_VERSION "\n";

namespace {

// Codes of the options that have no short form.
enum : int { OPT_SIZE = 256, OPT_FORMAT, OPT_MIPS, OPT_KEEP_ASPECT, OPT_FILES_FROM, OPT_JSON, OPT_VERSION };

// An option with a short form returns its letter, so both spellings reach the same case in
// parse_args. The others return codes from 256 up, which no character can equal. The zero entry
// ends the table and must stay last.
const option LONG_OPTIONS[] = {
    {"size", required_argument, nullptr, OPT_SIZE},
    {"format", required_argument, nullptr, OPT_FORMAT},
    {"mips", no_argument, nullptr, OPT_MIPS},
    {"keep-aspect", no_argument, nullptr, OPT_KEEP_ASPECT},
    {"output", required_argument, nullptr, 'o'},
    {"jobs", required_argument, nullptr, 'j'},
    {"recursive", no_argument, nullptr, 'r'},
    {"files-from", required_argument, nullptr, OPT_FILES_FROM},
    {"null", no_argument, nullptr, '0'},
    {"json", no_argument, nullptr, OPT_JSON},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};
// The leading ':' makes a missing value its own return code, apart from unknown options.
constexpr char SHORT_OPTIONS[] = ":o:j:r0h";

// Leaves out untouched on failure. from_chars must consume the whole text, so "4x" is refused, and
// the upper limit keeps the cast to int in range.
bool parse_jobs(std::string_view s, int& out) {
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n == 0 || n > 4096) return false;
  out = int(n);
  return true;
}

// Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about "'" + std::string&&.
std::string quoted(std::string_view s) {
  std::string q(1, '\'');
  q += escape_line(s);
  q += '\'';
  return q;
}

}  // namespace

std::string parse_format(const std::string& text) {
  std::string s = text;
  // The lambda takes unsigned char because std::toupper is undefined for the negative values a
  // plain char may hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  if (s == "DXT1" || s == "BC1") return "DXT1";
  if (s == "DXT5" || s == "BC3") return "DXT5";
  if (s == "RGBA8") return "RGBA8";
  return {};
}

ParseResult parse_args(const std::vector<std::string>& args) {
  ParseResult r;
  Options& o = r.options;
  // getopt_long permutes argv, so it works on copies.
  std::vector<std::string> store;
  store.reserve(args.size() + 1);
  store.emplace_back("ddsconv");
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once store is complete: adding a string later could reallocate it and
  // leave them dangling.
  for (std::string& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  const int argc = int(store.size());

  opterr = 0;  // the errors are reported by the caller, with the usage text
  optind = 0;  // 0, not 1: glibc then starts over, forgetting a previous parse
  for (;;) {
    const int c = getopt_long(argc, argv.data(), SHORT_OPTIONS, LONG_OPTIONS, nullptr);
    if (c == -1) break;
    // optarg is null for an option without a value, and a string_view must not be built from null.
    const std::string_view value = optarg ? optarg : "";
    switch (c) {
      // A repeated option replaces the earlier value: --size=8x8 --size=16x16 leaves 16 by 16.
      case OPT_SIZE:
        if (!parse_size(value, o.width, o.height)) {
          r.error = "invalid size " + quoted(value) + " (expected WxH with positive whole numbers)";
          return r;
        }
        break;
      case OPT_FORMAT:
        o.format = parse_format(std::string(value));
        if (o.format.empty()) {
          r.error = "unknown format " + quoted(value) + " (expected DXT1, DXT5 or RGBA8)";
          return r;
        }
        break;
      case OPT_MIPS: o.mips = true; break;
      case OPT_KEEP_ASPECT: o.keep_aspect = true; break;
      case 'o':
        // An empty out_dir stands for the default directory, so an empty value would otherwise
        // select that silently.
        if (value.empty()) {
          r.error = "the output directory is empty";
          return r;
        }
        o.out_dir = value;
        break;
      case 'j':
        if (!parse_jobs(value, o.jobs)) {
          r.error = "invalid job count " + quoted(value) + " (expected 1 to 4096)";
          return r;
        }
        break;
      case 'r': o.recursive = true; break;
      case OPT_FILES_FROM:
        if (value.empty()) {
          r.error = "the --files-from name is empty";
          return r;
        }
        o.files_from = value;
        break;
      case '0': o.null_separated = true; break;
      case OPT_JSON: o.json = true; break;
      // Only sets a flag: later arguments are still parsed, and a bad one still gives an error.
      case 'h': o.help = true; break;
      case OPT_VERSION: o.version = true; break;
      // optind has already moved past the option at fault, hence the minus one.
      case ':': r.error = "option " + quoted(argv[optind - 1]) + " needs a value"; return r;
      default: {
        // An unknown short option is named by optopt; a long one (unknown, ambiguous, or one
        // without a value given "=VALUE") only by the argument that held it.
        if (optopt > 0 && optopt < 256 && (optopt == ':' || !std::strchr(SHORT_OPTIONS + 1, optopt))) {
          r.error = "unknown option '-" + escape_line(std::string(1, char(optopt))) + "'";
        } else {
          std::string_view arg = argv[optind - 1];
          // --mips=1 leaves OPT_MIPS in optopt and is reported as '--mips'; a long name that
          // matches no single option leaves 0.
          if (optopt != 0) {
            r.error = "option " + quoted(arg.substr(0, arg.find('='))) + " takes no value";
          } else {
            r.error = "unknown or ambiguous option " + quoted(arg.substr(0, arg.find('=')));
          }
        }
        return r;
      }
    }
  }
  // By default getopt_long has moved the inputs behind the options, keeping their order, so they
  // start at optind.
  for (int i = optind; i < argc; ++i) o.inputs.emplace_back(argv[i]);
  // This holds even beside --help or --version, whereas those two, or a list, excuse the absence
  // of inputs below.
  if (o.null_separated && o.files_from.empty()) {
    r.error = "-0 (--null) applies to the names of --files-from, which is not given";
  } else if (!o.help && !o.version && o.inputs.empty() && o.files_from.empty()) {
    r.error = "no input files";
  }
  return r;
}

}  // namespace cli
