// MIME types of files: a fixed table by extension, and content sniffing by
// the WHATWG MIME Sniffing standard's rules for a resource of unknown type
// (with the sniff-scriptable flag set).
#pragma once

#include <string_view>

namespace vennic::homefs {

// The table's type for an extension given with its dot (".html"); letter
// case does not matter. Empty when the table has none.
std::string_view MimeByExtension(std::string_view ext);

// The sniffed type of a resource header (its first bytes, at most 512 are
// looked at). Never empty: "application/octet-stream" when nothing matches
// and the header holds binary data.
std::string_view SniffContentType(std::string_view header);

}  // namespace vennic::homefs
