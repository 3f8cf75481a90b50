#include "advanced/mp4_sample_count.h"

#include <array>
#include <fstream>
#include <string_view>

namespace qvn::advanced {

namespace {

struct Box {
  std::string type;
  std::uint64_t body = 0;  // offset of the content
  std::uint64_t end = 0;   // offset after the box
};

class Reader {
 public:
  explicit Reader(const std::string& path) : in_(path, std::ios::binary) {
    if (in_) {
      in_.seekg(0, std::ios::end);
      size_ = static_cast<std::uint64_t>(in_.tellg());
    }
  }
  bool ok() const { return static_cast<bool>(in_); }
  std::uint64_t size() const { return size_; }

  bool read(std::uint64_t at, char* out, std::size_t n) {
    if (at > size_ || n > size_ - at) return false;
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(at));
    in_.read(out, static_cast<std::streamsize>(n));
    return static_cast<std::size_t>(in_.gcount()) == n;
  }
  std::optional<std::uint64_t> u32(std::uint64_t at) {
    std::array<unsigned char, 4> b{};
    if (!read(at, reinterpret_cast<char*>(b.data()), b.size())) return std::nullopt;
    return (std::uint64_t{b[0]} << 24) | (std::uint64_t{b[1]} << 16) | (std::uint64_t{b[2]} << 8) | b[3];
  }
  std::optional<std::uint64_t> u64(std::uint64_t at) {
    auto hi = u32(at);
    auto lo = u32(at + 4);
    if (!hi || !lo) return std::nullopt;
    return (*hi << 32) | *lo;
  }
  // The box starting at `at`, which must end within `limit`.
  std::optional<Box> box(std::uint64_t at, std::uint64_t limit) {
    auto size = u32(at);
    std::array<char, 4> type{};
    if (!size || !read(at + 4, type.data(), type.size())) return std::nullopt;
    Box b;
    b.type.assign(type.data(), type.size());
    std::uint64_t length = *size;
    b.body = at + 8;
    if (length == 1) {
      auto large = u64(at + 8);
      if (!large) return std::nullopt;
      length = *large;
      b.body = at + 16;
    } else if (length == 0) {
      length = limit - at;
    }
    if (length < b.body - at || length > limit - at) return std::nullopt;
    b.end = at + length;
    return b;
  }
  // The first child of `parent` (from offset `from`) with the given type.
  std::optional<Box> child(std::uint64_t from, std::uint64_t end, std::string_view type) {
    for (std::uint64_t at = from; at + 8 <= end;) {
      auto b = box(at, end);
      if (!b) return std::nullopt;
      if (b->type == type) return b;
      at = b->end;
    }
    return std::nullopt;
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

}  // namespace

namespace {

struct VideoTrack {
  Box mdia;
  Box stbl;
};

// The media and sample-table boxes of the first track whose handler is
// "vide"; nullopt for a fragmented file or one without such a track.
std::optional<VideoTrack> first_video_track(Reader& r) {
  if (!r.ok()) return std::nullopt;
  auto moov = r.child(0, r.size(), "moov");
  if (!moov || r.child(moov->body, moov->end, "mvex")) return std::nullopt;
  for (std::uint64_t at = moov->body; at + 8 <= moov->end;) {
    auto trak = r.box(at, moov->end);
    if (!trak) return std::nullopt;
    at = trak->end;
    if (trak->type != "trak") continue;
    auto mdia = r.child(trak->body, trak->end, "mdia");
    if (!mdia) continue;
    auto hdlr = r.child(mdia->body, mdia->end, "hdlr");
    std::array<char, 4> handler{};
    // Full box header (4), pre_defined (4), then the handler type.
    if (!hdlr || hdlr->end - hdlr->body < 12 || !r.read(hdlr->body + 8, handler.data(), handler.size()) ||
        std::string_view(handler.data(), handler.size()) != "vide") {
      continue;
    }
    auto minf = r.child(mdia->body, mdia->end, "minf");
    auto stbl = minf ? r.child(minf->body, minf->end, "stbl") : std::nullopt;
    if (!stbl) return std::nullopt;
    return VideoTrack{*mdia, *stbl};
  }
  return std::nullopt;
}

std::optional<std::int64_t> sample_count(Reader& r, const VideoTrack& track) {
  auto stsz = r.child(track.stbl.body, track.stbl.end, "stsz");
  if (!stsz || stsz->end - stsz->body < 12) return std::nullopt;
  // Full box header (4), sample_size (4), sample_count (4).
  auto count = r.u32(stsz->body + 8);
  if (!count) return std::nullopt;
  return static_cast<std::int64_t>(*count);
}

}  // namespace

std::optional<std::int64_t> mp4_video_sample_count(const std::string& path) {
  Reader r(path);
  auto track = first_video_track(r);
  if (!track) return std::nullopt;
  return sample_count(r, *track);
}

bool mp4_shows_constant_rate(const std::string& path, std::int64_t frames, std::int64_t fps) {
  if (frames <= 0 || fps <= 0) return false;
  Reader r(path);
  auto track = first_video_track(r);
  if (!track || sample_count(r, *track) != frames) return false;
  // Media header: version (1) and flags (3), then the times (4 or 8 bytes
  // each by version) before the time scale.
  auto mdhd = r.child(track->mdia.body, track->mdia.end, "mdhd");
  std::array<char, 1> version{};
  if (!mdhd || !r.read(mdhd->body, version.data(), 1)) return false;
  const std::uint64_t scale_at = mdhd->body + (version[0] == 1 ? 20 : 12);
  if (scale_at + 4 > mdhd->end) return false;
  auto timescale = r.u32(scale_at);
  // Decoding times: one run of `frames` samples, all of the same length.
  auto stts = r.child(track->stbl.body, track->stbl.end, "stts");
  if (!timescale || !stts || stts->end - stts->body < 16) return false;
  auto entries = r.u32(stts->body + 4);
  auto count = r.u32(stts->body + 8);
  auto delta = r.u32(stts->body + 12);
  if (!entries || !count || !delta || *entries != 1 || static_cast<std::int64_t>(*count) != frames || *delta == 0) {
    return false;
  }
  return *timescale == *delta * static_cast<std::uint64_t>(fps);
}

}  // namespace qvn::advanced
