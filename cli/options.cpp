#include "cli/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace cli {

const char* const USAGE =
    "usage: ddsconv [--size WxH] [--format DXT1|DXT5|RGBA8] [--mips] [--keep-aspect]\n"
    "               [-o OUTDIR] [-j N] INPUT...\n"
    "\n"
    "Converts images (png jpg jpeg bmp tga tif tiff webp gif ico psd exr) to DDS textures.\n"
    "\n"
    "  --size WxH       target size in texels (default 1024x1024)\n"
    "  --format F       DXT1 (BC1), DXT5 (BC3) or RGBA8 uncompressed (default DXT5)\n"
    "  --mips           write the full mip chain\n"
    "  --keep-aspect    fit inside the target on a transparent canvas instead of stretching\n"
    "  -o OUTDIR        output directory (default ~/dds_output, created when missing)\n"
    "  -j N             files converted at once (default: one per core)\n"
    "  -h, --help       show this text\n"
    "\n"
    "Each INPUT becomes OUTDIR/<stem>.dds. One line per input on standard output.\n"
    "Exit status: 0 all converted, 1 any failed, 2 usage error.\n";

namespace {

bool parse_u32(std::string_view s, std::uint32_t& out) {
  if (s.empty() || !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

bool parse_size(const std::string& text, std::uint32_t& width, std::uint32_t& height) {
  std::string s = text;
  // The multiplication sign U+00D7 counts as an x.
  for (std::size_t p; (p = s.find("\xC3\x97")) != std::string::npos;) s.replace(p, 2, "x");
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  const auto x = s.find('x');
  if (x == std::string::npos) return false;
  std::uint32_t w = 0, h = 0;
  if (!parse_u32(std::string_view(s).substr(0, x), w) || !parse_u32(std::string_view(s).substr(x + 1), h)) return false;
  if (w == 0 || h == 0) return false;
  width = w;
  height = h;
  return true;
}

std::string parse_format(const std::string& text) {
  std::string s = text;
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  if (s == "DXT1" || s == "BC1") return "DXT1";
  if (s == "DXT5" || s == "BC3") return "DXT5";
  if (s == "RGBA8") return "RGBA8";
  return {};
}

ParseResult parse_args(const std::vector<std::string>& args) {
  ParseResult r;
  Options& o = r.options;
  bool only_inputs = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* name) -> const std::string* {
      if (i + 1 >= args.size()) {
        r.error = std::string("option ") + name + " needs a value";
        return nullptr;
      }
      return &args[++i];
    };
    if (only_inputs || a.empty() || a[0] != '-' || a == "-") {
      o.inputs.push_back(a);
    } else if (a == "--") {
      only_inputs = true;
    } else if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "--mips") {
      o.mips = true;
    } else if (a == "--keep-aspect") {
      o.keep_aspect = true;
    } else if (a == "--size") {
      const std::string* v = value("--size");
      if (!v) return r;
      if (!parse_size(*v, o.width, o.height)) {
        r.error = "invalid size '" + *v + "' (expected WxH with positive whole numbers)";
        return r;
      }
    } else if (a == "--format") {
      const std::string* v = value("--format");
      if (!v) return r;
      o.format = parse_format(*v);
      if (o.format.empty()) {
        r.error = "unknown format '" + *v + "' (expected DXT1, DXT5 or RGBA8)";
        return r;
      }
    } else if (a == "-o") {
      const std::string* v = value("-o");
      if (!v) return r;
      if (v->empty()) {
        r.error = "the output directory is empty";
        return r;
      }
      o.out_dir = *v;
    } else if (a == "-j") {
      const std::string* v = value("-j");
      if (!v) return r;
      std::uint32_t n = 0;
      if (!parse_u32(*v, n) || n == 0 || n > 4096) {
        r.error = "invalid job count '" + *v + "'";
        return r;
      }
      o.jobs = int(n);
    } else {
      r.error = "unknown option '" + a + "'";
      return r;
    }
  }
  if (!o.help && o.inputs.empty()) r.error = "no input files";
  return r;
}

}  // namespace cli
