#include "advanced/mp4_sample_count.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace qvn::advanced {

namespace {

// The movie box is read whole; one larger than this is no clip of ours.
constexpr std::uint64_t kMaxMoovBytes = std::uint64_t{64} << 20;
// FFprobe refuses a sample of 2^31 bytes or more ("Invalid sample size").
constexpr std::uint64_t kSizeLimit = std::uint64_t{1} << 31;
// Far beyond any clip, and small enough that no sum below can overflow.
constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 24;

std::uint64_t be(std::string_view s, std::size_t at, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

struct Box {
  std::string_view type;
  std::string_view body;
};

// The boxes that exactly fill `body`; nullopt when one is malformed or
// overruns it (FFmpeg would read such a file its own way).
std::optional<std::vector<Box>> children(std::string_view body) {
  std::vector<Box> out;
  for (std::size_t at = 0; at < body.size();) {
    const std::size_t left = body.size() - at;
    if (left < 8) return std::nullopt;
    std::uint64_t size = be(body, at, 4);
    std::uint64_t header = 8;
    if (size == 1) {
      if (left < 16) return std::nullopt;
      size = be(body, at + 8, 8);
      header = 16;
    }
    if (size < header || size > left) return std::nullopt;
    out.push_back({body.substr(at + 4, 4), body.substr(at + header, size - header)});
    at += size;
  }
  return out;
}

// The children of a container when each is of an `allowed` type and none
// appears twice. FFmpeg reads any box type it knows wherever it stands and
// keeps the last of a repeated table, so nothing else may appear.
std::optional<std::vector<Box>> distinct_children(std::string_view body,
                                                  std::initializer_list<std::string_view> allowed) {
  auto kids = children(body);
  if (!kids) return std::nullopt;
  for (std::size_t i = 0; i < kids->size(); ++i) {
    const std::string_view type = (*kids)[i].type;
    if (std::find(allowed.begin(), allowed.end(), type) == allowed.end()) return std::nullopt;
    for (std::size_t j = 0; j < i; ++j) {
      if ((*kids)[j].type == type) return std::nullopt;
    }
  }
  return kids;
}

const Box* find(const std::vector<Box>& boxes, std::string_view type) {
  for (const Box& b : boxes) {
    if (b.type == type) return &b;
  }
  return nullptr;
}

// The entry count of a full box whose count sits at `at`, when that many
// entries of `width` bytes follow inside the box.
std::optional<std::uint64_t> entries(std::string_view body, std::size_t at, std::size_t width) {
  if (body.size() < at + 4) return std::nullopt;
  const std::uint64_t n = be(body, at, 4);
  if (n > (body.size() - at - 4) / width) return std::nullopt;
  return n;
}

int version(std::string_view full_box) { return full_box.empty() ? -1 : static_cast<unsigned char>(full_box[0]); }

// A header box of version 0 or 1 long enough for its fixed fields (FFmpeg
// refuses other media header versions).
bool fixed_header(const Box* b, std::size_t v0_size, std::size_t v1_size) {
  if (!b) return true;
  const int v = version(b->body);
  return (v == 0 && b->body.size() >= v0_size) || (v == 1 && b->body.size() >= v1_size);
}

std::optional<std::string_view> handler_type(const Box& hdlr) {
  // Full box header (4), pre_defined (4), the handler type, reserved (12).
  if (hdlr.body.size() < 24) return std::nullopt;
  return hdlr.body.substr(8, 4);
}

bool media_in_this_file(const Box* dinf) {
  if (!dinf) return true;
  auto kids = distinct_children(dinf->body, {"dref"});
  const Box* dref = kids ? find(*kids, "dref") : nullptr;
  if (!dref || dref->body.size() < 8) return false;
  auto refs = children(dref->body.substr(8));
  if (!refs || refs->empty() || refs->size() != be(dref->body, 4, 4)) return false;
  for (const Box& r : *refs) {
    // Version 0, flags 1: the media is in this file.
    if (r.type != "url " || r.body.size() != 4 || be(r.body, 0, 4) != 1) return false;
  }
  return true;
}

// One H.264 sample description as FFmpeg writes it. Without its "avcC"
// FFprobe refuses the file, and a palette depth or another codec is read
// another way.
bool h264_description(std::string_view stsd) {
  if (stsd.size() < 8 || be(stsd, 4, 4) != 1) return false;
  auto entry = children(stsd.substr(8));
  if (!entry || entry->size() != 1 || (*entry)[0].type != "avc1") return false;
  const std::string_view body = (*entry)[0].body;
  // Reserved (6), data reference index (2), picture fields up to the depth
  // (2) and colour table id (2) at 74.
  if (body.size() < 78 || be(body, 6, 2) != 1 || be(body, 74, 2) != 0x18 || be(body, 76, 2) != 0xFFFF) return false;
  auto extensions = distinct_children(body.substr(78), {"avcC", "pasp", "btrt", "colr"});
  const Box* avcc = extensions ? find(*extensions, "avcC") : nullptr;
  return avcc && avcc->body.size() >= 7 && avcc->body[0] == 1;
}

// The number of samples when the sample tables agree with each other and
// every sample lies inside the file: the decoding-time table (whose sum
// FFprobe reports as the frame count) counts exactly the sized samples, and
// the chunk tables place each of them.
std::optional<std::uint64_t> placed_samples(const std::vector<Box>& stbl, std::uint64_t file_size) {
  const Box* stsd = find(stbl, "stsd");
  const Box* stts = find(stbl, "stts");
  const Box* stsc = find(stbl, "stsc");
  const Box* stsz = find(stbl, "stsz");
  const Box* stco = find(stbl, "stco");
  const Box* co64 = find(stbl, "co64");
  if (!stsd || !stts || !stsc || !stsz || (stco != nullptr) == (co64 != nullptr)) return std::nullopt;
  if (!h264_description(stsd->body)) return std::nullopt;
  const Box* stss = find(stbl, "stss");
  const Box* ctts = find(stbl, "ctts");
  if ((stss && !entries(stss->body, 4, 4)) || (ctts && !entries(ctts->body, 4, 8))) return std::nullopt;

  // Sizes: full box header (4), sample_size (4), sample_count (4), then one
  // size per sample when sample_size is 0.
  if (stsz->body.size() < 12) return std::nullopt;
  const std::uint64_t uniform = be(stsz->body, 4, 4);
  const std::uint64_t count = be(stsz->body, 8, 4);
  if (count == 0 || count > kMaxSamples || uniform >= kSizeLimit) return std::nullopt;
  if (uniform == 0) {
    if ((stsz->body.size() - 12) / 4 < count) return std::nullopt;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::uint64_t size = be(stsz->body, 12 + 4 * i, 4);
      if (size == 0 || size >= kSizeLimit) return std::nullopt;
    }
  }
  auto sample_size = [&](std::uint64_t i) { return uniform != 0 ? uniform : be(stsz->body, 12 + 4 * i, 4); };

  // Decoding times: runs of (count, delta).
  auto runs = entries(stts->body, 4, 8);
  if (!runs || *runs == 0) return std::nullopt;
  std::uint64_t timed = 0;
  for (std::uint64_t i = 0; i < *runs; ++i) {
    const std::uint64_t n = be(stts->body, 8 + 8 * i, 4);
    const std::uint64_t delta = be(stts->body, 12 + 8 * i, 4);
    if (n == 0 || delta == 0 || delta >= kSizeLimit || n > count - timed) return std::nullopt;
    timed += n;
  }
  if (timed != count) return std::nullopt;

  // Chunk offsets, 4 or 8 bytes each.
  const std::size_t width = stco ? 4 : 8;
  const std::string_view offsets = stco ? stco->body : co64->body;
  auto chunks = entries(offsets, 4, width);
  if (!chunks || *chunks == 0) return std::nullopt;

  // Samples per chunk: runs of (first_chunk, samples_per_chunk,
  // sample_description_index), first_chunk from 1 and increasing.
  auto groups = entries(stsc->body, 4, 12);
  if (!groups || *groups == 0) return std::nullopt;
  std::uint64_t placed = 0;
  for (std::uint64_t g = 0; g < *groups; ++g) {
    const std::size_t at = 8 + 12 * g;
    const std::uint64_t first = be(stsc->body, at, 4);
    const std::uint64_t per_chunk = be(stsc->body, at + 4, 4);
    const std::uint64_t next = g + 1 < *groups ? be(stsc->body, at + 12, 4) : *chunks + 1;
    if ((g == 0 && first != 1) || first >= next || next > *chunks + 1 || per_chunk == 0 ||
        be(stsc->body, at + 8, 4) != 1) {
      return std::nullopt;
    }
    for (std::uint64_t chunk = first; chunk < next; ++chunk) {
      if (per_chunk > count - placed) return std::nullopt;
      std::uint64_t end = be(offsets, 8 + width * (chunk - 1), width);
      if (end > file_size) return std::nullopt;
      for (std::uint64_t i = 0; i < per_chunk; ++i) end += sample_size(placed + i);
      if (end > file_size) return std::nullopt;
      placed += per_chunk;
    }
  }
  if (placed != count) return std::nullopt;
  return count;
}

struct VideoTrack {
  std::string_view mdhd;
  std::string_view stts;
  std::uint64_t samples = 0;
};

std::optional<VideoTrack> checked_video_track(std::string_view trak, std::uint64_t file_size) {
  auto parts = distinct_children(trak, {"tkhd", "edts", "mdia"});
  const Box* mdia_box = parts ? find(*parts, "mdia") : nullptr;
  if (!mdia_box || !fixed_header(find(*parts, "tkhd"), 84, 96)) return std::nullopt;
  if (const Box* edts = find(*parts, "edts")) {
    auto edits = distinct_children(edts->body, {"elst"});
    const Box* elst = edits ? find(*edits, "elst") : nullptr;
    const int v = elst ? version(elst->body) : -1;
    if ((v != 0 && v != 1) || !entries(elst->body, 4, v == 1 ? 20 : 12)) return std::nullopt;
  }

  auto mdia = distinct_children(mdia_box->body, {"mdhd", "hdlr", "minf"});
  const Box* mdhd = mdia ? find(*mdia, "mdhd") : nullptr;
  const Box* hdlr = mdia ? find(*mdia, "hdlr") : nullptr;
  const Box* minf_box = mdia ? find(*mdia, "minf") : nullptr;
  if (!mdhd || !hdlr || !minf_box || !fixed_header(mdhd, 24, 36) || handler_type(*hdlr) != "vide") {
    return std::nullopt;
  }

  auto minf = distinct_children(minf_box->body, {"vmhd", "hdlr", "dinf", "stbl"});
  const Box* stbl_box = minf ? find(*minf, "stbl") : nullptr;
  if (!stbl_box || !media_in_this_file(find(*minf, "dinf"))) return std::nullopt;
  // FFmpeg takes the stream's kind from this (QuickTime data) handler too.
  if (const Box* data_handler = find(*minf, "hdlr")) {
    auto type = handler_type(*data_handler);
    if (!type || (*type != "url " && *type != "alis" && *type != "vide")) return std::nullopt;
  }

  auto stbl = distinct_children(stbl_box->body, {"stsd", "stts", "ctts", "stss", "stsc", "stsz", "stco", "co64"});
  if (!stbl) return std::nullopt;
  auto samples = placed_samples(*stbl, file_size);
  if (!samples) return std::nullopt;
  return VideoTrack{mdhd->body, find(*stbl, "stts")->body, *samples};
}

bool quicktime_string(std::string_view type) { return !type.empty() && type[0] == '\xA9'; }

// User data as FFmpeg writes it: QuickTime strings ("©swr") or an iTunes
// list of them. FFmpeg applies a known box type found in here to the track.
bool plain_user_data(std::string_view udta) {
  auto items = children(udta);
  if (!items) return false;
  for (const Box& item : *items) {
    if (quicktime_string(item.type)) continue;
    if (item.type != "meta" || item.body.size() < 4) return false;
    auto parts = distinct_children(item.body.substr(4), {"hdlr", "ilst"});
    if (!parts) return false;
    if (const Box* ilst = find(*parts, "ilst")) {
      auto tags = children(ilst->body);
      if (!tags) return false;
      for (const Box& tag : *tags) {
        if (!quicktime_string(tag.type)) return false;
      }
    }
  }
  return true;
}

// The file's top-level boxes, read by header only.
class File {
 public:
  explicit File(const std::string& path) : in_(path, std::ios::binary) {
    if (in_) {
      in_.seekg(0, std::ios::end);
      size_ = static_cast<std::uint64_t>(in_.tellg());
    }
  }
  std::uint64_t size() const { return size_; }

