// JSON read from outside the program: state files on disk or from S3,
// controller replies, metadata and credential documents.
//
// Such text is nested at most kMaxJsonNesting levels deep. Copies, text
// forms, masking and packing walk a value recursively, one call per level:
// a value nested hundreds of thousands of levels deep would end the process
// on its stack, wherever the first of them met it. Text nested deeper is
// refused as the parser refuses any other text that is no JSON.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/value.hpp"

namespace gatewarden {

// Arrays and objects within one another; the tool's own files nest a dozen.
inline constexpr std::size_t kMaxJsonNesting = 512;

// The value of `text`; Json::parse_error for text that is no JSON, and for
// text that nests deeper than kMaxJsonNesting (at the byte that opens the
// level too many).
Json parse_json(std::string_view text);

}  // namespace gatewarden
