// HTML escaping for text and quoted attribute values: & < > " ' become
// &amp; &lt; &gt; &quot; &#39;; every other byte is copied as it is.
//
//   base::escape_html("<a href='x'>");  // "&lt;a href=&#39;x&#39;&gt;"
#pragma once

#include <string>
#include <string_view>

namespace base {

// Appends `text` escaped to `out`; pages built piece by piece use this form.
void append_escaped_html(std::string& out, std::string_view text);

std::string escape_html(std::string_view text);

}  // namespace base
