// A stand-in for the RIFE interpolator with its command line:
//   -i IN -o OUT -n COUNT -j A:B:C -f %08d.png -m MODELS [-g DEVICE] [-u]
// It reads the numbered PNG images of IN and writes exactly COUNT images to
// OUT, image k (from 0) a copy of source image floor(k * S / COUNT).
//
// RIFE_STANDIN_CONTROL names a folder outside the trusted runtime that
// steers it: every run appends its arguments as one JSON line to "calls",
// and run n follows line n of "modes" ("ok" when there is none):
//   ok       the images as above
//   short    one image too few
//   vram     exit 1 naming a device-memory failure
//   nospace  exit 1 naming a full disk
//   fail     exit 3 with an ordinary error
//   tamper   append a byte to the first model file, then fail as "fail"
//   grey     COUNT mid-grey images of the source's size
//   black    COUNT black images
//   hang     the images, then "hanging" in the control folder, then waits
//            until it is killed
// A run that writes its images also appends its wall time in seconds to
// "elapsed" in the control folder.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

std::uint32_t crc32(const std::string& data) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return c ^ 0xFFFFFFFFu;
}

void put32(std::string& s, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xFF);
}

std::string chunk(const char* type, const std::string& body) {
  std::string out;
  put32(out, static_cast<std::uint32_t>(body.size()));
  std::string typed = std::string(type) + body;
  out += typed;
  put32(out, crc32(typed));
  return out;
}

// An 8-bit RGB PNG of one colour, deflated as stored blocks.
std::string flat_png(std::uint32_t width, std::uint32_t height, unsigned char value) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (width * 3 + 1));
  for (std::uint32_t y = 0; y < height; ++y) {
    raw += '\0';
    raw.append(static_cast<std::size_t>(width) * 3, static_cast<char>(value));
  }
  std::string z = "\x78\x01";
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  for (std::size_t off = 0; off < raw.size() || off == 0; off += 65535) {
    std::size_t n = std::min<std::size_t>(65535, raw.size() - off);
    bool last = off + n >= raw.size();
    z += static_cast<char>(last ? 1 : 0);
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z.append(raw, off, n);
    if (last) break;
  }
  put32(z, (b << 16) | a);
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

std::uint32_t be32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

std::vector<std::string> png_names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n[0] != '.' && n.compare(n.size() - 4, 4, ".png") == 0) names.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string mode_for_run(const std::string& control, std::size_t run) {
  std::istringstream modes(read_file(control + "/modes"));
  std::string line;
  for (std::size_t i = 1; std::getline(modes, line); ++i) {
    if (i == run) return line;
  }
  return "ok";
}

}  // namespace

int main(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  std::string in, out, pattern = "%08d.png", models;
  long long count = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "-i") in = value();
    else if (a == "-o") out = value();
    else if (a == "-n") count = std::atoll(value().c_str());
    else if (a == "-f") pattern = value();
    else if (a == "-m") models = value();
    else if (a == "-j" || a == "-g") value();
    else if (a != "-u") {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  if (in.empty() || out.empty() || count < 1 || models.empty()) {
    std::cerr << "usage: -i IN -o OUT -n COUNT -f PATTERN -m MODELS\n";
    return 2;
  }
  std::string mode = "ok";
  const char* control = std::getenv("RIFE_STANDIN_CONTROL");
  if (control && *control) {
    nlohmann::json call = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) call.push_back(argv[i]);
    std::string calls = std::string(control) + "/calls";
    std::size_t run = 1;
    {
      std::istringstream previous(read_file(calls));
      for (std::string line; std::getline(previous, line);) ++run;
    }
    std::ofstream(calls, std::ios::app) << call.dump() << "\n";
    mode = mode_for_run(control, run);
  }
  if (mode == "vram") {
    std::cout << "[0 Apple M1] queueC=0[1]\n";
    std::cerr << "vkAllocateMemory failed -2\nout of device memory\n";
    return 1;
  }
  if (mode == "nospace") {
    std::cerr << "encode image " << out << "/00000001.png failed\nwrite: No space left on device\n";
    return 1;
  }
  if (mode == "tamper") {
    std::ofstream(models + "/flownet.bin", std::ios::app | std::ios::binary) << 'x';
    mode = "fail";
  }
  if (mode == "fail") {
    std::cerr << "vkCreateInstance failed -9\n";
    return 3;
  }
  std::vector<std::string> sources = png_names(in);
  if (sources.empty()) {
    std::cerr << "no input images in " << in << "\n";
    return 4;
  }
  const std::string first = read_file(in + "/" + sources.front());
  if (first.size() < 24) {
    std::cerr << "unreadable image " << sources.front() << "\n";
    return 4;
  }
  const long long S = static_cast<long long>(sources.size());
  const long long written = mode == "short" ? count - 1 : count;
  std::string flat;
  if (mode == "grey" || mode == "black") flat = flat_png(be32(first, 16), be32(first, 20), mode == "grey" ? 128 : 0);
  std::vector<char> name(pattern.size() + 32);
  for (long long k = 0; k < written; ++k) {
    std::snprintf(name.data(), name.size(), pattern.c_str(), static_cast<int>(k + 1));
    const std::string bytes = flat.empty() ? read_file(in + "/" + sources[static_cast<std::size_t>(k * S / count)]) : flat;
    if (!write_file(out + "/" + name.data(), bytes)) {
      std::cerr << "cannot write " << name.data() << "\n";
      return 5;
    }
  }
  if (control && *control) {
    std::ofstream(std::string(control) + "/elapsed", std::ios::app)
        << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() << "\n";
  }
  if (mode == "hang") {
    write_file(std::string(control) + "/hanging", std::to_string(::getpid()));
    for (;;) ::pause();
  }
  return 0;
}
