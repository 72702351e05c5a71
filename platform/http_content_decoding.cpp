#include "platform/http_content_decoding.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "platform/ascii_lower.h"

namespace platform {

namespace {

// Output grows by this much per inflate call, so a bomb is caught once it
// passes the limit rather than after it has filled memory.
constexpr std::size_t kOutputStep = std::size_t{256} << 10;

struct InflateEnd {
  void operator()(z_stream* stream) const { inflateEnd(stream); }
};

enum class Coding { kIdentity, kGzip, kDeflate };

std::string Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(" \t") - first + 1));
}

// HTTP "deflate" is meant to be zlib-wrapped, but some servers send the raw
// stream: a valid zlib header (method 8, window at most 32 KiB, check bits)
// tells them apart.
bool HasZlibHeader(std::string_view data) {
  if (data.size() < 2) return false;
  const auto cmf = static_cast<unsigned char>(data[0]);
  const auto flg = static_cast<unsigned char>(data[1]);
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

// Inflates input into out with the given zlib window bits. gzip input may
// hold several members one after another (RFC 1952), and zero bytes after
// the last one, which gzip(1) ignores too (padding to a tape or disk block);
// any other data after the end of the stream is refused.
std::optional<std::string> Inflate(std::string_view input, int window_bits, bool gzip, const std::string& name,
                                   std::size_t max_bytes, std::string& out) {
  z_stream stream{};
  if (inflateInit2(&stream, window_bits) != Z_OK) {
    return fmt::format("Content-Encoding '{}': zlib could not start", name);
  }
  const std::unique_ptr<z_stream, InflateEnd> owner(&stream);

  // avail_in is 32 bits wide: large input goes in slices.
  const auto* next = reinterpret_cast<const Bytef*>(input.data());
  std::size_t left = input.size();
  out.clear();
  for (;;) {
    if (stream.avail_in == 0 && left > 0) {
      const std::size_t slice = std::min<std::size_t>(left, UINT_MAX);
      stream.next_in = const_cast<Bytef*>(next);
      stream.avail_in = static_cast<uInt>(slice);
      next += slice;
      left -= slice;
    }
    // Room for one byte past the limit, so that passing it shows.
    const std::size_t before = out.size();
    const std::size_t room = std::min(kOutputStep, max_bytes + 1 - before);
    out.resize(before + room);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + before);
    stream.avail_out = static_cast<uInt>(room);
    const int status = inflate(&stream, Z_NO_FLUSH);
    out.resize(before + room - stream.avail_out);
    if (out.size() > max_bytes) {
      return fmt::format("Content-Encoding '{}': decoded body larger than {} bytes", name, max_bytes);
    }
    if (status == Z_STREAM_END) {
      if (stream.avail_in == 0 && left == 0) return std::nullopt;
      if (!gzip) return fmt::format("Content-Encoding '{}': data after the end of the stream", name);
      // The rest is already in memory and yields no output, so scanning it
      // costs no more than the body's own bound.
      const std::string_view rest = input.substr(input.size() - left - stream.avail_in);
      if (rest.find_first_not_of('\0') == std::string_view::npos) return std::nullopt;
      inflateReset(&stream);
    } else if (status == Z_BUF_ERROR && stream.avail_in == 0 && left == 0) {
      return fmt::format("Content-Encoding '{}': truncated data", name);
    } else if (status != Z_OK) {
      return fmt::format("Content-Encoding '{}': corrupt data ({})", name,
                         stream.msg != nullptr ? stream.msg : zError(status));
    }
  }
}

}  // namespace

std::optional<std::string> DecodeHttpContent(std::string& body, std::string_view content_encoding,
                                             std::size_t max_bytes) {
  if (body.empty()) return std::nullopt;
  // Every coding is checked before any work, so an unknown one is named
  // whatever its position.
  std::vector<std::pair<Coding, std::string>> codings;
  std::size_t start = 0;
  while (start <= content_encoding.size()) {
    std::size_t comma = content_encoding.find(',', start);
    if (comma == std::string_view::npos) comma = content_encoding.size();
    const std::string name = Trim(content_encoding.substr(start, comma - start));
    start = comma + 1;
    if (name.empty()) continue;
    const std::string lower = AsciiLower(name);
    if (lower == "identity") {
      codings.emplace_back(Coding::kIdentity, name);
    } else if (lower == "gzip" || lower == "x-gzip") {
      codings.emplace_back(Coding::kGzip, name);
    } else if (lower == "deflate") {
      codings.emplace_back(Coding::kDeflate, name);
    } else {
      return fmt::format("unsupported Content-Encoding '{}'", name);
    }
  }

  // The last coding listed was applied last: undo from the end. body itself
  // changes only once every stage has succeeded.
  std::string_view source = body;
  std::string data;
  std::string decoded;
  bool changed = false;
  for (auto it = codings.rbegin(); it != codings.rend(); ++it) {
    const auto& [coding, name] = *it;
    std::optional<std::string> error;
    if (coding == Coding::kGzip) {
      error = Inflate(source, 16 + MAX_WBITS, true, name, max_bytes, decoded);
    } else if (coding == Coding::kDeflate) {
      error = Inflate(source, HasZlibHeader(source) ? MAX_WBITS : -MAX_WBITS, false, name, max_bytes, decoded);
    } else {
      continue;
    }
    if (error) return error;
    data.swap(decoded);
    source = data;
    changed = true;
  }
  if (changed) body = std::move(data);
  return std::nullopt;
}

}  // namespace platform