  // The body of the only movie box, when every top-level box is one a plain
  // (not fragmented) MP4/MOV file holds.
  std::optional<std::string> movie() {
    if (!in_) return std::nullopt;
    std::uint64_t body = 0, end = 0;
    bool found = false;
    for (std::uint64_t at = 0; at < size_;) {
      std::array<char, 16> h{};
      const std::uint64_t header_bytes = std::min<std::uint64_t>(16, size_ - at);
      if (header_bytes < 8 || !read(at, h.data(), header_bytes)) return std::nullopt;
      const std::string_view head(h.data(), header_bytes);
      std::uint64_t size = be(head, 0, 4), header = 8;
      if (size == 1) {
        if (header_bytes < 16) return std::nullopt;
        size = be(head, 8, 8);
        header = 16;
      } else if (size == 0) {
        size = size_ - at;
      }
      if (size < header || size > size_ - at) return std::nullopt;
      const std::string_view type = head.substr(4, 4);
      if (type == "moov") {
        if (found) return std::nullopt;
        found = true;
        body = at + header;
        end = at + size;
      } else if (type != "ftyp" && type != "free" && type != "skip" && type != "wide" && type != "mdat") {
        return std::nullopt;
      }
      at += size;
    }
    if (!found || end - body > kMaxMoovBytes) return std::nullopt;
    std::string bytes(end - body, '\0');
    if (!read(body, bytes.data(), bytes.size())) return std::nullopt;
    return bytes;
  }

