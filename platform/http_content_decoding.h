#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Undoes the content codings a response lists in Content-Encoding (codings
// in the order they were applied, comma-separated, case-insensitive):
// "gzip" (or "x-gzip", several members allowed, zero bytes after the last
// one ignored as gzip(1) ignores them), "deflate" (zlib-wrapped, or raw as
// some servers send it) and "identity". An empty body stays empty whatever
// the field says (answers without content still carry it).
//
// On success replaces body with the decoded bytes and returns nothing.
// Otherwise leaves body as it was and returns why: a coding this layer does
// not decode ("unsupported Content-Encoding 'br'"), corrupt or truncated
// data, or a decoded size above max_bytes, which bounds every stage so a
// small compressed body cannot expand without limit. Reentrant.
std::optional<std::string> DecodeHttpContent(std::string& body, std::string_view content_encoding,
                                             std::size_t max_bytes);

}  // namespace platform