 private:
  bool read(std::uint64_t at, char* out, std::uint64_t n) {
    if (at > size_ || n > size_ - at) return false;
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(at));
    in_.read(out, static_cast<std::streamsize>(n));
    return static_cast<std::uint64_t>(in_.gcount()) == n;
  }

  std::ifstream in_;
  std::uint64_t size_ = 0;
};

// The file's one track, when it is video and its index holds nothing that
// FFmpeg could read another way.
std::optional<VideoTrack> only_video_track(const std::string& path) {
  File file(path);
  auto moov = file.movie();
  if (!moov) return std::nullopt;
  // No "mvex" (a fragmented file's index lies in its fragments), no second
  // track, and user data only after the track (cover art there would come
  // first as a video stream).
  auto boxes = distinct_children(*moov, {"mvhd", "iods", "trak", "udta"});
  if (!boxes) return std::nullopt;
  std::optional<VideoTrack> video;
  for (const Box& b : *boxes) {
    if (b.type == "trak") {
      video = checked_video_track(b.body, file.size());
      if (!video) return std::nullopt;
    } else if (b.type == "udta") {
      if (!video || !plain_user_data(b.body)) return std::nullopt;
    } else if (b.type == "mvhd" && !fixed_header(&b, 100, 112)) {
      return std::nullopt;
    }
  }
  return video;
}

}  // namespace

std::optional<std::int64_t> mp4_video_sample_count(const std::string& path) {
  auto track = only_video_track(path);
  if (!track) return std::nullopt;
  return static_cast<std::int64_t>(track->samples);
}

bool mp4_shows_constant_rate(const std::string& path, std::int64_t frames, std::int64_t fps) {
  if (frames <= 0 || fps <= 0) return false;
  auto track = only_video_track(path);
  if (!track || track->samples != static_cast<std::uint64_t>(frames)) return false;
  // Media header: version (1) and flags (3), then the times (4 or 8 bytes
  // each by version) before the time scale.
  const std::uint64_t timescale = be(track->mdhd, version(track->mdhd) == 1 ? 20 : 12, 4);
  // Decoding times: one run of `frames` samples, all of the same length.
  if (be(track->stts, 4, 4) != 1) return false;
  const std::uint64_t delta = be(track->stts, 12, 4);
  const auto rate = static_cast<std::uint64_t>(fps);
  return timescale % rate == 0 && timescale / rate == delta;
}

}  // namespace qvn::advanced
